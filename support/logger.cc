#include "support/logger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/printable.h"
#include "support/utf8.h"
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

std::string textHeader() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string textLine(const LogMessage& message) {
  // The forms hand in outside text (file names, slugs, server bodies) escaped whole; what is
  // left keeps one message one line: every control byte but the trailing newlines is escaped.
  std::string_view text = message.text;
  const size_t body = text.find_last_not_of('\n') + 1;  // 0 when all newlines (npos + 1)
  std::string line = textHeader();
  line += EscapeControlBytes(text.substr(0, body));
  line += text.substr(body);
  if (line.back() != '\n') line += '\n';
  return line;
}

// RFC 3339 in UTC with milliseconds, whatever TZ says.
std::string utcTime() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return buf;
}

// Appends the text as a JSON string: bytes that are not UTF-8 become U+FFFD, and '"', '\\', every
// control byte (DEL too), the C1 controls and the line and paragraph separators are escaped, so a
// record stays on one line whatever it holds and a terminal that shows it acts on none of it.
void appendJsonText(std::string& out, std::string_view text) {
  out += '"';
  const std::string valid = ValidUtf8(text);
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          AppendUnicodeEscape(out, b);
        } else if (const UnicodeControl control = UnicodeControlAt(std::string_view(valid).substr(i));
                   control.size != 0) {
          AppendUnicodeEscape(out, control.codePoint);
          i += control.size - 1;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendJsonMember(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonText(out, *value);
}

template <std::integral T>
void appendJsonMember(std::string& out, std::string_view name, const std::optional<T>& value) {
  if (!value) return;
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(*value);
}

std::string jsonLine(const LogMessage& message, const LogFields& fields) {
  constexpr std::string_view kErrorPrefix = "error: ";
  std::string_view msg = message.raw;
  const bool prefixed = msg.starts_with(kErrorPrefix);
  if (prefixed) msg.remove_prefix(kErrorPrefix.size());
  const bool error = prefixed || message.error;
  std::string line = "{\"time\":\"" + utcTime() + "\",\"level\":\"" + (error ? "error" : "info") + "\",\"msg\":";
  appendJsonText(line, msg);
  appendJsonMember(line, "path", fields.path);
  appendJsonMember(line, "slug", fields.slug);
  appendJsonMember(line, "uid", fields.uid);
  appendJsonMember(line, "folder", fields.folder);
  appendJsonMember(line, "status", fields.status);
  appendJsonMember(line, "retry_seconds", fields.retrySeconds);
  line += "}\n";
  return line;
}

// The formatted form's bytes, split into the operands' part and the format's own trailing newlines.
LogMessage formatted(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(static_cast<size_t>(n > 0 ? n : 0) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  std::string_view text(buf.data(), buf.size() - 1);
  // The formatted text ends in the format's own trailing newlines; the rest is escaped whole.
  std::string_view tail(format);
  size_t own = std::min(tail.size() - (tail.find_last_not_of('\n') + 1), text.size());
  LogMessage message;
  message.AppendOutside(text.substr(0, text.size() - own));
  message.AppendOwn(text.substr(text.size() - own));
  message.End();
  return message;
}

}  // namespace

void LogMessage::End() {
  const size_t own = text.size() - (text.find_last_not_of('\n') + 1);
  raw.resize(raw.size() - std::min(own, raw.size()));
}

void Logger::Output(const LogMessage& message, const LogFields& fields) {
  const std::string line = format_ == LogFormat::Json ? jsonLine(message, fields) : textLine(message);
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
  LogMessage message = formatted(format, args);
  va_end(args);
  DefaultLogger().Output(message);
}

void Printf(const LogFields& fields, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessage message = formatted(format, args);
  va_end(args);
  DefaultLogger().Output(message, fields);
}

void Fatal(std::string_view message) {
  LogMessage line;
  line.error = true;
  line.AppendOutside(message);
  line.End();
  DefaultLogger().Output(line);
  ::_exit(1);
}

}  // namespace support
