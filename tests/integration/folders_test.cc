// The real binary with a folder of its own against the stand-in holding dashboards in General,
// in that folder and in another one: each update leaves the folder holding exactly the files'
// dashboards and everything else as it was; a second instance on another folder does not
// disturb the first; the organisation header goes with every request.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testlib/stand_in_sync.h"

namespace {

using namespace std::chrono_literals;

std::string model(const std::string& title) { return R"({"title": ")" + title + R"(", "panels": []})"; }

// "slug": "folderUid" pairs of the stand-in's placement, as its state shows them.
bool placed(const std::string& state, const std::string& slug, const std::string& folderUid) {
  return state.find("\"" + slug + "\": \"" + folderUid + "\"") != std::string::npos;
}

const std::vector<std::string> kServer{"--current",        "--seed",          "Hand Made",
                                       "--folder",         "Platform/Team",   "--folder",
                                       "Ops",              "--seed-in",       "Platform/Team=Stale",
                                       "--seed-in",        "Ops=Ops Board"};

TEST(FoldersTest, OnlyTheFolderIsTouchedInEitherOrder) {
  for (const char* order : {"delete-first", "import-first"}) {
    SCOPED_TRACE(order);
    testlib::StandInSync sync(kServer, {"DASHSYNC_FOLDER=Platform/Team", std::string("DASHSYNC_ORDER=") + order});
    sync.update({{"a-dashboard.json", model("A")}, {"b-dashboard.json", model("B")}});
    const std::string want = "dashboards: a,b,hand-made,ops-board\nimports: A,B\nfolders: ops,platform,team\n";
    ASSERT_EQ(sync.waitForState(want), want) << sync.service->Err();
    sync.update({{"b-dashboard.json", model("B")}, {"c-dashboard.json", model("C")}});
    const std::string next = "dashboards: b,c,hand-made,ops-board\nimports: A,B,B,C\nfolders: ops,platform,team\n";
    ASSERT_EQ(sync.waitForState(next), next) << sync.service->Err();
    const std::string state = sync.get("/_state");
    const size_t at = state.find("\"title\": \"Team\"");
    ASSERT_NE(at, std::string::npos) << state;
    const size_t uidAt = state.rfind("\"uid\": \"", at) + 8;
    const std::string team = state.substr(uidAt, state.find('"', uidAt) - uidAt);
    EXPECT_TRUE(placed(state, "b", team)) << state;
    EXPECT_TRUE(placed(state, "c", team)) << state;
    EXPECT_TRUE(placed(state, "hand-made", "")) << state;
    ASSERT_TRUE(sync.waitForLog("c-dashboard.json\n")) << sync.service->Err();
    EXPECT_EQ(sync.service->Err().find("error:"), std::string::npos) << sync.service->Err();
  }
}

TEST(FoldersTest, AFolderIsMadeWhenMissingAndTwoInstancesKeepApart) {
  testlib::StandInSync first(kServer, {"DASHSYNC_FOLDER=Platform/New", "DASHSYNC_ORDER=import-first"});
  first.update({{"a-dashboard.json", model("A")}});
  const std::string want = "dashboards: a,hand-made,ops-board,stale\nimports: A\nfolders: new,ops,platform,team\n";
  ASSERT_EQ(first.waitForState(want), want) << first.service->Err();

  // A second instance on the same server, another folder, another volume: each keeps to its own.
  testlib::StandInSync second(first, {"DASHSYNC_FOLDER=Ops"});
  second.update({{"x-dashboard.json", model("X")}});
  const std::string both = "dashboards: a,hand-made,stale,x\nimports: A,X\nfolders: new,ops,platform,team\n";
  ASSERT_EQ(first.waitForState(both), both) << second.service->Err();
  first.update({{"a-dashboard.json", model("A")}, {"b-dashboard.json", model("B")}});
  const std::string after = "dashboards: a,b,hand-made,stale,x\nimports: A,X,A,B\nfolders: new,ops,platform,team\n";
  ASSERT_EQ(first.waitForState(after), after) << first.service->Err();
}

// Every kind of request carries the organisation: folders, datasources, search, deletes, imports.
TEST(FoldersTest, EveryRequestNamesTheOrganisation) {
  testlib::StandInSync sync({"--current", "--datasource", "P:prometheus:p1:default"},
                            {"DASHSYNC_FOLDER=Team", "DASHSYNC_ORG_ID=3"});
  sync.update({{"a-dashboard.json", model("A")}});
  ASSERT_EQ(sync.waitForState("dashboards: a\nimports: A\nfolders: team\n"), "dashboards: a\nimports: A\nfolders: team\n")
      << sync.service->Err();
  sync.update({{"b-dashboard.json",
                R"({"title": "B", "__inputs": [{"name": "DS", "type": "datasource", "pluginId": "prometheus"}]})"}});
  const std::string want = "dashboards: b\nimports: A,B\nfolders: team\n";
  ASSERT_EQ(sync.waitForState(want), want) << sync.service->Err();
  const std::string state = sync.get("/_state");
  // The requests and their org headers, in order; the /_state reads of the test carry none.
  const size_t requestsAt = state.find("\"requests\": [");
  const size_t orgsAt = state.find("\"orgIds\": [");
  ASSERT_NE(requestsAt, std::string::npos);
  ASSERT_NE(orgsAt, std::string::npos);
  std::vector<std::string> requests, orgs;
  for (size_t i = requestsAt + 13; state[i] != ']';) {
    size_t open = state.find('"', i), close = state.find('"', open + 1);
    requests.push_back(state.substr(open + 1, close - open - 1));
    i = close + 1;
    while (state[i] == ',' || state[i] == ' ') ++i;
  }
  for (size_t i = orgsAt + 11; state[i] != ']';) {
    size_t end = state.find_first_of(",]", i);
    orgs.push_back(state.substr(i, end - i));
    i = end;
    while (state[i] == ',' || state[i] == ' ') ++i;
  }
  ASSERT_EQ(requests.size(), orgs.size()) << state;
  std::set<std::string> kinds;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].find(" /_state") != std::string::npos) continue;
    // "METHOD /api/NAME" of "METHOD /api/NAME/...?..."
    const std::string& request = requests[i];
    kinds.insert(request.substr(0, request.find_first_of("/?", request.find("/api/") + 5)));
    EXPECT_EQ(orgs[i], "\"3\"") << request;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"GET /api/folders", "POST /api/folders", "GET /api/datasources",
                                          "GET /api/search", "DELETE /api/dashboards", "POST /api/dashboards"}))
      << state;
}

}  // namespace
