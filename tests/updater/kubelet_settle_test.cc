/*
 * Lays out kubelet-style data directories in a temporary directory and checks how
 * WaitForKubeletLinks treats them: which layouts hold it up, which let it return at once, and that
 * it stops at its limit. dataDir writes the keys and the ..data link, visible adds a key's own
 * link, and waitCounting plays the kubelet from inside the pause callback. Nothing here needs a
 * second thread, so no test depends on when a link happens to appear.
 */
#include "updater/kubelet_settle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/path.h"
#include "testlib/temp_dir.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testlib::TempDir;

// A kubelet data directory holding `names`, with "..data" linking to it.
void dataDir(const TempDir& dir, const std::vector<std::string>& names) {
  ASSERT_EQ(::mkdir(dir.Sub("..2026_01_01_00_00_00.1").c_str(), 0755), 0);
  for (const auto& name : names) dir.WriteFile("..2026_01_01_00_00_00.1/" + name, "{}");
  // The target is relative, so ..data resolves beside itself whatever the working directory is.
  ASSERT_EQ(::symlink("..2026_01_01_00_00_00.1", dir.Sub("..data").c_str()), 0);
}

void link(const TempDir& dir, const std::string& name, const std::string& target) {
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub(name).c_str()), 0);
}

// A key is reached in two hops, so its link dangles once the directory behind ..data lacks that
// key.
void visible(const TempDir& dir, const std::string& name) { link(dir, name, "..data/" + name); }

// Waits with a pause that counts and, at the first one, lets `finish` do the kubelet's rest.
int waitCounting(const std::string& glob, const std::function<void()>& finish,
                 std::chrono::milliseconds limit = 20s) {
  int pauses = 0;
  LinkWait wait{1ms, limit, [&](std::chrono::milliseconds interval) {
                  // The counter's old value is tested, so finish runs at the first pause and at no
                  // later one.
                  if (pauses++ == 0 && finish) finish();
                  std::this_thread::sleep_for(interval);
                }};
  return WaitForKubeletLinks(glob, wait);
}

TEST(KubeletSettleTest, WaitsOnlyWhileTheKubeletStillOwesLinks) {
  struct Case {
    const char* description;
    std::function<void(const TempDir&)> layout;
    std::function<void(const TempDir&)> kubeletFinishes;  // set when a wait is owed
  } cases[] = {
      {"no ..data", [](const TempDir& d) { d.WriteFile("a-dashboard.json", "{}"); }},
      {"..data links to a file",
       [](const TempDir& d) {
         d.WriteFile("target", "x");
         link(d, "..data", "target");
       }},
      {"every link in place",
       [](const TempDir& d) {
         dataDir(d, {"a-dashboard.json", "b-dashboard.json"});
         visible(d, "a-dashboard.json");
         visible(d, "b-dashboard.json");
       }},
      {"a new key not linked yet",
       [](const TempDir& d) {
         dataDir(d, {"a-dashboard.json", "b-dashboard.json"});
         visible(d, "a-dashboard.json");
       },
       [](const TempDir& d) { visible(d, "b-dashboard.json"); }},
      {"a dropped key still linked",
       [](const TempDir& d) {
         dataDir(d, {"a-dashboard.json"});
         visible(d, "a-dashboard.json");
         visible(d, "old-dashboard.json");
       },
       [](const TempDir& d) { ASSERT_EQ(::unlink(d.Sub("old-dashboard.json").c_str()), 0); }},
      {"a key the pattern does not match, not linked",
       [](const TempDir& d) {
         dataDir(d, {"a-dashboard.json", "notes.txt"});
         visible(d, "a-dashboard.json");
       }},
      {"a dangling link of another origin",
       [](const TempDir& d) {
         dataDir(d, {"a-dashboard.json"});
         visible(d, "a-dashboard.json");
         // This link matches the pattern and dangles too, but it does not go through ..data, so no
         // wait is owed for it.
         link(d, "x-dashboard.json", "missing");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir dir;
    c.layout(dir);
    auto finish = c.kubeletFinishes ? std::function<void()>([&] { c.kubeletFinishes(dir); }) : nullptr;
    // One is expected where links are owed, because finish completes the layout during the first
    // pause.
    EXPECT_EQ(waitCounting(support::JoinPath(dir.Path(), "*-dashboard.json"), finish), c.kubeletFinishes ? 1 : 0);
  }
}

TEST(KubeletSettleTest, TheWorkingDirectoryIsWatchedThroughABarePattern) {
  TempDir dir;
  dataDir(dir, {"a-dashboard.json"});
  std::string previous = std::filesystem::current_path();
  // The pattern below has no directory part, so the process itself has to stand in the data
  // directory.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  int pauses = waitCounting("*-dashboard.json", [&] { visible(dir, "a-dashboard.json"); });
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  EXPECT_EQ(pauses, 1);
}

TEST(KubeletSettleTest, GivesUpAfterTheLimit) {
  TempDir dir;
  dataDir(dir, {"a-dashboard.json"});
  // Nobody supplies the missing link here. How many 1ms pauses fit into 50ms depends on
  // scheduling, so just a lower bound is checked.
  EXPECT_GE(waitCounting(support::JoinPath(dir.Path(), "*-dashboard.json"), nullptr, 50ms), 1);
}

}  // namespace
}  // namespace updater
