// The real binary against a stateful stand-in of the dashboard API and a real directory, updated
// the way the kubelet updates a ConfigMap volume.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/url.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(DASHSYNC_SOURCE_DIR) + "/scripts/";

// One stand-in server, started with `serverFlags`, and the service watching a fresh volume, with
// `env` added to its environment.
class Sync {
 public:
  Sync(const std::vector<std::string>& serverFlags, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"env", "python3", kScripts + "fake_grafana.py"};
    argv.insert(argv.end(), serverFlags.begin(), serverFlags.end());
    server.emplace("/usr/bin/env", argv);
    EXPECT_TRUE(server->WaitForStderr("\n", 10s)) << server->Err();
    std::string port = server->Err().substr(5, server->Err().find('\n') - 5);
    baseUrl = "http://127.0.0.1:" + port;
    testlib::SpawnOptions options;
    options.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) options.env->push_back(*e);
    options.env->insert(options.env->end(), env.begin(), env.end());
    service.emplace(DASHSYNC_BINARY,
                    std::vector<std::string>{"dashsync", "--watch-dir", volume.Path(), "--grafana-url", baseUrl},
                    options);
    EXPECT_TRUE(service->WaitForStderr("Starting...\n", 10s)) << service->Err();
    EXPECT_TRUE(service->WaitForInotifyWatch(10s));
  }

  // Publishes `files` (name -> content) as the volume's whole content.
  void update(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> argv{"bash", kScripts + "kubelet-update", volume.Path()};
    for (const auto& [name, content] : files) {
      staging.WriteFile(name, content);
      argv.push_back(staging.Sub(name));
    }
    auto result = testlib::RunProcess("/bin/bash", argv);
    ASSERT_TRUE(result.exit.exited && result.exit.status == 0) << result.err;
  }

  std::string state() {
    auto url = support::ParseUrl(baseUrl + "/_state.txt");
    EXPECT_TRUE(url);
    support::HttpRequest request;
    request.method = "GET";
    request.url = *url;
    request.keepBody = 1 << 20;
    auto answer = support::HttpClient::Default()->Do(request);
    EXPECT_TRUE(answer) << answer.error().cause;
    return answer ? answer->body : "";
  }

  // Waits until the server's state is `want`; gives the last state seen.
  std::string waitForState(const std::string& want, std::chrono::seconds timeout = 20s) {
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      seen = state();
      if (seen == want) break;
      // Meanwhile read the service's log, lest a full pipe stall it: it never holds a NUL byte.
      service->WaitForStderr(std::string_view("\0", 1), 20ms);
    }
    return seen;
  }

  testlib::TempDir volume;
  testlib::TempDir staging;
  std::optional<testlib::Process> server;
  std::optional<testlib::Process> service;
  std::string baseUrl;
};

// The end of a long log, for failure messages.
std::string tail(const std::string& log) { return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log; }

std::string dashboard(const std::string& title) {
  return R"({"dashboard": {"title": ")" + title + R"(", "panels": []}, "overwrite": true})";
}

TEST(EndToEndTest, EachUpdateLeavesExactlyTheFilesOnTheServer) {
  Sync sync({"--seed", "Hand Edited"});
  sync.update({{"b-dashboard.json", dashboard("B")}, {"a-dashboard.json", dashboard("A")}, {"notes.txt", "x"}});
  EXPECT_EQ(sync.waitForState("dashboards: a,b\nimports: A,B\n"), "dashboards: a,b\nimports: A,B\n")
      << sync.service->Err();

  sync.update({{"b-dashboard.json", dashboard("B")}, {"c-dashboard.json", dashboard("C")}});
  EXPECT_EQ(sync.waitForState("dashboards: b,c\nimports: A,B,B,C\n"), "dashboards: b,c\nimports: A,B,B,C\n")
      << sync.service->Err();

  // The log of the second run, after the first run's lines.
  ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("c-dashboard.json") + "\n", 10s))
      << sync.service->Err();
  std::string err = testlib::MaskLogHeaders(sync.service->Err());
  std::string second = err.substr(err.rfind("<time> ConfigMap modified"));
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
  secrets.WriteFile("token", "glsa_e2e_secret\n");
  const std::string tokenEnv = "DASHSYNC_TOKEN_FILE=" + secrets.Sub("token");
  struct Case {
    const char* description;
    std::vector<std::string> serverFlags;
    std::vector<std::string> env;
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
    want = "dashboards: b,c\nimports: A,B,B,C\n" + c.folders;
    EXPECT_EQ(sync.waitForState(want), want) << sync.service->Err();

    ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("c-dashboard.json") + "\n", 10s))
        << sync.service->Err();
    EXPECT_EQ(sync.service->Err().find("error:"), std::string::npos) << sync.service->Err();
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
        << tail(sync.service->Err());
    EXPECT_NE(sync.service->Err().find("Deleting 2500 dashboards\n"), std::string::npos) << tail(sync.service->Err());
  }
}

TEST(EndToEndTest, AServerIgnoringThePageParametersLosesItsFirstThousandPerRun) {
  Sync sync({"--ignore-paging", "--seed-count", "1500"});
  std::vector<std::string> seeded;
  for (int i = 1; i <= 1500; ++i) seeded.push_back("seeded-" + std::to_string(i));
  std::sort(seeded.begin(), seeded.end());  // the server lists by slug
  std::string left = "a";
  for (size_t i = 1000; i < seeded.size(); ++i) left += "," + seeded[i];

  sync.update({{"a-dashboard.json", dashboard("A")}});
  std::string want = "dashboards: " + left + "\nimports: A\n";
  EXPECT_EQ(sync.waitForState(want, 120s), want) << tail(sync.service->Err());
  sync.update({{"a-dashboard.json", dashboard("A")}});
  EXPECT_EQ(sync.waitForState("dashboards: a\nimports: A,A\n", 120s), "dashboards: a\nimports: A,A\n")
      << tail(sync.service->Err());
}

TEST(EndToEndTest, RefusedImportIsLoggedAndTheRestAreImported) {
  Sync sync({"--seed", "Hand Edited"});
  sync.update({{"a-dashboard.json", "not json"}, {"b-dashboard.json", dashboard("B")}});
  EXPECT_EQ(sync.waitForState("dashboards: b\nimports: B\n"), "dashboards: b\nimports: B\n");
  ASSERT_TRUE(sync.service->WaitForStderr("from: " + sync.volume.Sub("b-dashboard.json") + "\n", 10s))
      << sync.service->Err();
  std::string err = testlib::MaskLogHeaders(sync.service->Err());
  EXPECT_NE(err.find("<time> Creating dashboard from: " + sync.volume.Sub("a-dashboard.json") + "\n<time> error: " +
                     sync.volume.Sub("a-dashboard.json") + ": Post " + sync.baseUrl +
                     "/api/dashboards/import: server answered 400 Bad Request: "
                     "{\"message\": \"bad dashboard import request\"}\n"),
            std::string::npos)
      << err;
}

}  // namespace
