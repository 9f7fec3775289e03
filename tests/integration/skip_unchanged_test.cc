// The real binary skipping unchanged files against the stand-in, which keeps versions as the
// server does (every import + 1): an update costs what it changes, and hand edits, hand deletes
// and a restart still lead to imports.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testlib/stand_in_sync.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// 50 bare models, d00 to d49; `changed` gets a panel.
Files files(int changed = -1) {
  Files out;
  for (int i = 0; i < 50; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%02d", i);
    out.emplace_back(std::string(name) + "-dashboard.json",
                     R"({"title": ")" + std::string(name) + R"(", "panels": [)" + (i == changed ? "{}" : "") + "]}");
  }
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Imports and dashboard reads so far, from the stand-in's record of requests.
struct Requests {
  size_t imports, reads;
};
Requests requests(testlib::StandInSync& sync) {
  std::string state = sync.get("/_state");
  return {count(state, "\"POST /api/dashboards/import"), count(state, "\"GET /api/dashboards/uid/")};
}

// Runs an update and waits for its last line.
void updateAndWait(testlib::StandInSync& sync, const Files& content, size_t runsBefore) {
  sync.update(content);
  for (int i = 0; i < 400 && sync.countInLog("Retrieving existing dashboards") <= runsBefore; ++i) {
    sync.service->WaitForStderr(std::string_view("\0", 1), std::chrono::milliseconds(50));
  }
  ASSERT_GT(sync.countInLog("Retrieving existing dashboards"), runsBefore) << testlib::Tail(sync.service->Err());
  ASSERT_TRUE(sync.waitForLog("Deleting 0 dashboards\n")) << testlib::Tail(sync.service->Err());
}

TEST(SkipUnchangedTest, AnUpdateWritesOnlyWhatChangedAndHandEditsStillGo) {
  const std::vector<std::string> env{"DASHSYNC_ORDER=import-first", "DASHSYNC_SKIP_UNCHANGED=true"};
  testlib::StandInSync sync({"--current"}, env);
  updateAndWait(sync, files(), 0);
  Requests first = requests(sync);
  EXPECT_EQ(first.imports, 50u);
  EXPECT_EQ(first.reads, 50u);  // the version after each import

  updateAndWait(sync, files(7), 1);
  Requests second = requests(sync);
  EXPECT_EQ(second.imports - first.imports, 1u);
  EXPECT_EQ(second.reads - first.reads, 50u);  // 49 checks and the read after the one import
  // The other 49 dashboards kept their versions.
  const std::string state = sync.get("/_state");
  const std::string versions = state.substr(state.find("\"versions\""), state.find("\"placement\"") - state.find("\"versions\""));
  EXPECT_EQ(count(versions, "\": 1"), 49u) << versions;
  EXPECT_NE(versions.find("\"d07\": 2"), std::string::npos) << versions;
  EXPECT_EQ(sync.countInLog("Unchanged dashboard from: "), 49u);

  // A hand edit of d03 and a hand delete of d05: both come back at the next update.
  sync.post("/_edit", R"({"uid": "d03"})");
  sync.del("/api/dashboards/uid/d05");
  updateAndWait(sync, files(7), 2);
  Requests third = requests(sync);
  EXPECT_EQ(third.imports - second.imports, 2u);
  EXPECT_NE(sync.get("/_state").find("\"d05\": 1"), std::string::npos);

  // A restart remembers nothing: its first run imports everything once.
  testlib::StandInSync restarted(sync, env);
  sync.service.reset();
  updateAndWait(restarted, files(7), 0);
  EXPECT_EQ(requests(sync).imports - third.imports, 50u);
}

}  // namespace
