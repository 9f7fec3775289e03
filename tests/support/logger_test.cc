#include "support/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testlib/log_capture.h"
#include "testlib/process.h"

namespace support {
namespace {

// Control bytes in a message are escaped, so outside text cannot break its line or forge another;
// the message's own trailing newlines and the raw form are left alone.
TEST(LoggerTest, WritesOneLinePerMessage) {
  struct Case {
    const char* description;
    std::function<void()> log;
    std::string want;  // what reaches the descriptor, "<time> " for each header
  } cases[] = {
      {"plain", [] { Println("ConfigMap modified"); }, "<time> ConfigMap modified\n"},
      {"operands", [] { Println("Deleting dashboard:", "x", 3); }, "<time> Deleting dashboard: x 3\n"},
      {"own newline then the print-line one", [] { Println("Missing watch-dir\n"); },
       "<time> Missing watch-dir\n\n"},
      {"formatted with its own newline", [] { Printf("Deleting %d dashboards\n", 2); },
       "<time> Deleting 2 dashboards\n"},
      {"formatted without", [] { Printf("%s", "x"); }, "<time> x\n"},
      {"newline inside an operand", [] { Println("Creating dashboard from:", "a\n2017/03/09 08:05:07 b"); },
       "<time> Creating dashboard from: a\\n2017/03/09 08:05:07 b\n"},
      {"other control bytes", [] { Println(std::string("\r\t\x01\x1b[31m\x7f\xc3\xa9", 11)); },
       "<time> \\r\\t\\x01\\x1b[31m\\x7f\xc3\xa9\n"},
      {"inner newline before a trailing one", [] { Printf("a\nb\n"); }, "<time> a\\nb\n"},
      {"raw bytes stay raw", [] { DefaultLogger().WriteRaw("Usage of dashsync:\n\t-x\n"); },
       "Usage of dashsync:\n\t-x\n"},
  };
  for (const auto& c : cases) {
    testlib::LogCapture capture;
    c.log();
    EXPECT_EQ(testlib::MaskLogHeaders(capture.Raw()), c.want) << c.description;
  }
}

}  // namespace
}  // namespace support
