// The real binary skipping unchanged files against the stand-in, which writes a stored model as
// servers before 12 do (keys sorted, compact, "<" ">" "&" escaped, numbers re-formatted) and keeps
// versions as the server does (every import + 1): an update costs what it changes, a restart
// costs no import, and hand edits, moves and deletes are still undone at the next run.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testlib/stand_in_sync.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// 50 bare models, d00 to d49, written as people write them; the `changed` ones get a panel.
Files files(const std::set<int>& changed = {}) {
  Files out;
  for (int i = 0; i < 50; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%02d", i);
    out.emplace_back(std::string(name) + "-dashboard.json",
                     R"({"title": ")" + std::string(name) + R"(", "refresh": "<1m & more>", "weight": 1.10,)" +
                         R"( "limit": 1e3, "id": null, "version": 0, "panels": [)" + (changed.contains(i) ? "{}" : "") +
                         R"(], "templating": {"list": [{"query": "up{job=\"a\"}", "name": "x"}]}})");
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
  Requests operator-(const Requests& o) const { return {imports - o.imports, reads - o.reads}; }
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

// The value of `key` in the stand-in's map `field` of /_state, e.g. "versions" and "d07".
std::string stateOf(testlib::StandInSync& sync, const std::string& field, const std::string& key) {
  const std::string state = sync.get("/_state");
  const size_t map = state.find("\"" + field + "\": {");
  const size_t at = state.find("\"" + key + "\": ", map);
  if (map == std::string::npos || at == std::string::npos) return "?";
  const size_t begin = at + key.size() + 4;
  return state.substr(begin, state.find_first_of(",}", begin) - begin);
}

TEST(SkipUnchangedTest, WhatTheServerHoldsDecides) {
  const std::vector<std::string> env{"DASHSYNC_ORDER=import-first", "DASHSYNC_SKIP_UNCHANGED=true",
                                     "DASHSYNC_FOLDER=Team"};
  testlib::StandInSync sync({"--current", "--folder", "Other"}, env);
  updateAndWait(sync, files(), 0);
  const Requests first = requests(sync);
  EXPECT_EQ(first.imports, 50u);
  EXPECT_EQ(first.reads, 50u);  // each one a 404 before its import

  updateAndWait(sync, files({7}), 1);
  const Requests second = requests(sync);
  EXPECT_EQ((second - first).imports, 1u);
  EXPECT_EQ((second - first).reads, 50u);
  EXPECT_EQ(stateOf(sync, "versions", "d07"), "2");
  EXPECT_EQ(stateOf(sync, "versions", "d08"), "1");
  EXPECT_EQ(sync.countInLog("Unchanged dashboard from: "), 49u);

  // By hand: d03's content edited, d04 moved to another folder, d05 deleted. Each comes back.
  const std::string team = stateOf(sync, "placement", "d03");
  ASSERT_NE(team, "\"\"");
  std::string other;
  const std::string state = sync.get("/_state");
  for (size_t at = state.find("\"uid\": \""); at != std::string::npos; at = state.find("\"uid\": \"", at + 1)) {
    const std::string uid = state.substr(at + 8, state.find('"', at + 8) - at - 8);
    if ("\"" + uid + "\"" != team && uid.starts_with("folder-")) other = uid;
  }
  ASSERT_FALSE(other.empty()) << state;
  sync.post("/_edit", R"({"uid": "d03", "set": {"refresh": "5m"}})");
  sync.post("/_edit", R"({"uid": "d04", "folderUid": ")" + other + R"("})");
  sync.del("/api/dashboards/uid/d05");
  updateAndWait(sync, files({7}), 2);
  EXPECT_EQ((requests(sync) - second).imports, 3u);
  EXPECT_EQ(stateOf(sync, "placement", "d04"), team);
  EXPECT_EQ(stateOf(sync, "versions", "d05"), "1");
  EXPECT_EQ(count(sync.get("/api/dashboards/uid/d03"), "\\u003c1m \\u0026 more\\u003e"), 1u);
  const Requests third = requests(sync);

  // A restart remembers nothing and needs nothing: its first run reads each dashboard and
  // imports none.
  sync.service.reset();
  {
    testlib::StandInSync restarted(sync, env);
    updateAndWait(restarted, files({7}), 0);
    EXPECT_EQ((requests(sync) - third).imports, 0u);
    EXPECT_EQ((requests(sync) - third).reads, 50u);
    EXPECT_EQ(restarted.countInLog("Unchanged dashboard from: "), 50u);
  }
  // Another restart, with one file changed: exactly one import.
  const Requests fourth = requests(sync);
  testlib::StandInSync again(sync, env);
  updateAndWait(again, files({7, 9}), 0);
  EXPECT_EQ((requests(sync) - fourth).imports, 1u);
  EXPECT_EQ(stateOf(sync, "versions", "d09"), "2");
}

}  // namespace
