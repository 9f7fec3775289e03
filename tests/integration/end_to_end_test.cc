// The real binary against a stateful stand-in of the dashboard API and a real directory, updated
// the way the kubelet updates a ConfigMap volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/url.h"
#include "testlib/log_capture.h"
#include "testlib/process.h"
#include "testlib/stand_in_sync.h"
#include "testlib/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using Sync = testlib::StandInSync;
using testlib::Tail;

std::string dashboard(const std::string& title) {
  return R"({"dashboard": {"title": ")" + title + R"(", "panels": []}, "overwrite": true})";
}

TEST(EndToEndTest, EachUpdateLeavesExactlyTheFilesOnTheServer) {
  Sync sync({"--seed", "Hand Edited"});
  // The files are given out of order and with one that does not match the dashboard pattern: the
  // imports still come out as A,B, and notes.txt is never sent. The seeded dashboard goes too, as
  // no file stands for it.
  sync.update({{"b-dashboard.json", dashboard("B")}, {"a-dashboard.json", dashboard("A")}, {"notes.txt", "x"}});
  EXPECT_EQ(sync.waitForState("dashboards: a,b\nimports: A,B\n"), "dashboards: a,b\nimports: A,B\n")
      << sync.service->Err();

  // Imports accumulate over the runs: A,B from the first, then B,C. B is sent again although its
  // file did not change, because a run deletes everything and imports every file.
  sync.update({{"b-dashboard.json", dashboard("B")}, {"c-dashboard.json", dashboard("C")}});
  EXPECT_EQ(sync.waitForState("dashboards: b,c\nimports: A,B,B,C\n"), "dashboards: b,c\nimports: A,B,B,C\n")
      << sync.service->Err();

  // The log of the second run, after the first run's lines.
  ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("c-dashboard.json") + "\n", 10s))
      << sync.service->Err();
  std::string err = testlib::MaskLogHeaders(sync.service->Err());
  // The last such header starts the second run, so cutting there drops the startup lines and the
  // whole first run.
  std::string second = err.substr(err.rfind("<time> ConfigMap modified"));
  // Comparing the whole text fixes the order, all deletions before the first creation, and lets no
  // extra line through.
  EXPECT_EQ(second, "<time> ConfigMap modified\n"
                    "<time> Retrieving existing dashboards\n"
                    "<time> Deleting 2 dashboards\n"
                    "<time> Deleting dashboard: a\n"
                    "<time> Deleting dashboard: b\n"
                    "<time> Creating dashboard from: " + sync.volume.Sub("b-dashboard.json") + "\n"
                    "<time> Creating dashboard from: " + sync.volume.Sub("c-dashboard.json") + "\n");
  EXPECT_EQ(err.find("error:"), std::string::npos) << err;
}

TEST(EndToEndTest, CurrentAndOldServersHoldExactlyTheFilesAndKeepTheirFolders) {
  testlib::TempDir secrets;
  // The file ends in a newline that the server's token does not have, so the case with a token
  // passes only if the service leaves the newline out.
  secrets.WriteFile("token", "glsa_e2e_secret\n");
  const std::string tokenEnv = "DASHSYNC_TOKEN_FILE=" + secrets.Sub("token");
  struct Case {
    const char* description;
    std::vector<std::string> serverFlags;
    std::vector<std::string> env;
    // Empty for the old server, whose state has no such line; otherwise sorted, so Team and Ops
    // give ops,team.
    std::string folders;  // the state's folder line
  } cases[] = {
      {"old server", {"--seed", "Hand Edited"}, {}, ""},
      {"current server with folders", {"--current", "--seed", "Hand Edited", "--folder", "Team"}, {},
       "folders: team\n"},
      {"current server with a token and folders",
       {"--current", "--token", "glsa_e2e_secret", "--seed", "Hand Edited", "--folder", "Team", "--folder", "Ops"},
       {tokenEnv},
       "folders: ops,team\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Sync sync(c.serverFlags, c.env);
    sync.update({{"b-dashboard.json", dashboard("B")}, {"a-dashboard.json", dashboard("A")}});
    std::string want = "dashboards: a,b\nimports: A,B\n" + c.folders;
    EXPECT_EQ(sync.waitForState(want), want) << sync.service->Err();

    sync.update({{"c-dashboard.json", dashboard("C")}, {"b-dashboard.json", dashboard("B")}});
    // The folders line is the same as before the update: the run deletes dashboards but must leave
    // folders alone.
    want = "dashboards: b,c\nimports: A,B,B,C\n" + c.folders;
    EXPECT_EQ(sync.waitForState(want), want) << sync.service->Err();

    ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("c-dashboard.json") + "\n", 10s))
        << sync.service->Err();
    EXPECT_EQ(sync.service->Err().find("error:"), std::string::npos) << sync.service->Err();
    // Searching for the start of the token also catches a line that shows only part of it.
    EXPECT_EQ(sync.service->Err().find("glsa_e2e"), std::string::npos) << sync.service->Err();
  }
}

