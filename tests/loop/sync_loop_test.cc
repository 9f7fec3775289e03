#include "loop/sync_loop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "loop/discovery_source.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "testlib/log_capture.h"
#include "testlib/process.h"
#include "testlib/run_metrics.h"
#include "testlib/temp_dir.h"
#include "volume_watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loop::Clock;
using Lines = std::vector<std::string>;

namespace {

void touch(const fs::path& p) { std::ofstream(p, std::ios::app).flush(); }

// Gives back, call by call, the results it was given (the last one again once they run out) and
// runs the action of the call, if any, before it returns: a way to change the directory in the
// middle of a run.
class ScriptedHandler : public updater::Updater {
 public:
  explicit ScriptedHandler(std::vector<updater::RunResult> results) : results_(std::move(results)) {}
  updater::RunResult OnModify() override {
    size_t call = calls++;
    if (auto action = actions.find(call); action != actions.end()) action->second();
    return results_[std::min(call, results_.size() - 1)];
  }
  // The drift checks give back `checks` in turn (agreement once they run out).
  updater::DriftCheck CheckForDrift() override {
    size_t check = checkCalls++;
    return check < checks.size() ? checks[check] : updater::DriftCheck{};
  }
  size_t calls = 0;
  std::map<size_t, std::function<void()>> actions;  // call number (from 0) -> what it does
  std::vector<updater::DriftCheck> checks;
  size_t checkCalls = 0;

 private:
  std::vector<updater::RunResult> results_;
};

const updater::RunResult ok{};
const updater::RunResult down{updater::Outcome::Retry, support::Error("connection refused")};
const updater::RunResult partial{updater::Outcome::Partial};

support::InotifyNotifier watching(const std::string& dir) {
  auto started = support::InotifyNotifier::Start();
  if (!started) throw std::runtime_error(started.error().Message());
  if (auto added = started->AddWatch(dir); !added) throw std::runtime_error(added.error().Message());
  return std::move(*started);
}

// Runs the loop on this thread until `done` gives true or 30 s have passed, which only a fault
// takes. False when the bound ended the loop.
bool runLoop(loop::SyncLoop& loop, const std::function<bool()>& done) {
  const Clock::time_point bound = Clock::now() + 30s;
  bool timedOut = false;
  loop.Run([&] { return done() || (timedOut = Clock::now() >= bound); }, bound);
  return !timedOut;
}

// A watched directory with the entries "a", "b" and "c" to rename onto "..data", a watcher over
// it, and a loop (made at the first run, from `options`) whose one handler follows a script; the
// log in `format`. The housekeeping of the loop is the fixture's, which tests may change between
// runs.
struct LoopFixture {
  explicit LoopFixture(std::vector<updater::RunResult> results, support::LogFormat format = support::LogFormat::Text)
      : watcher(watching(dir.Path())), log(format) {
    for (const char* name : {"a", "b", "c"}) touch(dir.Sub(name));
    auto scripted = std::make_unique<ScriptedHandler>(std::move(results));
    handler = scripted.get();
    handlers.push_back(std::move(scripted));
    testlib::ResetRunMetrics();
  }
  void publish(const char* name) { fs::rename(dir.Sub(name), dir.Sub("..data")); }
  loop::SyncLoop& loop() {
    if (!built) {
      options.housekeepingDue = [this] { return housekeepingDue ? housekeepingDue() : std::nullopt; };
      options.housekeeping = [this] {
        if (housekeeping) housekeeping();
      };
      built.emplace(watcher, std::move(handlers), options);
    }
    return *built;
  }
  bool runUntilCalls(size_t calls) {
    return runLoop(loop(), [&] { return handler->calls >= calls; });
  }

