// A server that fails in the ways servers fail: each run that meets a fault logs it, and the next
// run syncs fully. The base URL carries a password, which no log line may show.

#include <gtest/gtest.h>

#include <thread>

#include "grafana/grafana.h"
#include "support/logger.h"
#include "support/path.h"
#include "testlib/fake_http_server.h"
#include "testlib/kubelet_volume.h"
#include "testlib/log_capture.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::Reply;

// Three tests drive the updater in this process against a server with a queue of scripted replies;
// the last runs the real binary on a volume. Replies are used in the order they are pushed, so
// each test lists them in the order of the service's requests: search, deletes, then one import
// for each file. A failed search or delete ends the run with an error, while a failed import is
// only logged. Error texts show the password as xxxxx, and the raw log is searched for the real
// one.
constexpr char kPassword[] = "s3cret-pw";

// The reason phrase is OK for 200 and Error for everything else, which is why a 500 shows up in
// the log as "500 Error".
Reply answer(int status, std::string body) {
  Reply reply = Reply::Status(status, status == 200 ? "OK" : "Error");
  reply.body = std::move(body);
  return reply;
}

// Takes the number of requests already seen, so that a caller can look at one run's requests
// alone.
std::vector<std::string> requestLines(const FakeHttpServer& server, size_t from) {
  std::vector<std::string> lines;
  auto requests = server.Requests();
  for (size_t i = from; i < requests.size(); ++i) lines.push_back(requests[i].requestLine);
  return lines;
}

TEST(FaultsTest, EachFaultIsLoggedAndTheNextRunSyncsFully) {
  struct Case {
    const char* description;
    // The first run has to use up all of these, or a leftover would answer the second run's
    // search. The redirect case therefore has exactly ten, the number after which the client gives
    // up.
    std::vector<Reply> firstRun;  // the server's replies until it misbehaves
    std::string wantError;        // the error the run gives back; "{base}" is the masked base URL
  } cases[] = {
      {"goes away on a delete", {answer(200, R"([{"uri":"db/old"}])"), Reply::Do(Reply::Action::CloseWithoutAnswer)},
       "connection closed by the server before the answer; the request is not sent again"},
      {"resets the search mid-answer", {[] {
         // The body would be valid JSON if it arrived whole, so the error can only come from the
         // reset. The 4000 spaces make it long enough to be cut before its end.
         Reply r = answer(200, std::string(R"([{"uri":"db/old"},)") + std::string(4000, ' ') + "null]");
         r.action = Reply::Action::ResetMidAnswer;
         return r;
       }()},
       "Get {base}/api/search: Recv failure: Connection reset by peer"},
      {"answers garbage", {answer(200, "\x1f\x8b garbage")}, "invalid character '\\x1f' looking for beginning of value"},
      {"loops redirects", std::vector<Reply>(10, Reply::Redirect(302, "/api/search")),
       "Get /api/search: stopped after 10 redirects"},
      {"stalls", {Reply::Do(Reply::Action::Stall)}, "Get {base}/api/search: no data received or sent for 300 ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::TempDir dir;
    dir.WriteFile("a-dashboard.json", "{a}");
    dir.WriteFile("b-dashboard.json", "{b}");
    FakeHttpServer server;
    for (auto& reply : c.firstRun) server.Push(reply);
    support::HttpClient::Settings settings;
    // Short, so that the stalling case ends quickly; the value also appears in that case's
    // expected error.
    settings.stallTimeout = 300ms;
    const std::string base = "http://admin:" + std::string(kPassword) + "@" + server.HostPort();
    // One updater, with one HTTP client, serves both runs, so the second also shows that a
    // connection broken in the first does no lasting harm.
    updater::GrafanaDashboardUpdater updater(
        grafana::Clientset(base, std::make_shared<support::HttpClient>(settings)).Dashboards(),
        support::JoinPath(dir.Path(), "*-dashboard.json"));
    testlib::LogCapture log;

    auto first = updater.OnModify();
    // A run that succeeded would have no error to read below, so the test stops here in that case.
    ASSERT_FALSE(first);
    std::string want = c.wantError;
    if (size_t at = want.find("{base}"); at != std::string::npos) {
      want.replace(at, 6, "http://admin:xxxxx@" + server.HostPort());
    }
    EXPECT_EQ(first.error->Message(), want);

    // The number of requests in the first run depends on the fault, so the second run is counted
    // from here.
    size_t before = server.Requests().size();
    // Only the search is scripted; the deletes and imports after it get the fake server's answer
    // for an empty queue.
    server.Push(answer(200, R"([{"uri":"db/x"},{"uri":"db/y"}])"));
    ASSERT_TRUE(updater.OnModify());
    EXPECT_EQ(requestLines(server, before),
              (std::vector<std::string>{"GET /api/search HTTP/1.1", "DELETE /api/dashboards/db/x HTTP/1.1",
                                        "DELETE /api/dashboards/db/y HTTP/1.1",
                                        "POST /api/dashboards/import HTTP/1.1",
                                        "POST /api/dashboards/import HTTP/1.1"}));
    EXPECT_EQ(log.Raw().find(kPassword), std::string::npos) << log.Raw();
  }
}

TEST(FaultsTest, FailedImportsNameTheFileAndHideThePassword) {
  testlib::TempDir dir;
  dir.WriteFile("a-dashboard.json", "{a}");
  dir.WriteFile("b-dashboard.json", "{b}");
  FakeHttpServer server;
  // One reply for each request: an empty search, so nothing is deleted, then a closed connection
  // for a and a 500 for b.
  server.Push(answer(200, "[]"));
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  server.Push(answer(500, "{\"message\":\"database is locked\"}"));
  const std::string base = "http://admin:" + std::string(kPassword) + "@" + server.HostPort();
  updater::GrafanaDashboardUpdater updater(
      grafana::Clientset(base, std::make_shared<support::HttpClient>(support::HttpClient::Settings{}))
          .Dashboards(),
      support::JoinPath(dir.Path(), "*-dashboard.json"));
  testlib::LogCapture log;
  // The run counts as a success although both imports failed.
  ASSERT_TRUE(updater.OnModify());
  auto lines = log.Messages();
  // Retrieving, deleting 0, then a creation line and an error line for each of the two files.
  ASSERT_EQ(lines.size(), 6u) << log.Raw();
  const std::string post = "Post http://admin:xxxxx@" + server.HostPort() + "/api/dashboards/import: ";
  EXPECT_TRUE(lines[3].starts_with("error: " + dir.Sub("a-dashboard.json") + ": " + post)) << lines[3];
  EXPECT_EQ(lines[5], "error: " + dir.Sub("b-dashboard.json") + ": " + post +
                          "server answered 500 Error: {\"message\":\"database is locked\"}");
  EXPECT_EQ(log.Raw().find(kPassword), std::string::npos) << log.Raw();
}

// A file name with control bytes cannot break its log line or forge another: it is escaped.
TEST(FaultsTest, AFileNameCannotForgeALogLine) {
  testlib::TempDir dir;
  // A name holds no "/", so the forged date has dots.
  dir.WriteFile("x\n2026.12.20 08:00:00 Deleting dashboard: production-dashboard.json", "{}");
  FakeHttpServer server;
  server.Push(answer(200, "[]"));
  server.Push(answer(200, R"({"uid":"x"})"));
  updater::GrafanaDashboardUpdater updater(
      grafana::Clientset("http://" + server.HostPort(),
                         std::make_shared<support::HttpClient>(support::HttpClient::Settings{}))
          .Dashboards(),
      support::JoinPath(dir.Path(), "*-dashboard.json"));
  testlib::LogCapture log;
  ASSERT_TRUE(updater.OnModify());
  // The line break in the name appears as a backslash and an n, so there are three messages and
  // the forged deletion stays inside the third.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Retrieving existing dashboards", "Deleting 0 dashboards",
                                      "Creating dashboard from: " + dir.Path() +
                                          "/x\\n2026.12.20 08:00:00 Deleting dashboard: production-dashboard.json"}));
}

