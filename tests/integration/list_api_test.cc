// The real binary reading what the stand-in holds as a 12.x server offers it: the list API in
// short pages (tokens that must be escaped), the namespace the server names, metadata alone once a
// run remembers, and reads by uid in parallel where there is no list.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testlib/stand_in_sync.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

Files files(const std::set<int>& changed = {}) {
  Files out;
  for (int i = 0; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%02d", i);
    out.emplace_back(std::string(name) + "-dashboard.json",
                     R"({"uid": ")" + std::string(name) + R"(", "title": ")" + name + R"(", "refresh": "<1m>",)" +
                         R"( "weight": 1.10, "panels": [)" + (changed.contains(i) ? "{}" : "") + "]}");
  }
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Requests {
  size_t imports, reads, pages;
  Requests operator-(const Requests& o) const { return {imports - o.imports, reads - o.reads, pages - o.pages}; }
};
Requests requests(testlib::StandInSync& sync) {
  std::string state = sync.get("/_state");
  return {count(state, "\"POST /api/dashboards/import"), count(state, "\"GET /api/dashboards/uid/"),
          count(state, "\"GET /apis/dashboard.grafana.app/v0alpha1/")};
}

void updateAndWait(testlib::StandInSync& sync, const Files& content, size_t runsBefore) {
  sync.update(content);
  for (int i = 0; i < 400 && sync.countInLog("Retrieving existing dashboards") <= runsBefore; ++i) {
    sync.service->WaitForStderr(std::string_view("\0", 1), std::chrono::milliseconds(50));
  }
  ASSERT_GT(sync.countInLog("Retrieving existing dashboards"), runsBefore) << testlib::Tail(sync.service->Err());
  ASSERT_TRUE(sync.waitForLog("Deleting 0 dashboards\n")) << testlib::Tail(sync.service->Err());
}

const std::vector<std::string> kEnv{"DASHSYNC_ORDER=import-first", "DASHSYNC_SKIP_UNCHANGED=true"};

TEST(ListApiTest, PagesInTheServersNamespaceThenMetadataAlone) {
  struct Case {
    std::vector<std::string> flags;
    std::string env;
    std::string ns;
  } cases[] = {
      {{}, "DASHSYNC_ORG_ID=2", "org-2"},
      {{"--stack", "7"}, "DASHSYNC_ORG_ID=3", "stacks-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    std::vector<std::string> flags{"--current", "--list-api", "--list-page-bytes", "300"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> env = kEnv;
    env.push_back(c.env);
    testlib::StandInSync sync(flags, env);
    updateAndWait(sync, files(), 0);
    const Requests first = requests(sync);
    EXPECT_EQ(first.imports, 20u);
    EXPECT_EQ(first.reads, 0u);  // the list is whole: what it does not name is not stored
    EXPECT_EQ(first.pages, 1u);  // nothing stored yet: one page

    updateAndWait(sync, files({7}), 1);
    const Requests second = requests(sync) - first;
    EXPECT_EQ(second.imports, 1u);
    EXPECT_EQ(second.reads, 0u);
    EXPECT_GE(second.pages, 10u);  // short pages, each continued with its escaped token
    EXPECT_EQ(sync.countInLog("Unchanged dashboard from: "), 19u);
    EXPECT_EQ(count(sync.get("/_state"), "/namespaces/" + c.ns + "/dashboards?limit=500"), first.pages + second.pages);

    // Remembered: metadata alone, and a read of the one whose pair differs (d09 changed; d07's
    // import made the version after the one listed, which the list now names).
    updateAndWait(sync, files({7, 9}), 2);
    const Requests third = requests(sync) - first - second;
    EXPECT_EQ(third.imports, 1u);
    EXPECT_EQ(third.reads, 1u);
    EXPECT_EQ(sync.countInLog("reading the stored dashboards by uid"), 0u) << testlib::Tail(sync.service->Err());
  }
}

TEST(ListApiTest, AFailedPageLosesNothing) {
  testlib::StandInSync sync({"--current", "--list-api", "--list-page-bytes", "300"}, kEnv);
  updateAndWait(sync, files(), 0);
  sync.post("/_fail", R"({"method": "GET", "path": "/apis/dashboard.grafana.app/v0alpha1/", "skip": 2,)"
                      R"( "status": 500})");
  const Requests before = requests(sync);
  updateAndWait(sync, files({7}), 1);
  const Requests after = requests(sync) - before;
  EXPECT_EQ(after.imports, 1u);
  EXPECT_EQ(after.reads, 18u);  // what the two pages (of one item each) did not bring
  EXPECT_EQ(sync.countInLog("reading the stored dashboards by uid: Get "), 1u);
  std::string held = "dashboards: ";
  for (int i = 0; i < 20; ++i) held += (i == 0 ? "d" : ",d") + std::string(i < 10 ? "0" : "") + std::to_string(i);
  const std::string state = sync.state();
  EXPECT_EQ(state.substr(0, state.find('\n')), held);
}

TEST(ListApiTest, ReadsInParallelWhereThereIsNoList) {
  std::vector<std::string> env = kEnv;
  env.push_back("DASHSYNC_READ_CONCURRENCY=3");
  testlib::StandInSync sync({"--current", "--get-delay-ms", "20"}, env);
  updateAndWait(sync, files(), 0);
  EXPECT_EQ(requests(sync).reads, 20u);
  EXPECT_EQ(count(sync.get("/_state"), "\"readsInFlightMax\": 3"), 1u);
  // The group is asked for (404): no list.
  EXPECT_EQ(count(sync.get("/_state"), "\"GET /apis/"), 1u);
  EXPECT_EQ(count(sync.get("/_state"), "\"GET /apis/dashboard.grafana.app/\""), 1u);
}

}  // namespace