  testlib::TempDir dir;
  volumeWatcher watcher;
  ScriptedHandler* handler;
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  loop::LoopOptions options;
  std::function<std::optional<Clock::time_point>()> housekeepingDue;
  std::function<void()> housekeeping;
  std::optional<loop::SyncLoop> built;
  testlib::LogCapture log;
};

// Changes wait in the kernel's queue while a run lasts; each gives one full run afterwards, also
// when one read brings several.
TEST(SyncLoopTest, EachChangeGivesOneRunAfterTheRunBefore) {
  LoopFixture f({ok});
  f.publish("a");
  f.publish("b");
  f.handler->actions[0] = [&] { f.publish("c"); };
  ASSERT_TRUE(f.runUntilCalls(3));
  EXPECT_EQ(f.log.Messages(), Lines(3, "ConfigMap modified"));
}

TEST(SyncLoopTest, SyncsAtStartUpWithoutLosingChanges) {
  LoopFixture f({ok});
  f.options.startUp = loop::StartUp::Announced;
  f.publish("a");  // after the watch, before the loop
  f.handler->actions[0] = [&] { f.publish("b"); };
  ASSERT_TRUE(f.runUntilCalls(3));
  EXPECT_EQ(f.log.Messages(), (Lines{"Synchronising at start-up", "ConfigMap modified", "ConfigMap modified"}));
}

TEST(SyncLoopTest, ReadyOnceARunSucceeded) {
  struct Case {
    const char* description;
    bool syncAtStart;
    std::vector<updater::RunResult> results;  // of the start-up run and the runs after it
    std::vector<bool> wantReady;              // before the first run, then after each
  } cases[] = {
      {"nothing owed without a start-up sync", false, {}, {true}},
      {"after the start-up sync", true, {ok}, {false, true}},
      {"an error is no success", true,
       {{updater::Outcome::Failed, support::Error("syntax error in pattern")}, ok}, {false, false, true}},
      {"nor a request to retry", true, {{updater::Outcome::Retry}, ok}, {false, false, true}},
      {"refused files do not hold it back", true, {partial}, {false, true}},
  };
  for (auto& c : cases) {
    LoopFixture f(c.results.empty() ? std::vector<updater::RunResult>{ok} : c.results);
    if (c.syncAtStart) f.options.startUp = loop::StartUp::Announced;
    std::vector<bool> ready;
    const size_t runs = c.results.size();
    for (size_t call = 0; call < runs; ++call) {
      f.handler->actions[call] = [&, call] {
        ready.push_back(support::ProcessMetrics().ready);
        if (call + 1 < runs) f.publish("a");  // the next run
      };
    }
    ASSERT_TRUE(runLoop(f.loop(), [&] { return f.handler->calls >= runs; })) << c.description;
    ready.push_back(support::ProcessMetrics().ready);
    EXPECT_EQ(ready, c.wantReady) << c.description;
  }
}

// The retry waits double while runs keep failing; a run that succeeds ends them. In the JSON
// format the error lines carry the run's fields and the retry lines their wait.
TEST(SyncLoopTest, RetriesFailedRunsWithDoublingWaits) {
  const updater::RunResult folderDown{updater::Outcome::Retry, support::Error("folder \"Team\": connection refused"),
                                      {.folder = "Team"}};
  LoopFixture f({folderDown, folderDown, ok}, support::LogFormat::Json);
  f.options.startUp = loop::StartUp::Announced;
  f.options.retryAfter = 1s;
  ASSERT_TRUE(f.runUntilCalls(3));
  using Json = nlohmann::ordered_json;
  std::vector<Json> records;
  for (auto record : testlib::ParseLogRecords(f.log.Raw())) {
    ASSERT_TRUE(testlib::IsLogRecord(record)) << f.log.Raw();
    record.erase("time");
    records.push_back(record);
  }
  const Json error = {{"level", "error"}, {"msg", "folder \"Team\": connection refused"}, {"folder", "Team"}};
  EXPECT_EQ(records, (std::vector<Json>{{{"level", "info"}, {"msg", "Synchronising at start-up"}}, error,
                                        {{"level", "info"}, {"msg", "retrying in 1 s"}, {"retry_seconds", 1}}, error,
                                        {{"level", "info"}, {"msg", "retrying in 2 s"}, {"retry_seconds", 2}}}));
  support::Metrics& m = support::ProcessMetrics();
  EXPECT_EQ(m.retriesPending, 0u);
  EXPECT_EQ(m.runsFailed, 2u);
  EXPECT_EQ(m.runsSucceeded, 1u);
  EXPECT_TRUE(m.ready);
  EXPECT_GT(m.lastSuccessUnixSeconds, 0);
  EXPECT_EQ(m.lastRunUnixSeconds, m.lastSuccessUnixSeconds);
}

// A change during a retry wait runs at once and starts the schedule afresh; the housekeeping due
// during the wait makes the change, so it also shows that housekeeping runs on time.
TEST(SyncLoopTest, AChangeDuringARetryWaitRunsAtOnce) {
  LoopFixture f({down});
  f.options.startUp = loop::StartUp::Announced;
  f.options.retryAfter = 20s;
  std::optional<Clock::time_point> due;
  f.handler->actions[0] = [&] { due = Clock::now() + 100ms; };
  f.housekeepingDue = [&] { return due; };
  f.housekeeping = [&] {
    due.reset();
    f.publish("a");
  };
  ASSERT_TRUE(f.runUntilCalls(2));
  EXPECT_EQ(f.log.Messages(), (Lines{"Synchronising at start-up", "error: connection refused", "retrying in 20 s",
                                     "ConfigMap modified", "error: connection refused", "retrying in 20 s"}));
  EXPECT_EQ(support::ProcessMetrics().configMapChanges, 1u);
  EXPECT_EQ(support::ProcessMetrics().retriesPending, 1u);
}

// After a clean run the server is checked every period; a drift runs the handlers, and a check
// that fails is logged and tried again a period later. Only a clean run starts the checks.
TEST(SyncLoopTest, ChecksForDriftAfterACleanRun) {
  using Result = updater::DriftCheck::Result;
  LoopFixture f({ok, partial});
  f.options.startUp = loop::StartUp::Announced;
  f.options.resyncAfter = 1s;
  f.handler->checks = {{Result::Agreed},
                       {Result::Failed, 0, 0, support::Error("Get http://h/api/search: EOF")},
                       {Result::Drifted, 3, 1}};
  std::vector<Clock::time_point> runs;
  f.handler->actions[0] = [&] { runs.push_back(Clock::now()); };
  f.handler->actions[1] = [&] { runs.push_back(Clock::now()); };
  ASSERT_TRUE(f.runUntilCalls(2));
  EXPECT_EQ(f.log.Messages(), (Lines{"Synchronising at start-up", "error: Get http://h/api/search: EOF",
                                     "dashboards drifted: 3 missing, 1 not from the files; synchronising"}));
  EXPECT_EQ(f.handler->checkCalls, 3u);
  EXPECT_GE(runs[1] - runs[0], 3s);
  support::Metrics& m = support::ProcessMetrics();
  EXPECT_EQ(m.driftChecksAgreed, 1u);
  EXPECT_EQ(m.driftChecksFailed, 1u);
  EXPECT_EQ(m.driftChecksDrifted, 1u);
  EXPECT_EQ(m.runsPartial, 1u);
  // The second run was partial: no check follows it.
  Clock::time_point until = Clock::now() + 1500ms;
  f.housekeepingDue = [&]() -> std::optional<Clock::time_point> { return until; };
  f.housekeeping = [&] { until = Clock::time_point::max(); };
  ASSERT_TRUE(runLoop(f.loop(), [&] { return until == Clock::time_point::max(); }));
  EXPECT_EQ(f.handler->checkCalls, 3u);
}

TEST(SyncLoopTest, NoRetriesWhenNoneAreAskedFor) {
  struct Case {
    const char* description;
    std::chrono::seconds retryAfter;
    updater::RunResult result;
  } cases[] = {
      {"retries off", 0s, down},
      {"an error without a retry request", 1s, {updater::Outcome::Failed, support::Error("syntax error in pattern")}},
      {"refused files", 1s, {updater::Outcome::Partial, support::Error("not deleting anything: 1 imports failed")}},
  };
  for (auto& c : cases) {
    LoopFixture f({c.result, ok});
    f.options.startUp = loop::StartUp::Announced;
    f.options.retryAfter = c.retryAfter;
    // A retry would run before the change that the second run waits for.
    Clock::time_point until = Clock::now() + 1500ms;
    f.housekeepingDue = [&]() -> std::optional<Clock::time_point> { return until; };
    f.housekeeping = [&] {
      until = Clock::time_point::max();
      f.publish("a");
    };
    ASSERT_TRUE(f.runUntilCalls(2)) << c.description;
    EXPECT_EQ(f.log.Messages(), (Lines{"Synchronising at start-up", "error: " + c.result.error->Message(),
                                       "ConfigMap modified"}))
        << c.description;
    EXPECT_EQ(support::ProcessMetrics().retriesPending, 0u) << c.description;
  }
}

// The words of /proc/PID/syscall: the number of the system call the process is blocked in and
// its arguments, or "running".
std::vector<std::string> blockedIn(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::vector<std::string> words;
  for (std::string word; file >> word;) words.push_back(word);
  return words;
}

// Idle, with no retry pending and no connection kept, the service's main thread is blocked in a
// poll of one descriptor without a timeout: it makes no system call until something happens.
TEST(SyncLoopTest, AnIdleServiceWaitsWithoutATimeout) {
  testlib::TempDir dir;
  testlib::Process service(DASHSYNC_BINARY,
                           {"dashsync", "-watch-dir=" + dir.Path(), "-grafana-url=http://127.0.0.1:9"});
  ASSERT_TRUE(service.WaitForInotifyWatch(10s)) << service.Err();
  std::vector<std::string> call;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    call = blockedIn(service.Pid());
    if (call.size() >= 4 && (std::stol(call[0]) == SYS_poll || std::stol(call[0]) == SYS_ppoll)) break;
  }
  if (call.empty()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
  ASSERT_GE(call.size(), 4u);
  const long number = std::stol(call[0]);
  ASSERT_TRUE(number == SYS_poll || number == SYS_ppoll) << "blocked in system call " << call[0];
  EXPECT_EQ(call[2], "0x1") << "one descriptor";
  const unsigned long timeout = std::stoul(call[3], nullptr, 16);
  if (number == SYS_poll) {
    EXPECT_EQ(timeout & 0xffffffffu, 0xffffffffu) << "poll timeout " << call[3];
  } else {
    EXPECT_EQ(timeout, 0u) << "ppoll timeout " << call[3];
  }
  std::ifstream status("/proc/" + std::to_string(service.Pid()) + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("Threads:")) {
  }
  EXPECT_EQ(line, "Threads:\t1") << "the loop and the HTTP client run on the main thread alone";
}

}  // namespace

