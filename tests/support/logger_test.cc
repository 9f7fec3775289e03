#include "support/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testlib/log_capture.h"
#include "testlib/process.h"

namespace support {
namespace {

// Control bytes in a message are escaped, so outside text cannot break its line or forge another,
// not even with newlines at its end; the program's own trailing newlines (a literal's, the
// format's) and the raw form are left alone.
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
      {"formatted with its own newline", [] { Printf("Deleting %zu dashboards\n", size_t{2}); },
       "<time> Deleting 2 dashboards\n"},
      {"formatted without", [] { Printf("%s", "x"); }, "<time> x\n"},
      {"newline inside an operand",
       [] { Println("Creating dashboard from:", std::string("a\n2017/03/09 08:05:07 b")); },
       "<time> Creating dashboard from: a\\n2017/03/09 08:05:07 b\n"},
      {"outside text ending in newlines", [] { Println("Deleting dashboard:", std::string("db/x\n\n")); },
       "<time> Deleting dashboard: db/x\\n\\n\n"},
      {"outside text ending in a carriage return", [] { Println("Deleting dashboard:", std::string("db/x\r")); },
       "<time> Deleting dashboard: db/x\\r\n"},
      {"outside text ending in an escape", [] { Println("Deleting dashboard:", std::string("db/x\x1b")); },
       "<time> Deleting dashboard: db/x\\x1b\n"},
      {"outside text built with a literal", [] { Println("error: " + std::string("db/x\n") + ":", "y\n"); },
       "<time> error: db/x\\n: y\n\n"},
      {"a string view and a char pointer are outside text too",
       [] {
         const char* name = "b\n";
         Println(std::string_view("a\n"), name);
       },
       "<time> a\\n b\\n\n"},
      {"formatted operand ending in newlines", [] { Printf("Deleting dashboard: %s\n", "db/x\n\n"); },
       "<time> Deleting dashboard: db/x\\n\\n\n"},
      {"formatted operand at the end, no own newline", [] { Printf("%s", "db/x\n"); }, "<time> db/x\\n\n"},
      {"formatted with two own newlines", [] { Printf("%zu dashboards\n\n", size_t{3}); },
       "<time> 3 dashboards\n\n"},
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

// The fatal form's text is outside text (an error message) and is escaped whole.
TEST(LoggerDeathTest, FatalEscapesTrailingNewlines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("watch on /d\n\n ended\n\n"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} watch on /d\\\\n\\\\n ended\\\\n\\\\n\n$");
}

}  // namespace
}  // namespace support
