#include "support/path.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//", "/"},
      {"/srv/dash/", "/srv/dash"},               {"/srv/a/../dash", "/srv/dash"},
      {"../dash", "../dash"},                     {"a/../../b", "../b"},
      {"/../x", "/x"},     {"./a/./b/.", "a/b"}, {"a//b///c", "a/b/c"},
      {"..", ".."},        {"../..", "../.."},  {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(JoinPath("/srv/dash/", "*-dashboard.json"), "/srv/dash/*-dashboard.json");
  EXPECT_EQ(JoinPath(".", "*-dashboard.json"), "*-dashboard.json");
  EXPECT_EQ(JoinPath("/", "*-dashboard.json"), "/*-dashboard.json");
  EXPECT_EQ(JoinPath("../dash", "x"), "../dash/x");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(PathTest, Base) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/..data", "..data"},
               {"/a/..data//", "..data"}, {"x", "x"}, {"/a/b/", "b"}};
  for (const auto& c : cases) EXPECT_EQ(BasePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace support
