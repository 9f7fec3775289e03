/*
 * Diverts the default logger into an anonymous memory file and reads the text back, raw or split
 * into messages. Construction saves the descriptor in use and destruction restores it, so nested
 * captures must end in reverse order.
 */
#include "testlib/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>
#include <stdexcept>

#include "support/logger.h"

namespace testlib {

namespace {

// Length of the "YYYY/MM/DD HH:MM:SS " header that starts `line`, or 0 when it has none.
size_t headerLength(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return 0;
  }
  return shape.size();
}

}  // namespace

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  previous_ = support::DefaultLogger().Fd();
  support::DefaultLogger().SetFd(fd_);
}

LogCapture::~LogCapture() {
  // The logger has to leave the memory file before it is closed, or later messages would go to a
  // closed or reused descriptor.
  support::DefaultLogger().SetFd(previous_);
  ::close(fd_);
}

std::string LogCapture::Raw() const {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread keeps its own offset, so reading does not move the file position at which the logger
    // goes on writing.
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> lines;
  std::string raw = Raw();
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    if (size_t n = headerLength(line)) {
      lines.push_back(line.substr(n));
    } else {
      lines.push_back("!" + line);
    }
    start = end + 1;
  }
  return lines;
}

bool IsLogLine(const std::string& line, const std::string& message) {
  size_t n = headerLength(line);
  return n > 0 && line.substr(n) == message;
}

}  // namespace testlib