namespace {

// Discovery played from a script: each step changes what it reports once its time has come.
class ScriptedDiscovery final : public kubernetes::Discovery {
 public:
  struct Step {
    std::chrono::milliseconds at;
    std::function<void(ScriptedDiscovery&)> change;
  };
  explicit ScriptedDiscovery(std::vector<Step> steps) : steps(std::move(steps)) {}

  void AddPollFds(std::vector<pollfd>&) override {}
  std::optional<Clock::time_point> Due() override {
    if (next == steps.size()) return std::nullopt;
    return start + steps[next].at;
  }
  void Dispatch(std::span<const pollfd>) override {
    ++dispatches;
    while (next < steps.size() && Clock::now() >= start + steps[next].at) steps[next++].change(*this);
  }
  bool FirstListsEnded() const override { return listed; }
  std::vector<std::string> UnknownNamespaces() const override { return {}; }
  uint64_t Generation() const override { return generation; }
  std::vector<kubernetes::ConfigMapFile> Files() const override { return {}; }
  std::optional<support::Error> FatalError() const override { return fatal; }
  void RunsStarted() override { runsStarted = true; }

  bool listed = false;
  uint64_t generation = 0;
  std::optional<support::Error> fatal;
  bool runsStarted = false;
  size_t dispatches = 0;
  const Clock::time_point start = Clock::now();

