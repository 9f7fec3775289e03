#pragma once

#include <string>
#include <vector>

namespace testlib {

// Points the process-wide logger at a memory file for the lifetime of the object and gives back
// what was logged. The previous descriptor is restored on destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string Raw() const;
  // The messages of the lines written so far, each without its date/time header and newline.
  // A line without a well-formed header is returned whole, prefixed with "!".
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  int previous_;
};

// True when `line` is "YYYY/MM/DD HH:MM:SS " followed by `message` (no newline).
bool IsLogLine(const std::string& line, const std::string& message);

}  // namespace testlib
