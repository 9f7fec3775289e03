// The container image, built and checked by scripts/image-test: what its root holds, and syncs
// from it over http and https against stand-in servers. Only on request (DASHSYNC_IMAGE_TEST=1),
// as it builds the image (a few minutes on a fresh machine).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testlib/process.h"

namespace {

using namespace std::chrono_literals;

TEST(ImageTest, ContentsAndSyncsOverHttpAndHttps) {
  const char* requested = std::getenv("DASHSYNC_IMAGE_TEST");
  if (requested == nullptr || std::string_view(requested) != "1") {
    GTEST_SKIP() << "set DASHSYNC_IMAGE_TEST=1 to build and check the image (scripts/image-test)";
  }
  testlib::ProcessResult result = testlib::RunProcess(
      "/bin/bash", {"bash", std::string(DASHSYNC_SOURCE_DIR) + "/scripts/image-test"}, 30min);
  EXPECT_TRUE(result.exit.exited && result.exit.status == 0) << result.err;
  EXPECT_NE(result.out.find("image test passed"), std::string::npos) << result.out;
}

}  // namespace