// The real service survives a failing run and syncs fully at the next change.
TEST(FaultsTest, TheServiceKeepsRunningAfterAFailedRun) {
  testlib::TempDir dir;
  FakeHttpServer server;
  // The first run's search gets no answer, the second run's gets an empty list.
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  server.Push(answer(200, "[]"));
  const std::string base = "http://admin:" + std::string(kPassword) + "@" + server.HostPort();
  testlib::Process service(DASHSYNC_BINARY, {"dashsync", "-watch-dir=" + dir.Path(), "-grafana-url", base});
  ASSERT_TRUE(service.WaitForStderr("Starting...\n", 10s)) << service.Err();
  // A change made before the watch exists would raise no event, and the first run would never
  // start.
  ASSERT_TRUE(service.WaitForInotifyWatch(10s));
  testlib::KubeletVolume volume(dir.Path());
  volume.Update({{"a-dashboard.json", "{a}"}});
  // Waiting for the first run's error before the next update keeps the two runs apart.
  ASSERT_TRUE(service.WaitForStderr("error: Get http://admin:xxxxx@" + server.HostPort() + "/api/search: ", 10s))
      << service.Err();
  volume.Update({{"a-dashboard.json", "{a2}"}});
  ASSERT_TRUE(service.WaitForStderr("Creating dashboard from: " + dir.Sub("a-dashboard.json") + "\n", 10s))
      << service.Err();
  auto requests = server.Requests();
  // The creation line can be seen before the server has recorded the import, so this polls for up
  // to 2 seconds, 100 times 20 ms.
  for (int i = 0; i < 100 && requests.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    requests = server.Requests();
  }
  // The failed search, the second search and the import, whose body at index 2 is the updated
  // file. A search that was sent again would make four.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, "{a2}");
  EXPECT_EQ(service.Err().find(kPassword), std::string::npos) << service.Err();
}

}  // namespace
