// The binary as a pod runs it: as PID 1 of its own PID namespace, with the health listener on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testlib/fake_http_server.h"
#include "testlib/http_fetch.h"
#include "testlib/kubelet_volume.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::Reply;
using testlib::UniqueFd;
using Words = std::vector<std::string>;

// Our environment less any DASHSYNC_ variable, plus `settings` ("NAME=value").
testlib::SpawnOptions withSettings(const Words& settings) {
  testlib::SpawnOptions options;
  options.env = settings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 9) != "DASHSYNC_") options.env->push_back(*e);
  }
  return options;
}


// A port that was free a moment ago (the listener binds with SO_REUSEADDR, as the probe did).
int freePort() {
  int port = 0;
  testlib::ListenOnLoopback(port);
  return port;
}

Reply answer(std::string body) {
  Reply reply = Reply::Status(200, "OK");
  reply.body = std::move(body);
  return reply;
}

// The unshare command that makes a new PID namespace here (as root, or in a user namespace of
// our own), or nothing when this machine allows neither.
std::optional<Words> pidNamespaceCommand() {
  for (const Words& command : {Words{"unshare", "--pid", "--kill-child"},
                               Words{"unshare", "--map-root-user", "--pid", "--kill-child"}}) {
    Words argv = command;
    argv.insert(argv.begin(), "env");
    argv.push_back("true");
    if (testlib::RunProcess("/usr/bin/env", argv, 10s).exit.status == 0) return command;
  }
  return std::nullopt;
}

