#include "testlib/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "support/logger.h"

namespace testlib {

namespace {
const std::regex& headerPattern() {
  static const std::regex re(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return re;
}
}  // namespace

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  previous_ = support::DefaultLogger().Fd();
  support::DefaultLogger().SetFd(fd_);
}

LogCapture::~LogCapture() {
  support::DefaultLogger().SetFd(previous_);
  ::close(fd_);
}

std::string LogCapture::Raw() const {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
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
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, headerPattern())) {
      lines.push_back(line.substr(static_cast<size_t>(m.length(0))));
    } else {
      lines.push_back("!" + line);
    }
    start = end + 1;
  }
  return lines;
}

bool IsLogLine(const std::string& line, const std::string& message) {
  std::smatch m;
  return std::regex_search(line, m, headerPattern()) &&
         line.substr(static_cast<size_t>(m.length(0))) == message;
}

}  // namespace testlib