 private:
  std::vector<Step> steps;
  size_t next = 0;
};

using namespace std::chrono_literals;

// The loop over scripted discovery, as main builds it, with shorter windows.
struct DiscoveryLoop {
  DiscoveryLoop(std::shared_ptr<ScriptedDiscovery> discovery, std::unique_ptr<updater::Updater> handler,
                loop::LoopOptions options = {.changeQuiet = 200ms})
      : source(std::move(discovery)), loop(source, handlers(std::move(handler)), withStartUp(std::move(options))) {}
  static std::vector<std::unique_ptr<updater::Updater>> handlers(std::unique_ptr<updater::Updater> handler) {
    std::vector<std::unique_ptr<updater::Updater>> all;
    all.push_back(std::move(handler));
    return all;
  }
  static loop::LoopOptions withStartUp(loop::LoopOptions options) {
    options.startUp = loop::StartUp::OnceReady;
    return options;
  }
  loop::DiscoverySource source;
  loop::SyncLoop loop;
};

void runDiscoveryLoop(DiscoveryLoop& watcher, std::chrono::milliseconds length) {
  const Clock::time_point end = Clock::now() + length;
  watcher.loop.Run([&] { return Clock::now() >= end; }, end);
}

TEST(SyncLoopTest, WithDiscoveryRunsFollowTheFiles) {
  testlib::ResetRunMetrics();
  testlib::LogCapture log;
  auto handler = std::make_unique<ScriptedHandler>(std::vector<updater::RunResult>{ok});
  ScriptedHandler* runs = handler.get();
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<ScriptedDiscovery::Step>{
      {50ms, [](auto& d) { d.listed = true; }},
      // Two changes close together: one run for both.
      {300ms, [](auto& d) { ++d.generation; }},
      {350ms, [](auto& d) { ++d.generation; }},
      // A step that changes nothing of the files.
      {1000ms, [](auto&) {}},
  });
  // A change that comes while the second run lasts: one run after it.
  runs->actions[1] = [&] { ++discovery->generation; };
  DiscoveryLoop watcher(discovery, std::move(handler));
  std::vector<size_t> runsSeen;
  runs->actions[0] = [&] {
    EXPECT_TRUE(discovery->runsStarted) << "the first run begins only after RunsStarted";
    EXPECT_GE(Clock::now(), discovery->start + 50ms);
  };
  runDiscoveryLoop(watcher, 1600ms);
  EXPECT_EQ(runs->calls, 3u);
  EXPECT_TRUE(support::ProcessMetrics().ready);
  // The loop sleeps between steps: it is woken for each step and each run, not in a busy loop.
  EXPECT_LT(discovery->dispatches, 30u);
  EXPECT_EQ(log.Messages(), Lines{});
}

