/*
 * Checks ErrnoText over one table: a number with an entry gives its text, and one without, be it a
 * gap, zero, negative or past the end, gives "errno " and the number in decimal.
 */
#include "support/errno_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace support {
namespace {

// The bare numbers rest on Linux's generic numbering, which skips 41 and 58 and puts EHWPOISON at
// 133, so 134 is the first number past the table.
TEST(ErrnoTextTest, Texts) {
  struct Case {
    const char* description;
    int number;
    const char* want;
  } cases[] = {
      {"first entry", EPERM, "operation not permitted"},
      {"missing path", ENOENT, "no such file or directory"},
      {"no access", EACCES, "permission denied"},
      {"watch limit", ENOSPC, "no space left on device"},
      {"instance limit", EMFILE, "too many open files"},
      {"would block", EAGAIN, "resource temporarily unavailable"},
      {"interrupted", EINTR, "interrupted system call"},
      {"acronym kept upper case", 73, "RFS specific error"},
      {"inner capitals kept", EREMOTEIO, "remote I/O error"},
      {"last entry", EHWPOISON, "memory page has hardware error"},
      {"unused number", 41, "errno 41"},
      {"unused number", 58, "errno 58"},
      {"zero", 0, "errno 0"},
      {"negative", -5, "errno -5"},
      {"past the table", 134, "errno 134"},
      {"far past the table", 4096, "errno 4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.number), c.want) << c.description;
}

}  // namespace
}  // namespace support
