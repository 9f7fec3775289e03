/*
 * Points the process-wide logger at an anonymous memory file and checks what lands there, as text
 * lines or as JSON records. The constructor saves the logger's descriptor and format before
 * changing them and the destructor puts them back, so nested captures have to end in reverse
 * order. Reading does not consume anything: each call to Raw or Messages starts again at the first
 * byte. The free functions work on text alone and need no live capture.
 */
#include "testlib/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string_view>

#include "support/logger.h"

namespace testlib {

namespace {

// Whether `text` starts with `shape`, each 'd' of it a decimal digit.
bool startsWithShape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // Only the form is checked, not the range, so "9999/99/99 99:99:99 " passes for a header.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Length of the "YYYY/MM/DD HH:MM:SS " header that starts `line`, or 0 when it has none.
size_t headerLength(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  return startsWithShape(line, shape) ? shape.size() : 0;
}

}  // namespace

LogCapture::LogCapture(support::LogFormat format) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  previous_ = support::DefaultLogger().Fd();
  previousFormat_ = support::DefaultLogger().Format();
  // Reached only once the memory file exists, so a failed memfd_create leaves the logger as it
  // was.
  support::DefaultLogger().SetFd(fd_);
  support::DefaultLogger().SetFormat(format);
}

LogCapture::~LogCapture() {
  // The logger gets its old descriptor back before the memory file is closed, so it is not left
  // pointing at a closed one.
  support::DefaultLogger().SetFormat(previousFormat_);
  support::DefaultLogger().SetFd(previous_);
  ::close(fd_);
}

std::string LogCapture::Raw() const {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread leaves the descriptor's own offset alone, which is where a write() continues, so a
    // test may read in the middle of a capture.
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
    // A last line without a newline runs to the end of the text; `start` then passes the size and
    // ends the loop.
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

std::vector<nlohmann::ordered_json> ParseLogRecords(std::string_view text) {
  std::vector<nlohmann::ordered_json> records;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With exceptions off, a bad or empty line still yields an entry, so records match lines by
    // index: "{}\n\n" gives an object and a discarded value.
    records.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return records;
}

::testing::AssertionResult IsLogRecord(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return ::testing::AssertionFailure() << "not an object: " << record;
  constexpr std::string_view time = "dddd-dd-ddTdd:dd:dd.dddZ";
  auto it = record.begin();
  // The size is compared because the shape test alone would accept text after the "Z". The string
  // check comes before get, which throws on another type.
  if (it == record.end() || it.key() != "time" || !it->is_string() || it->get<std::string>().size() != time.size() ||
      !startsWithShape(it->get<std::string>(), time)) {
    return ::testing::AssertionFailure() << "no RFC 3339 UTC time first: " << record;
  }
  if (++it == record.end() || it.key() != "level" || (*it != "info" && *it != "error")) {
    return ::testing::AssertionFailure() << "no level second: " << record;
  }
  if (++it == record.end() || it.key() != "msg" || !it->is_string()) {
    return ::testing::AssertionFailure() << "no msg third: " << record;
  }
  static const std::set<std::string> texts{"path", "slug", "uid", "folder"};
  static const std::set<std::string> numbers{"status", "retry_seconds"};
  // Steps past "msg" first; a record with nothing after it passes. A known name with the wrong
  // type, such as a "status" of "200" in quotes, counts as unknown.
  for (++it; it != record.end(); ++it) {
    if (!(texts.contains(it.key()) && it->is_string()) && !(numbers.contains(it.key()) && it->is_number_integer())) {
      return ::testing::AssertionFailure() << "unknown field " << it.key() << ": " << record;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testlib