TEST(SyncLoopTest, WithDiscoveryARunThatKnewNotEveryNamespaceLeavesReadinessAlone) {
  testlib::ResetRunMetrics();
  auto handler = std::make_unique<ScriptedHandler>(
      std::vector<updater::RunResult>{{updater::Outcome::Partial, std::nullopt, {}, true}, ok});
  ScriptedHandler* runs = handler.get();
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<ScriptedDiscovery::Step>{
      {0ms, [](auto& d) { d.listed = true; }},
      {200ms, [](auto& d) { ++d.generation; }},
  });
  DiscoveryLoop watcher(discovery, std::move(handler));
  runs->actions[0] = [&] { EXPECT_FALSE(support::ProcessMetrics().ready); };
  runDiscoveryLoop(watcher, 100ms);
  EXPECT_EQ(runs->calls, 1u);
  EXPECT_FALSE(support::ProcessMetrics().ready);
  runDiscoveryLoop(watcher, 600ms);
  EXPECT_EQ(runs->calls, 2u);
  EXPECT_TRUE(support::ProcessMetrics().ready);
}

TEST(SyncLoopDeathTest, WithDiscoveryAFatalErrorEndsTheProcess) {
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<ScriptedDiscovery::Step>{
      {10ms, [](auto& d) { d.fatal = support::Error("Get https://k/api: server answered 400 Bad Request: bad selector"); }},
  });
  DiscoveryLoop watcher(discovery, std::make_unique<ScriptedHandler>(std::vector<updater::RunResult>{ok}));
  EXPECT_EXIT(runDiscoveryLoop(watcher, 2000ms), ::testing::ExitedWithCode(1),
              "server answered 400 Bad Request: bad selector");
}

}  // namespace

