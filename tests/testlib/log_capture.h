#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "support/logger.h"

namespace testlib {

// Points the process-wide logger at a memory file, in `format`, for the lifetime of the object and
// gives back what was logged. The previous descriptor and format are restored on destruction.
class LogCapture {
 public:
  explicit LogCapture(support::LogFormat format = support::LogFormat::Text);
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
  support::LogFormat previousFormat_;
};

// Each line of `text` parsed as JSON, members in their order; a line that does not parse is a
// discarded value.
std::vector<nlohmann::ordered_json> ParseLogRecords(std::string_view text);

// Whether `record` is a log record of the JSON format: an object of "time" (RFC 3339, UTC,
// milliseconds), "level" ("info" or "error") and "msg" (a string), in that order, then only the
// known fields, each of its type.
::testing::AssertionResult IsLogRecord(const nlohmann::ordered_json& record);

// True when `line` is "YYYY/MM/DD HH:MM:SS " followed by `message` (no newline).
bool IsLogLine(const std::string& line, const std::string& message);

}  // namespace testlib