TEST(EndToEndTest, ServersWithManyDashboardsAreReadPageByPage) {
  struct Case {
    const char* description;
    std::vector<std::string> serverFlags;
  } cases[] = {{"old server", {"--seed-count", "2500"}}, {"current server", {"--current", "--seed-count", "2500"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Sync sync(c.serverFlags);
    sync.update({{"a-dashboard.json", dashboard("A")}, {"b-dashboard.json", dashboard("B")}});
    EXPECT_EQ(sync.waitForState("dashboards: a,b\nimports: A,B\n", 120s), "dashboards: a,b\nimports: A,B\n")
        << Tail(sync.service->Err());
    // A single line with the full count shows that all the pages were read before the first
    // deletion. Deleting while still paging would shift the later entries.
    EXPECT_NE(sync.service->Err().find("Deleting 2500 dashboards\n"), std::string::npos) << Tail(sync.service->Err());
  }
}

TEST(EndToEndTest, AServerIgnoringThePageParametersLosesItsFirstThousandPerRun) {
  Sync sync({"--ignore-paging", "--seed-count", "1500"});
  std::vector<std::string> seeded;
  for (int i = 1; i <= 1500; ++i) seeded.push_back("seeded-" + std::to_string(i));
  // The sort is by text, not by number: seeded-10 comes before seeded-2.
  std::sort(seeded.begin(), seeded.end());  // the server lists by slug
  std::string left = "a";
  // The first run removes indexes 0 to 999 and leaves 500 entries. Index 1000 is seeded-549, so
  // the list reads a,seeded-549,seeded-55 and so on up to seeded-999; a is the new import and
  // sorts first.
  for (size_t i = 1000; i < seeded.size(); ++i) left += "," + seeded[i];

  sync.update({{"a-dashboard.json", dashboard("A")}});
  std::string want = "dashboards: " + left + "\nimports: A\n";
  EXPECT_EQ(sync.waitForState(want, 120s), want) << Tail(sync.service->Err());
  // The same content written again still starts a run. The server now lists 501 dashboards, a and
  // the 500 left over, which is fewer than a thousand, so this run clears them all.
  sync.update({{"a-dashboard.json", dashboard("A")}});
  EXPECT_EQ(sync.waitForState("dashboards: a\nimports: A,A\n", 120s), "dashboards: a\nimports: A,A\n")
      << Tail(sync.service->Err());
}

TEST(EndToEndTest, RefusedImportIsLoggedAndTheRestAreImported) {
  Sync sync({"--seed", "Hand Edited"});
  sync.update({{"a-dashboard.json", "not json"}, {"b-dashboard.json", dashboard("B")}});
  EXPECT_EQ(sync.waitForState("dashboards: b\nimports: B\n"), "dashboards: b\nimports: B\n");
  ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("b-dashboard.json") + "\n", 10s))
      << sync.service->Err();
  std::string err = testlib::MaskLogHeaders(sync.service->Err());
  // The error has to follow directly after the line that announces its file, and it carries the
  // server's status and body so that the reason for the refusal can be read from the log.
  EXPECT_NE(err.find("<time> Creating dashboard from: " + sync.volume.Sub("a-dashboard.json") + "\n<time> error: " +
                     sync.volume.Sub("a-dashboard.json") + ": Post " + sync.baseUrl +
                     "/api/dashboards/import: server answered 400 Bad Request: "
                     "{\"message\": \"bad dashboard import request\"}\n"),
            std::string::npos)
      << err;
}