namespace {

// Hands back what `run` gives, and notes when each run began; its drift checks agree.
class FunctionHandler : public updater::Updater {
 public:
  explicit FunctionHandler(std::function<updater::RunResult()> run) : run(std::move(run)) {}
  updater::RunResult OnModify() override {
    began.push_back(Clock::now());
    return run();
  }
  updater::DriftCheck CheckForDrift() override {
    ++checkCalls;
    return {};
  }
  std::vector<Clock::time_point> began;
  size_t checkCalls = 0;

 private:
  std::function<updater::RunResult()> run;
};

// Each change restarts the window; a stream of changes runs at the cap all the same.
TEST(SyncLoopTest, AChangeWindowRestartsAtEachChangeUpToItsCap) {
  struct Case {
    const char* description;
    std::chrono::milliseconds every;     // a change this often from 100 ms to 1500 ms
    std::chrono::milliseconds cap;
    std::chrono::milliseconds earliest;  // the first run for a change: not before
    std::chrono::milliseconds latest;    // and not after (slack for slow machines)
  } cases[] = {
      {"changes closer than the quiet time make one run after the last", 200ms, 5000ms, 1800ms, 2800ms},
      // Without the cap the run would wait for the quiet after the last change, at 1800 ms.
      {"a stream runs at the cap after its first change", 100ms, 1000ms, 1100ms, 1750ms},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedDiscovery::Step> steps = {{0ms, [](auto& d) { d.listed = true; }}};
    for (auto at = 100ms; at <= 1500ms; at += c.every) steps.push_back({at, [](auto& d) { ++d.generation; }});
    auto discovery = std::make_shared<ScriptedDiscovery>(std::move(steps));
    auto handler = std::make_unique<FunctionHandler>([] { return updater::RunResult{}; });
    FunctionHandler* runs = handler.get();
    DiscoveryLoop watcher(discovery, std::move(handler), {.changeQuiet = 300ms, .changeCap = c.cap});
    runDiscoveryLoop(watcher, c.latest + 100ms);
    ASSERT_GE(runs->began.size(), 2u) << c.description;
    EXPECT_GE(runs->began[1] - discovery->start, c.earliest) << c.description;
    EXPECT_LE(runs->began[1] - discovery->start, c.latest) << c.description;
  }
}

// A run that kept a dashboard for its prune delay is followed by one when the delay ends,
// without a change.
TEST(SyncLoopTest, RunsAgainWhenAPruneDelayEnds) {
  testlib::ResetRunMetrics();
  auto discovery = std::make_shared<ScriptedDiscovery>(
      std::vector<ScriptedDiscovery::Step>{{0ms, [](auto& d) { d.listed = true; }}});
  size_t call = 0;
  auto handler = std::make_unique<FunctionHandler>([&] {
    updater::RunResult result;
    if (call++ == 0) result.pruneDue = Clock::now() + 300ms;
    return result;
  });
  FunctionHandler* runs = handler.get();
  DiscoveryLoop watcher(discovery, std::move(handler));
  runDiscoveryLoop(watcher, 1000ms);
  ASSERT_EQ(runs->began.size(), 2u);
  EXPECT_GE(runs->began[1] - runs->began[0], 300ms);
  EXPECT_EQ(support::ProcessMetrics().runsSucceeded, 2u);
}

// Leadership played from a script: each step sets whether this process leads, and a step to
// leading opens a new term.
class ScriptedLeadership final : public loop::Leadership {
 public:
  struct Step {
    std::chrono::milliseconds at;
    bool leading;
    bool sameTerm = false;  // leading again in the term it had (a late renewal that still held)
  };
  ScriptedLeadership(bool leading, std::vector<Step> steps)
      : leading(leading), term(leading ? 1 : 0), steps(std::move(steps)) {}

