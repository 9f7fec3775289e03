// reflector_faults_bench [--seconds N] [SEQUENCE...]: discovery of one namespace, with the
// service's own timings (backoff 1 s doubling to 30 s, watches of 300 s), against the test
// stand-in of the API when it answers every list or watch the same bad way. Each sequence runs in
// a child process of its own, all at once; each prints the requests the stand-in received in each
// minute, lists and watches apart, and the error lines logged. Loopback only; run by hand.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kubernetes/discovery.h"
#include "support/logger.h"
#include "support/url.h"
#include "testlib/fake_kube_api.h"
#include "testlib/poll_loop.h"
#include "testlib/temp_dir.h"

namespace {

using testlib::FakeKubeApi;
using testlib::KubeConfigMap;
using testlib::KubeFault;

// These labels have to agree with the labelSelector that run() gives the discovery.
const std::map<std::string, std::string> kSelected = {{"grafana_dashboard", "1"}};

// The namespace "a" is the one run() tells the discovery to look at, so both have to change
// together.
KubeConfigMap dashboard(const std::string& name) { return {"a", name, kSelected, {}, {{"d.json", "{}"}}}; }

struct Sequence {
  std::string name;
  std::function<void(FakeKubeApi&)> arrange;
};

std::vector<Sequence> sequences() {
  const std::string bookmark = FakeKubeApi::BookmarkLine(200);
  const std::string expired = FakeKubeApi::ExpiredLine();
  const std::string added = FakeKubeApi::EventLine("ADDED", dashboard("one"), "uid-1", 200);
  const std::string error500 =
      R"({"type":"ERROR","object":{"kind":"Status","code":500,"reason":"InternalError","message":"boom"}})";
  // The inner lambda captures the fault by value because it is called later, in run(), when the
  // parameter of the outer one is gone.
  auto everyWatch = [](KubeFault fault) { return [fault](FakeKubeApi& api) { api.FailEveryWatch(fault); }; };
  auto everyList = [](KubeFault fault) { return [fault](FakeKubeApi& api) { api.FailEveryList(fault); }; };
  return {
      {"healthy (no fault)", [](FakeKubeApi&) {}},
      {"watch: BOOKMARK, then the end", everyWatch(KubeFault::Stream({bookmark}))},
      {"watch: BOOKMARK, then ERROR 410", everyWatch(KubeFault::Stream({bookmark, expired}))},
      {"watch: 200, nothing, the end", everyWatch(KubeFault::Stream({}))},
      {"watch: ADDED, then the end", everyWatch(KubeFault::Stream({added}))},
      {"watch: ADDED, then ERROR 410", everyWatch(KubeFault::Stream({added, expired}))},
      {"watch: ERROR 500 event", everyWatch(KubeFault::Stream({error500}))},
      {"watch: 503", everyWatch(KubeFault::Status(503, "Service Unavailable", "down"))},
      {"watch: reset mid-event", everyWatch(KubeFault::Do(KubeFault::Kind::ResetMidEvent))},
      {"watch: closed without an answer", everyWatch(KubeFault::Do(KubeFault::Kind::Close))},
      {"list: continue expired for ever (2 pages)",
       [](FakeKubeApi& api) {
         // With one item a page, the two dashboards that run() puts make the list continue, so
         // there is a continue token to expire. The largest count keeps it expiring for the whole
         // run.
         api.SetPageSize(1);
         api.ExpireContinues(std::numeric_limits<size_t>::max());
       }},
      {"list: 200 {}", everyList(KubeFault::Body(200, "OK", "{}"))},
      {"list: 200, a page of none that continues",
       everyList(KubeFault::Body(200, "OK", R"({"kind":"ConfigMapList","metadata":{"continue":"c0"},"items":[]})"))},
      {"list: 503", everyList(KubeFault::Status(503, "Service Unavailable", "etcd is down"))},
      {"list: 429, Retry-After: 0", everyList(KubeFault::Status(429, "Too Many Requests", "slow down", 0))},
      {"list: closed without an answer", everyList(KubeFault::Do(KubeFault::Kind::Close))},
      {"list: page over 16 MiB", everyList(KubeFault::Do(KubeFault::Kind::Oversized))},
      {"every request: 401", [](FakeKubeApi& api) { api.SetToken("another-token"); }},
  };
}

// Runs one sequence for `seconds` and prints its row.
std::string run(const Sequence& sequence, int seconds, const std::string& logPath) {
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  support::DefaultLogger().SetFd(logFd);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FakeKubeApi api;
  api.Put(dashboard("one"));
  api.Put(dashboard("two"));
  // The fault is set before the discovery starts, so that its first request already meets it.
  sequence.arrange(api);
  testlib::TempDir account;
  account.WriteFile("ca.crt", api.CaPem());
  account.WriteFile("token", "token-1\n");
  kubernetes::DiscoveryOptions options;  // the service's timings
  options.api = *support::ParseUrl(api.BaseUrl());
  options.serviceAccountDir = account.Path();
  options.namespaces = {"a"};
  options.labelSelector = "grafana_dashboard=1";
  // Taken before the discovery starts, so no request of its own can fall before minute 0.
  const auto start = std::chrono::steady_clock::now();
  {
    auto discovery = kubernetes::Discovery::Start(options);
    if (!discovery) return sequence.name + ": " + discovery.error().Message();
    // The condition is never true, so polling goes on until the time is up.
    testlib::PollUntil(**discovery, [] { return false; }, std::chrono::seconds(seconds));
  }
  // Rounded up to whole minutes: 120 seconds give (120 + 59) / 60 = 2 columns, and 90 seconds also
  // give 2, the last covering only half a minute.
  std::vector<int> lists((seconds + 59) / 60), watches(lists.size());
  for (const auto& request : api.Requests()) {
    auto minute = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(request.at - start).count() / 60);
    // Division truncates, so a request at 119.9 s counts in minute 1, while one at 120 s of a
    // 120-second run would be minute 2, past the last column, and is dropped.
    if (minute >= lists.size()) continue;
    ++(request.Watch() ? watches : lists)[minute];
  }
  std::ifstream log(logPath);
  int errors = 0;
  // Adds one for each line that holds the marker, however often it occurs in it.
  for (std::string line; std::getline(log, line);) errors += line.find(" error: ") != std::string::npos;
  std::ostringstream row;
  row << "| " << sequence.name << " |";
  for (size_t i = 0; i < lists.size(); ++i) row << " " << lists[i] + watches[i] << " (" << lists[i] << " + " << watches[i] << ") |";
  row << " " << errors << " |";
  return row.str();
}

}  // namespace