// In the JSON format every line the service writes, from "Starting..." on, is one record, and
// the lines about one dashboard or file carry what they concern; the token shows nowhere.
TEST(EndToEndTest, EveryLineOfTheJsonFormatParses) {
  testlib::TempDir secrets;
  secrets.WriteFile("token", "glsa_json_secret\n");
  Sync sync({"--current", "--token", "glsa_json_secret", "--seed", "Hand Edited"},
            {"DASHSYNC_LOG_FORMAT=json", "DASHSYNC_TOKEN_FILE=" + secrets.Sub("token")});
  sync.update({{"a-dashboard.json", "not json"}, {"b-dashboard.json", dashboard("B")}});
  EXPECT_EQ(sync.waitForState("dashboards: b\nimports: B\n"), "dashboards: b\nimports: B\n");
  const std::string a = sync.volume.Sub("a-dashboard.json"), b = sync.volume.Sub("b-dashboard.json");
  // The path is the last field of its record, so matching up to the closing brace and newline
  // waits for the complete line and not for a part of it.
  ASSERT_TRUE(sync.service->WaitForStderr("\"path\":\"" + b + "\"}\n", 10s)) << sync.service->Err();

  const std::string err = sync.service->Err();
  EXPECT_EQ(err.find("glsa_json"), std::string::npos) << err;
  std::vector<nlohmann::ordered_json> records;
  for (auto& record : testlib::ParseLogRecords(err)) {
    ASSERT_TRUE(testlib::IsLogRecord(record)) << err;
    // The time differs from run to run; without it the records can be compared whole.
    record.erase("time");
    records.push_back(std::move(record));
  }
  // Starting, modified, retrieving, the count, one deletion, the creation of a, its error, and the
  // creation of b.
  ASSERT_EQ(records.size(), 8u) << err;
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(records[0], (Json{{"level", "info"}, {"msg", "Starting..."}}));
  EXPECT_EQ(records[1], (Json{{"level", "info"}, {"msg", "ConfigMap modified"}}));
  EXPECT_EQ(records[3], (Json{{"level", "info"}, {"msg", "Deleting 1 dashboards"}}));
  // The uid is the server's choice, so the expected record below borrows it from the actual one.
  // Its presence has to be checked first: operator[] on a missing key would insert null, and the
  // comparison could then pass without a uid.
  ASSERT_TRUE(records[4].contains("uid")) << records[4];
  EXPECT_EQ(records[4], (Json{{"level", "info"}, {"msg", "Deleting dashboard: hand-edited"}, {"slug", "hand-edited"},
                              {"uid", records[4]["uid"]}}));
  EXPECT_EQ(records[5], (Json{{"level", "info"}, {"msg", "Creating dashboard from: " + a}, {"path", a}}));
  // The status is a number of its own besides being part of the message.
  EXPECT_EQ(records[6], (Json{{"level", "error"},
                              {"msg", a + ": Post " + sync.baseUrl +
                                          "/api/dashboards/import: server answered 400 Bad Request: "
                                          "{\"message\": \"bad request data\"}"},
                              {"path", a},
                              {"status", 400}}));
  EXPECT_EQ(records[7], (Json{{"level", "info"}, {"msg", "Creating dashboard from: " + b}, {"path", b}}));
}

}  // namespace
