#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/printable.h"

namespace support {

// How log lines are written: "YYYY/MM/DD HH:MM:SS message" in local time, or one JSON object a line.
enum class LogFormat { Text, Json };

// What a line concerns, for the JSON format ("path", "slug", "uid", "folder", "status",
// "retry_seconds"); the text format leaves them out.
struct LogFields {
  std::optional<std::string> path, slug, uid, folder;
  std::optional<int> status;
  std::optional<int64_t> retrySeconds;
};

// One message as the forms below build it, in two renderings: `text`, outside text escaped, ends
// in the message's own trailing newlines; `raw` has nothing escaped and, once ended, loses those
// newlines.
struct LogMessage {
  std::string text;
  std::string raw;
  // At level "error" in JSON though the text shows no "error: " prefix: the lines that end the
  // process.
  bool error = false;
  // The program's own text, alike in both.
  void AppendOwn(std::string_view s) {
    text += s;
    raw += s;
  }
  // Outside text (file names, slugs, server answers): every control byte of it is escaped in the
  // text rendering, trailing newlines included.
  void AppendOutside(std::string_view s) {
    text += EscapeControlBytes(s);
    raw += s;
  }
  // Cuts from `raw` the text rendering's trailing newlines, which only the program's own text
  // brings.
  void End();
};

// Writes log lines to a file descriptor, one write(2) per line under a lock, so lines of different
// threads never interleave. Nothing is buffered.
//   text: "YYYY/MM/DD HH:MM:SS message\n" (local time); control bytes of the message, but for its
//         trailing newlines, written as escapes.
//   json: {"time":"YYYY-MM-DDTHH:MM:SS.mmmZ","level":"info"|"error","msg":...,FIELDS} (UTC); a
//         message starting "error: " has level "error" and loses that prefix, and so has a message
//         marked `error`; every control byte escaped, bytes that are not UTF-8 written as U+FFFD.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  // Writes the message as one line in the logger's format.
  void Output(const LogMessage& message, const LogFields& fields = {});
  // Writes raw bytes with no header, in either format (usage text, flag errors).
  void WriteRaw(std::string_view bytes);
  // Chooses the format of the lines written from now on; text until then.
  void SetFormat(LogFormat format) { format_ = format; }
  LogFormat Format() const { return format_; }
  // Redirects output; tests point it at a pipe or file.
  void SetFd(int fd);
  int Fd();

 private:
  std::mutex mu_;
  int fd_;
  std::atomic<LogFormat> format_ = LogFormat::Text;
};

// The process-wide logger, writing to standard error.
Logger& DefaultLogger();

// Appends a print-line operand in its default text. A string literal is the program's own text
// and keeps its newlines; any other text (a std::string, a string_view, a char pointer) is outside
// text or built from it.
template <size_t N>
void AppendLogOperand(LogMessage& message, const char (&literal)[N]) { message.AppendOwn(literal); }
inline void AppendLogOperand(LogMessage& message, std::string_view s) { message.AppendOutside(s); }
template <std::integral T>
void AppendLogOperand(LogMessage& message, T v) { message.AppendOwn(std::to_string(v)); }

// Print-line form: operands in their default text, one blank between each two, and always a
// newline at the end (so a literal ending in "\n" is followed by an empty line in the text format).
template <class... Args>
void Println(const LogFields& fields, const Args&... args) {
  LogMessage message;
  bool first = true;
  ((message.AppendOwn(first ? "" : " "), AppendLogOperand(message, args), first = false), ...);
  message.AppendOwn("\n");
  message.End();
  DefaultLogger().Output(message, fields);
}
template <class First, class... Rest>
  requires(!std::same_as<First, LogFields>)
void Println(const First& first, const Rest&... rest) {
  Println(LogFields{}, first, rest...);
}

// Formatted form: printf-style format; the format's own trailing newlines end the line, while every
// control byte the operands bring, trailing newlines included, is escaped in the text format.
[[gnu::format(printf, 1, 2)]] void Printf(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void Printf(const LogFields& fields, const char* format, ...);

// Fatal form: logs the text, every control byte escaped (at level "error" in JSON), and ends the
// process at once with status 1; no clean-up runs.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace support
