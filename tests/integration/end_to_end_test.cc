// The real binary against a stateful stand-in of the dashboard API and a real directory, updated
// the way the kubelet updates a ConfigMap volume.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/url.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(DASHSYNC_SOURCE_DIR) + "/scripts/";

class EndToEndTest : public ::testing::Test {
 protected:
  testlib::TempDir volume;
  testlib::TempDir staging;
  std::optional<testlib::Process> server;
  std::optional<testlib::Process> service;
  std::string baseUrl;

  void SetUp() override {
    server.emplace("/usr/bin/env", std::vector<std::string>{"env", "python3", kScripts + "fake_grafana.py",
                                                            "--seed", "Hand Edited"});
    ASSERT_TRUE(server->WaitForStderr("\n", 10s)) << server->Err();
    std::string port = server->Err().substr(5, server->Err().find('\n') - 5);
    baseUrl = "http://127.0.0.1:" + port;
    service.emplace(DASHSYNC_BINARY, std::vector<std::string>{"dashsync", "--watch-dir", volume.Path(),
                                                              "--grafana-url", baseUrl});
    ASSERT_TRUE(service->WaitForStderr("Starting...\n", 10s)) << service->Err();
    ASSERT_TRUE(service->WaitForInotifyWatch(10s));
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
  std::string waitForState(const std::string& want) {
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      seen = state();
      if (seen == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  static std::string dashboard(const std::string& title) {
    return R"({"dashboard": {"title": ")" + title + R"(", "panels": []}, "overwrite": true})";
  }
};

TEST_F(EndToEndTest, EachUpdateLeavesExactlyTheFilesOnTheServer) {
  update({{"b-dashboard.json", dashboard("B")}, {"a-dashboard.json", dashboard("A")}, {"notes.txt", "x"}});
  EXPECT_EQ(waitForState("dashboards: a,b\nimports: A,B\n"), "dashboards: a,b\nimports: A,B\n")
      << service->Err();

  update({{"b-dashboard.json", dashboard("B")}, {"c-dashboard.json", dashboard("C")}});
  EXPECT_EQ(waitForState("dashboards: b,c\nimports: A,B,B,C\n"), "dashboards: b,c\nimports: A,B,B,C\n")
      << service->Err();

  // The log of the second run, after the first run's lines.
  ASSERT_TRUE(service->WaitForStderr("from: " + volume.Sub("c-dashboard.json") + "\n", 10s)) << service->Err();
  std::string err = testlib::MaskLogHeaders(service->Err());
  std::string second = err.substr(err.rfind("<time> ConfigMap modified"));
  EXPECT_EQ(second, "<time> ConfigMap modified\n"
                    "<time> Retrieving existing dashboards\n"
                    "<time> Deleting 2 dashboards\n"
                    "<time> Deleting dashboard: a\n"
                    "<time> Deleting dashboard: b\n"
                    "<time> Creating dashboard from: " + volume.Sub("b-dashboard.json") + "\n"
                    "<time> Creating dashboard from: " + volume.Sub("c-dashboard.json") + "\n");
  EXPECT_EQ(err.find("error:"), std::string::npos) << err;
}

TEST_F(EndToEndTest, RefusedImportIsLoggedAndTheRestAreImported) {
  update({{"a-dashboard.json", "not json"}, {"b-dashboard.json", dashboard("B")}});
  EXPECT_EQ(waitForState("dashboards: b\nimports: B\n"), "dashboards: b\nimports: B\n");
  ASSERT_TRUE(service->WaitForStderr("from: " + volume.Sub("b-dashboard.json") + "\n", 10s)) << service->Err();
  std::string err = testlib::MaskLogHeaders(service->Err());
  EXPECT_NE(err.find("<time> Creating dashboard from: " + volume.Sub("a-dashboard.json") + "\n<time> error: " +
                     volume.Sub("a-dashboard.json") + ": Post " + baseUrl +
                     "/api/dashboards/import: server answered 400 Bad Request: "
                     "{\"message\": \"bad dashboard import request\"}\n"),
            std::string::npos)
      << err;
}

}  // namespace