// Forks a child per chosen sequence and waits for them all before printing. Each child hands its
// row back through a file named by its index, so the table keeps the order of sequences()
// whichever child ends first.
int main(int argc, char** argv) {
  int seconds = 120;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stoi(argv[++i]);
    } else {
      // Anything else is a sequence name, which needs quoting in a shell because the names contain
      // spaces. A name that matches none selects nothing.
      chosen.push_back(arg);
    }
  }
  std::vector<Sequence> all;
  for (auto& sequence : sequences()) {
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), sequence.name) != chosen.end()) {
      all.push_back(std::move(sequence));
    }
  }
  testlib::TempDir out;
  std::vector<pid_t> children;
  for (size_t i = 0; i < all.size(); ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      std::string row = run(all[i], seconds, out.Sub(std::to_string(i) + ".log"));
      std::ofstream(out.Sub(std::to_string(i) + ".row")) << row << "\n";
      // _exit flushes no stdio buffers, hence the flush here; the row's stream was a temporary,
      // already closed at the end of its statement. _exit also skips destructors, so the child's
      // copy of the TempDir does not clean up a directory that its siblings and the parent still
      // use.
      std::fflush(nullptr);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::cout << "| sequence |";
  // The same rounding as in run(), so that the header has as many columns as the rows.
  for (int minute = 0; minute < (seconds + 59) / 60; ++minute) std::cout << " minute " << minute + 1 << ": requests (lists + watches) |";
  std::cout << " error lines |\n|---|";
  for (int minute = 0; minute < (seconds + 59) / 60; ++minute) std::cout << "---|";
  std::cout << "---|\n";
  for (size_t i = 0; i < all.size(); ++i) {
    std::ifstream row(out.Sub(std::to_string(i) + ".row"));
    std::string line;
    std::getline(row, line);
    // The line stays empty when a child ended before writing its file; the sequence is then still
    // listed.
    std::cout << (line.empty() ? "| " + all[i].name + " | (no result) |" : line) << "\n";
  }
  return 0;
}
