// The real binary with the drift check against the stand-in: a server that lost its dashboards
// gets them back within a period, and a server that holds what the last run left sees nothing
// but searches.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testlib/stand_in_sync.h"

namespace {

using namespace std::chrono_literals;

std::string dashboard(const std::string& title) {
  return R"({"dashboard": {"title": ")" + title + R"(", "panels": []}, "overwrite": true})";
}

// How many of the stand-in's recorded requests begin with `request`, e.g. "GET /api/search".
size_t requests(testlib::StandInSync& sync, const std::string& request) {
  const std::string state = sync.get("/_state");
  const std::string quoted = "\"" + request;
  size_t count = 0;
  for (size_t at = state.find(quoted); at != std::string::npos; at = state.find(quoted, at + 1)) ++count;
  return count;
}

TEST(SelfHealingTest, ALostServerIsRestoredAndAnAgreeingOneOnlySearched) {
  // The provisioned dashboard's delete is refused: it stays, and must not make every check drift.
  testlib::StandInSync sync({"--current", "--seed-provisioned", "Provisioned"}, {"DASHSYNC_RESYNC_SECONDS=10"});
  sync.update({{"a-dashboard.json", dashboard("A")}, {"b-dashboard.json", dashboard("B")}});
  const std::string synced = "dashboards: a,b,provisioned\nimports: A,B\n";
  ASSERT_EQ(sync.waitForState(synced), synced) << sync.service->Err();
  ASSERT_TRUE(sync.waitForLog("b-dashboard.json\n")) << sync.service->Err();
  const size_t searches = requests(sync, "GET /api/search");

  // The first check agrees: one search, nothing else, no line.
  for (auto deadline = std::chrono::steady_clock::now() + 13s;
       requests(sync, "GET /api/search") == searches && std::chrono::steady_clock::now() < deadline;) {
    sync.service->WaitForStderr(std::string_view("\0", 1), 100ms);
  }
  EXPECT_EQ(requests(sync, "GET /api/search"), searches + 1);
  EXPECT_EQ(requests(sync, "POST /api/"), 2u);
  EXPECT_EQ(requests(sync, "DELETE /api/"), 2u);  // by slug, then by uid
  EXPECT_EQ(sync.countInLog("drifted"), 0u) << sync.service->Err();

  // The next check gets no answer (a GET is sent again once on a fresh connection): an error line,
  // and another check a period later.
  sync.post("/_fail", R"({"method": "GET", "path": "/api/search", "status": 0, "count": 2})");
  ASSERT_TRUE(sync.waitForLog("error: Get " + sync.baseUrl + "/api/search", 13s)) << sync.service->Err();

  // The server loses everything: the next check logs it and a run restores them.
  sync.post("/_lose", "");
  ASSERT_TRUE(sync.waitForLog("dashboards drifted: 2 missing, 0 not from the files; synchronising\n", 12s))
      << sync.service->Err();
  const std::string restored = "dashboards: a,b\nimports: A,B,A,B\n";
  EXPECT_EQ(sync.waitForState(restored), restored) << sync.service->Err();
}

// A file the server refuses with 500 is the file's fault: its line, no retry, and the good
// dashboard is not deleted again and again; a gateway's 503 is the moment's, and is retried.
TEST(SelfHealingTest, OnlyTheMomentsFaultsAreRetried) {
  testlib::StandInSync sync({"--current"}, {"DASHSYNC_RETRY_SECONDS=1"});
  sync.post("/_fail", R"({"method": "POST", "path": "/api/dashboards/import", "status": 500, "count": 1})");
  sync.update({{"a-dashboard.json", dashboard("A")}, {"b-dashboard.json", dashboard("B")}});
  ASSERT_EQ(sync.waitForState("dashboards: b\nimports: B\n"), "dashboards: b\nimports: B\n") << sync.service->Err();
  ASSERT_TRUE(sync.waitForLog("b-dashboard.json\n")) << sync.service->Err();
  sync.service->WaitForStderr("retrying", std::chrono::seconds(3));
  EXPECT_EQ(sync.countInLog("retrying in"), 0u) << sync.service->Err();
  EXPECT_EQ(sync.countInLog("error: " + sync.volume.Sub("a-dashboard.json") + ": Post "), 1u) << sync.service->Err();

  sync.post("/_fail", R"({"method": "POST", "path": "/api/dashboards/import", "status": 503, "count": 1})");
  sync.update({{"a-dashboard.json", dashboard("A")}, {"b-dashboard.json", dashboard("B")}});
  ASSERT_TRUE(sync.waitForLog("retrying in 1 s\n")) << sync.service->Err();
  const std::string healed = "dashboards: a,b\nimports: B,B,A,B\n";
  EXPECT_EQ(sync.waitForState(healed), healed) << sync.service->Err();
}

}  // namespace