  void AddPollFds(std::vector<pollfd>&) override {}
  std::optional<Clock::time_point> Due() override {
    if (next == steps.size()) return std::nullopt;
    return start + steps[next].at;
  }
  void Dispatch(std::span<const pollfd>) override {
    for (; next < steps.size() && Clock::now() >= start + steps[next].at; ++next) {
      if (steps[next].leading && !leading && !steps[next].sameTerm) ++term;
      leading = steps[next].leading;
    }
  }
  bool Leading() const override { return leading; }
  uint64_t Term() const override { return term; }

 private:
  bool leading;
  uint64_t term;
  std::vector<Step> steps;
  size_t next = 0;
  const Clock::time_point start = Clock::now();
};

// Runs happen only while leading; a follower is ready once its source is, and each new term makes
// one full run, which also takes the changes seen while another process led.
TEST(SyncLoopTest, RunsOnlyWhileLeading) {
  struct Case {
    const char* description;
    bool listed;       // every namespace is listed at 50 ms
    bool leading;      // at the start
    std::vector<ScriptedLeadership::Step> leadership;
    size_t wantRuns;
    bool wantReady;
  } cases[] = {
      {"a follower runs nothing and is ready", true, false, {}, 0, true},
      {"a follower whose source is not ready is not ready", false, false, {}, 0, false},
      {"a leader from the start runs for each change", true, true, {}, 3, true},
      {"each term runs once, changes meanwhile wait for it", true, false,
       {{100ms, true}, {700ms, false}, {1100ms, true}}, 3, true},
      {"leading again in the same term runs in full: what came meanwhile is not lost", true, true,
       {{700ms, false}, {1100ms, true, true}}, 3, true},
  };
  for (const auto& c : cases) {
    testlib::ResetRunMetrics();
    std::vector<ScriptedDiscovery::Step> steps = {{300ms, [](auto& d) { ++d.generation; }},
                                                  {800ms, [](auto& d) { ++d.generation; }}};
    if (c.listed) steps.push_back({50ms, [](auto& d) { d.listed = true; }});
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    auto discovery = std::make_shared<ScriptedDiscovery>(std::move(steps));
    auto handler = std::make_unique<FunctionHandler>([] { return updater::RunResult{}; });
    FunctionHandler* runs = handler.get();
    DiscoveryLoop watcher(
        discovery, std::move(handler),
        {.changeQuiet = 100ms, .leadership = std::make_shared<ScriptedLeadership>(c.leading, c.leadership)});
    runDiscoveryLoop(watcher, 1400ms);
    // With leadership from 100 ms to 700 ms: the term's run, and one for the change at 300 ms;
    // the change at 800 ms waits for the second term's run.
    EXPECT_EQ(runs->began.size(), c.wantRuns) << c.description;
    EXPECT_EQ(support::ProcessMetrics().ready.load(), c.wantReady) << c.description;
    // Once its source is ready a follower is past its start-up too: an answer that would have
    // ended a start-up (a 400 of the API) no longer ends it.
    EXPECT_EQ(discovery->runsStarted, c.listed) << c.description;
  }
}

// What a term scheduled (a retry, a drift check, a prune run) is dropped when it ends, and so are
// its gauges.
TEST(SyncLoopTest, ATermThatEndsDropsItsSchedule) {
  struct Case {
    const char* description;
    std::function<updater::RunResult()> run;
  } cases[] = {
      {"a retry", [] { return down; }},
      {"a drift check", [] { return ok; }},
      {"a prune run",
       [] {
         support::ProcessMetrics().dashboardsPendingPrune = 1;
         return updater::RunResult{.pruneDue = Clock::now() + 1s};
       }},
  };
  for (const auto& c : cases) {
    testlib::ResetRunMetrics();
    testlib::LogCapture log;
    auto discovery = std::make_shared<ScriptedDiscovery>(
        std::vector<ScriptedDiscovery::Step>{{0ms, [](auto& d) { d.listed = true; }}});
    auto handler = std::make_unique<FunctionHandler>(c.run);
    FunctionHandler* runs = handler.get();
    DiscoveryLoop watcher(discovery, std::move(handler),
                          {.retryAfter = 1s,
                           .resyncAfter = 1s,
                           .leadership = std::make_shared<ScriptedLeadership>(
                               true, std::vector<ScriptedLeadership::Step>{{200ms, false}})});
    runDiscoveryLoop(watcher, 1500ms);
    EXPECT_EQ(runs->began.size(), 1u) << c.description;
    EXPECT_EQ(runs->checkCalls, 0u) << c.description;
    EXPECT_EQ(support::ProcessMetrics().retriesPending, 0u) << c.description;
    // A follower keeps nothing for a delay: it deletes nothing at all.
    EXPECT_EQ(support::ProcessMetrics().dashboardsPendingPrune, 0u) << c.description;
  }
}

// A server of one dashboard that no file holds; it notes the deletes.
class OneStaleDashboard final : public grafana::DashboardsInterface {
 public:
  support::Expected<void> LoadToken() override { return {}; }
  support::Expected<grafana::ImportAnswer> Create(support::Reader&) override { return support::Fail("no import"); }
  support::Expected<grafana::ImportAnswer> Create(std::string_view) override { return support::Fail("no import"); }
  support::Expected<grafana::DatasourceList> Datasources() override { return grafana::DatasourceList{}; }
  support::Expected<grafana::Folder> FindOrCreateFolder(const std::vector<std::string>&) override {
    return grafana::Folder{};
  }
  support::Expected<grafana::StoredDashboard> GetDashboard(const std::string&) override {
    return grafana::StoredDashboard{grafana::Refusal{404, "not found"}};
  }
  support::Expected<std::optional<grafana::Refusal>> Delete(const grafana::GrafanaDashboard& hit) override {
    deleted->push_back(hit.Slug());
    return std::nullopt;
  }
  support::Expected<std::vector<grafana::GrafanaDashboard>> Search() override {
    return std::vector<grafana::GrafanaDashboard>{{1, "x", "db/x", "", "dash-db"}};
  }
  std::vector<std::string>* deleted = nullptr;
};

class NoFiles final : public updater::FileSource {
 public:
  std::expected<std::vector<updater::SourceFile>, Failure> List() override { return std::vector<updater::SourceFile>{}; }
};

// A dashboard kept for its prune delay in one term starts its delay afresh in the next: while
// another process led, a file may have held it again, and the time noted before says nothing.
TEST(SyncLoopTest, ANewTermStartsEachPruneDelayAfresh) {
  testlib::ResetRunMetrics();
  testlib::LogCapture log;
  auto discovery = std::make_shared<ScriptedDiscovery>(
      std::vector<ScriptedDiscovery::Step>{{0ms, [](auto& d) { d.listed = true; }}});
  auto leadership = std::make_shared<ScriptedLeadership>(
      true, std::vector<ScriptedLeadership::Step>{{100ms, false}, {300ms, true}});
  std::vector<std::string> deleted;
  auto server = std::make_unique<OneStaleDashboard>();
  server->deleted = &deleted;
  // The second term comes a minute after the first on the delay's clock.
  auto handler = std::make_unique<updater::GrafanaDashboardUpdater>(
      std::move(server), std::make_unique<NoFiles>(),
      updater::UpdaterOptions{.order = support::SyncOrder::ImportFirst,
                              .pruneDelay = 30s,
                              .now = [&] { return Clock::now() + 1min * (leadership->Term() - 1); }});
  DiscoveryLoop watcher(discovery, std::move(handler), {.leadership = leadership});
  runDiscoveryLoop(watcher, 500ms);
  EXPECT_TRUE(deleted.empty());
  const Lines messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Keeping dashboard: x (no file holds it; deleted after 30 s)"),
            2);
}

// With a directory, a new term runs as DASHSYNC_SYNC_AT_START would.
TEST(SyncLoopTest, WithADirectoryANewTermRuns) {
  LoopFixture f({ok});
  f.options.leadership = std::make_shared<ScriptedLeadership>(true, std::vector<ScriptedLeadership::Step>{});
  ASSERT_TRUE(f.runUntilCalls(1));
  EXPECT_TRUE(support::ProcessMetrics().ready);
}

}  // namespace
