#include "support/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/printable.h"
#include "support/retry_on_eintr.h"

namespace support {

namespace {

// Writes all bytes, retrying short writes and EINTR; a failing stderr is ignored.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string header() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

void Logger::Output(std::string_view message) {
  // The forms below hand in outside text (file names, slugs, server bodies) escaped whole; what is
  // left keeps one message one line: every control byte but the trailing newlines is escaped.
  const size_t body = message.find_last_not_of('\n') + 1;  // 0 when all newlines (npos + 1)
  std::string line = header();
  line += EscapeControlBytes(message.substr(0, body));
  line += message.substr(body);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  writeAll(fd_, line);
}

void Logger::WriteRaw(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writeAll(fd_, bytes);
}

void Logger::SetFd(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

int Logger::Fd() {
  std::lock_guard lock(mu_);
  return fd_;
}

Logger& DefaultLogger() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(static_cast<size_t>(n > 0 ? n : 0) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  std::string_view text(buf.data(), buf.size() - 1);
  // The formatted text ends in the format's own trailing newlines; the rest is escaped whole.
  std::string_view tail(format);
  size_t own = std::min(tail.size() - (tail.find_last_not_of('\n') + 1), text.size());
  DefaultLogger().Output(EscapeControlBytes(text.substr(0, text.size() - own)) + std::string(own, '\n'));
}

void Fatal(std::string_view message) {
  DefaultLogger().Output(EscapeControlBytes(message));
  ::_exit(1);
}

}  // namespace support