// The first child of `pid` (unshare's one child: the service, PID 1 of its namespace).
pid_t firstChild(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// As PID 1 SIGTERM, SIGINT, SIGHUP and SIGQUIT end the service at once with 128 + the signal,
// idle or in the middle of a request that never gets an answer.
TEST(PodTest, TerminationAsPid1) {
  std::optional<Words> unshare = pidNamespaceCommand();
  if (!unshare) GTEST_SKIP() << "no PID namespaces here";
  struct Case {
    const char* description;
    int signal;
    bool duringSearch;
    int status;
  } cases[] = {
      {"SIGTERM idle", SIGTERM, false, 143},
      {"SIGTERM during a held search", SIGTERM, true, 143},
      {"SIGINT during a held search", SIGINT, true, 130},
      {"SIGHUP idle", SIGHUP, false, 129},
      {"SIGHUP during a held search", SIGHUP, true, 129},
      {"SIGQUIT idle", SIGQUIT, false, 131},
      {"SIGQUIT during a held search", SIGQUIT, true, 131},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::TempDir volume;
    FakeHttpServer server;
    server.Push(Reply::Do(Reply::Action::Stall));
    Words argv = *unshare;
    argv.insert(argv.begin(), "env");
    for (const char* word : {DASHSYNC_BINARY, "--watch-dir"}) argv.push_back(word);
    argv.push_back(volume.Path());
    argv.push_back("--grafana-url=" + server.BaseUrl());
    testlib::Process process("/usr/bin/env", argv, withSettings({}));
    pid_t service = firstChild(process.Pid());
    ASSERT_NE(service, 0);
    ASSERT_TRUE(process.WaitForStderr("Starting...\n", 10s)) << process.Err();
    if (c.duringSearch) {
      // The watch is added just after "Starting...": publish until the search arrives.
      testlib::KubeletVolume kubelet(volume.Path());
      for (int i = 0; i < 100 && server.Requests().empty(); ++i) {
        kubelet.Update({{"a-dashboard.json", "{}"}});
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(server.Requests().size(), 1u) << process.Err();
    } else {
      std::this_thread::sleep_for(200ms);
    }
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(service, c.signal), 0);
    testlib::ExitInfo exit = process.Wait(20s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_FALSE(exit.timedOut) << "the signal was dropped";
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_LT(took, 2s);
    RecordProperty(std::string(c.description) + " ms", static_cast<int>(took.count()));
  }
}

// A port that cannot be bound refuses start-up with one line, before "Starting...".
TEST(PodTest, BusyListenPortRefusesStartUp) {
  int port = 0;
  UniqueFd held = testlib::ListenOnLoopback(port);
  testlib::TempDir volume;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testlib::Process process(DASHSYNC_BINARY,
                           {"dashsync", "--watch-dir", volume.Path(), "--grafana-url=http://127.0.0.1:1"},
                           withSettings({"DASHSYNC_LISTEN=" + address}));
  testlib::ExitInfo exit = process.Wait(20s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(testlib::MaskLogHeaders(process.Err()),
            "<time> cannot listen on " + address + ": address already in use\n");
}

// A server that gives no answer at first: the start-up sync is retried after 1 s, then 2 s, and
// the third run syncs and ends the retries.
TEST(PodTest, StartUpSyncIsRetriedUntilTheServerAnswers) {
  testlib::TempDir volume;
  testlib::KubeletVolume(volume.Path()).Update({{"a-dashboard.json", R"({"dashboard":{"title":"A"}})"}});
  FakeHttpServer server;
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  server.Push(answer("[]"));
  server.Push(answer(R"({"imported":true})"));
  testlib::Process process(DASHSYNC_BINARY,
                           {"dashsync", "--watch-dir", volume.Path(), "--grafana-url", server.BaseUrl()},
                           withSettings({"DASHSYNC_SYNC_AT_START=true", "DASHSYNC_RETRY_SECONDS=1"}));
  ASSERT_TRUE(process.WaitForStderr("retrying in 1 s\n", 20s)) << process.Err();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(process.WaitForStderr("retrying in 2 s\n", 20s)) << process.Err();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(process.WaitForStderr("Creating dashboard from: " + volume.Sub("a-dashboard.json"), 20s))
      << process.Err();
  const auto third = std::chrono::steady_clock::now();
  EXPECT_GE(second - first, 900ms);
  EXPECT_GE(third - second, 1800ms);

  for (int i = 0; i < 200 && server.Requests().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  Words lines;
  for (const auto& request : server.Requests()) lines.push_back(request.requestLine);
  EXPECT_EQ(lines, (Words{"GET /api/search HTTP/1.1", "GET /api/search HTTP/1.1", "GET /api/search HTTP/1.1",
                          "POST /api/dashboards/import HTTP/1.1"}));
  EXPECT_EQ(process.Err().find("retrying in 4 s"), std::string::npos) << process.Err();
}

// The service over `volume` and `server`, its listener on `port`.
testlib::Process startWithListener(const testlib::TempDir& volume, const FakeHttpServer& server, int port) {
  return testlib::Process(DASHSYNC_BINARY,
                          {"dashsync", "--watch-dir", volume.Path(), "--grafana-url", server.BaseUrl()},
                          withSettings({"DASHSYNC_LISTEN=127.0.0.1:" + std::to_string(port)}));
}

// The listener answers while a run waits for the server.
TEST(PodTest, ListenerAnswersDuringARun) {
  testlib::TempDir volume;
  FakeHttpServer server;
  server.Push(Reply::Do(Reply::Action::Stall));
  int port = freePort();
  testlib::Process process = startWithListener(volume, server, port);
  ASSERT_TRUE(process.WaitForStderr("Starting...\n", 10s)) << process.Err();
  ASSERT_TRUE(process.WaitForInotifyWatch(10s));
  testlib::KubeletVolume(volume.Path()).Update({{"a-dashboard.json", "{}"}});
  for (int i = 0; i < 200 && server.Requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(server.Requests().size(), 1u) << process.Err();

  testlib::FetchResult metrics = testlib::Fetch(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_NE(metrics.body.find("\ndashsync_runs_total{result=\"success\"} 0\n"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(testlib::Fetch(port, "GET", "/nowhere").status, 404);
}

// The probes and the counters after a known sequence of runs: one that succeeds (one hit
// deleted, two files imported), then one whose search gets no answer.
TEST(PodTest, ProbesAndMetricsAfterKnownRuns) {
  testlib::TempDir volume;
  FakeHttpServer server;
  server.Push(answer(R"([{"id":1,"title":"Old","uri":"db/old"}])"));
  server.Push(answer(R"({"title":"Old"})"));
  server.Push(answer(R"({"imported":true,"uid":"a"})"));
  server.Push(answer(R"({"imported":true,"uid":"b"})"));
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  int port = freePort();
  testlib::Process process = startWithListener(volume, server, port);
  ASSERT_TRUE(process.WaitForStderr("Starting...\n", 10s)) << process.Err();
  ASSERT_TRUE(process.WaitForInotifyWatch(10s));
  // Live once the watch is added; ready at once, as no start-up sync is owed.
  EXPECT_EQ(testlib::Fetch(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(testlib::Fetch(port, "GET", "/readyz").status, 200);

  testlib::KubeletVolume kubelet(volume.Path());
  kubelet.Update({{"a-dashboard.json", R"({"dashboard":{"title":"A"}})"},
                  {"b-dashboard.json", R"({"dashboard":{"title":"B"}})"}});
  ASSERT_TRUE(process.WaitForStderr("Creating dashboard from: " + volume.Sub("b-dashboard.json"), 10s));
  // The next update removes b's link: it must not come before the first run has imported b.
  for (int i = 0; i < 200; ++i) {
    if (testlib::Fetch(port, "GET", "/metrics").body.find("{result=\"success\"} 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  kubelet.Update({{"a-dashboard.json", R"({"dashboard":{"title":"A"}})"}});
  ASSERT_TRUE(process.WaitForStderr("error: ", 10s)) << process.Err();

  std::string text;
  for (int i = 0; i < 100; ++i) {  // the second run's counters are written just after its line
    text = testlib::Fetch(port, "GET", "/metrics").body;
    if (text.find("{result=\"failure\"} 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const char* sample :
       {"dashsync_runs_total{result=\"success\"} 1\n", "dashsync_runs_total{result=\"failure\"} 1\n",
        "dashsync_dashboards_deleted_total 1\n", "dashsync_dashboards_imported_total 2\n",
        "dashsync_delete_refusals_total 0\n", "dashsync_import_refusals_total 0\n",
        "dashsync_configmap_changes_total 2\n", "dashsync_inotify_queue_overflows_total 0\n",
        "dashsync_retries_pending 0\n"}) {
    EXPECT_NE(text.find(std::string("\n") + sample), std::string::npos) << sample << text;
  }
  for (const char* zeroBefore :
       {"\ndashsync_last_run_timestamp_seconds 0\n", "\ndashsync_last_success_timestamp_seconds 0\n"}) {
    EXPECT_EQ(text.find(zeroBefore), std::string::npos) << zeroBefore << text;
  }
  EXPECT_EQ(testlib::Fetch(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(testlib::Fetch(port, "GET", "/readyz").status, 200);
}

}  // namespace
