#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "support/printable.h"

namespace support {

// Writes log lines "YYYY/MM/DD HH:MM:SS message\n" (local time) to a file descriptor, one write(2)
// per line under a lock, so lines of different threads never interleave. Nothing is buffered.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  // Writes the message behind the date and time, adding a newline unless it already ends in one.
  // Control bytes of the message, but for its trailing newlines, are written as escapes.
  void Output(std::string_view message);
  // Writes raw bytes with no header (usage text, flag errors).
  void WriteRaw(std::string_view bytes);
  // Redirects output; tests point it at a pipe or file.
  void SetFd(int fd);
  int Fd();

 private:
  std::mutex mu_;
  int fd_;
};

// The process-wide logger, writing to standard error.
Logger& DefaultLogger();

// Default text forms of print-line operands. A string literal is the program's own text and keeps
// its newlines; any other text (a std::string, a string_view, a char pointer) is outside text or
// built from it, so every control byte of it is escaped, trailing newlines included.
template <size_t N>
std::string LogText(const char (&literal)[N]) { return literal; }
inline std::string LogText(std::string_view s) { return EscapeControlBytes(s); }
template <std::integral T>
std::string LogText(T v) { return std::to_string(v); }

// Print-line form: operands in their default text, one blank between each two, and always a
// newline at the end (so a literal ending in "\n" is followed by an empty line).
template <class... Args>
void Println(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += LogText(args), first = false), ...);
  line += '\n';
  DefaultLogger().Output(line);
}

// Formatted form: printf-style format; the format's own trailing newlines end the line, while every
// control byte the operands bring, trailing newlines included, is escaped.
[[gnu::format(printf, 1, 2)]] void Printf(const char* format, ...);

// Fatal form: logs the text, every control byte escaped, and ends the process at once with
// status 1; no clean-up runs.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace support
