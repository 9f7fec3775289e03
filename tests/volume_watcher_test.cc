#include "volume_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/logger.h"
#include "support/metrics.h"
#include "testlib/kubelet_volume.h"
#include "testlib/log_capture.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ChangeEvent;
using support::NotifierItem;
using support::OpCreate;
using Clock = volumeWatcher::Clock;
using Lines = std::vector<std::string>;

namespace {

void touch(const fs::path& p) { std::ofstream(p, std::ios::app).flush(); }

// Records its calls by name and gives back a fixed result.
class RecordingHandler : public updater::Updater {
 public:
  RecordingHandler(std::string name, Lines* calls, std::optional<std::string> error)
      : name_(std::move(name)), calls_(calls), error_(std::move(error)) {}
  updater::RunResult OnModify() override {
    calls_->push_back(name_);
    if (error_) return {updater::Outcome::Failed, support::Error(*error_)};
    return {};
  }

 private:
  std::string name_;
  Lines* calls_;
  std::optional<std::string> error_;
};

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

// Runs the watch loop on this thread until `done` gives true or 30 s have passed, which only a
// fault takes; the bound wakes the loop through its housekeeping hook, alongside the watcher's
// own. False when the bound ended the loop.
bool runLoop(volumeWatcher& watcher, support::InotifyNotifier& notifier, const std::function<bool()>& done) {
  const Clock::time_point bound = Clock::now() + 30s;
  auto ownDue = std::move(watcher.housekeepingDue);
  auto own = std::move(watcher.housekeeping);
  watcher.housekeepingDue = [&]() -> std::optional<Clock::time_point> {
    auto due = ownDue ? ownDue() : std::nullopt;
    return due && *due < bound ? *due : bound;
  };
  watcher.housekeeping = [&] {
    if (auto due = ownDue ? ownDue() : std::nullopt; due && Clock::now() >= *due) own();
  };
  bool timedOut = false;
  watcher.watchLoop(notifier, [&] { return done() || (timedOut = Clock::now() >= bound); });
  return !timedOut;
}

// Clears what the loop sets in the process-wide metrics, so that a test sees its own values.
void resetMetrics() {
  support::Metrics& m = support::ProcessMetrics();
  m.runsSucceeded = 0;
  m.runsFailed = 0;
  m.runsPartial = 0;
  m.driftChecksAgreed = 0;
  m.driftChecksDrifted = 0;
  m.driftChecksFailed = 0;
  m.lastRunDurationMicros = 0;
  m.lastRunUnixSeconds = 0;
  m.lastSuccessUnixSeconds = 0;
  m.configMapChanges = 0;
  m.queueOverflows = 0;
  m.retriesPending = 0;
  m.ready = false;
}

TEST(VolumeWatcherTest, HandlesItems) {
  const std::vector<std::optional<std::string>> bothSucceed = {std::nullopt, std::nullopt};
  const Lines both = {"h0", "h1"};
  struct Case {
    const char* description;
    NotifierItem item;
    std::vector<std::optional<std::string>> handlerErrors;  // one handler per entry
    Lines wantLog;
    Lines wantCalls;
  } cases[] = {
      {"create of ..data runs the handlers in order", ChangeEvent{"/srv/dash/..data", OpCreate}, bothSucceed,
       {"ConfigMap modified"}, both},
      {"other bits beside create", ChangeEvent{"/srv/dash/..data", OpCreate | support::OpWrite | support::OpRename},
       bothSucceed, {"ConfigMap modified"}, both},
      {"..data alone", ChangeEvent{"..data", OpCreate}, bothSucceed, {"ConfigMap modified"}, both},
      {"no create bit", ChangeEvent{"/srv/dash/..data", support::OpRename | support::OpRemove}, bothSucceed, {}, {}},
      {"name beginning with ..data", ChangeEvent{"/srv/dash/..data_tmp", OpCreate}, bothSucceed, {}, {}},
      {"name ending in ..data", ChangeEvent{"/srv/dash/x..data", OpCreate}, bothSucceed, {}, {}},
      {"..data as a directory element", ChangeEvent{"/srv/..data/x", OpCreate}, bothSucceed, {}, {}},
      {"empty handler list", ChangeEvent{"/srv/dash/..data", OpCreate}, {}, {"ConfigMap modified"}, {}},
      {"a failing handler does not stop the next", ChangeEvent{"/srv/dash/..data", OpCreate},
       {"permission denied", std::nullopt}, {"ConfigMap modified", "error: permission denied"}, both},
      {"every failure is logged", ChangeEvent{"/srv/dash/..data", OpCreate}, {"a", "b"},
       {"ConfigMap modified", "error: a", "error: b"}, both},
      {"queue overflow resyncs", support::QueueOverflow{}, {std::nullopt, "boom"},
       {"inotify event queue overflowed; resyncing", "error: boom"}, both},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log;
    Lines calls;
    volumeWatcher watcher;
    watcher.watchDir = "/srv/dash";
    for (size_t i = 0; i < c.handlerErrors.size(); ++i) {
      watcher.handlers.push_back(std::make_unique<RecordingHandler>("h" + std::to_string(i), &calls, c.handlerErrors[i]));
    }
    watcher.handleItem(c.item);
    EXPECT_EQ(log.Messages(), c.wantLog) << c.description;
    EXPECT_EQ(calls, c.wantCalls) << c.description;
  }
}

// Watches dir + suffix after `setup`, makes `change`, then hands the notifier's items to the
// watcher up to the create event of a sentinel file, so every earlier change has been seen. Gives
// the number of handler runs; each must have logged "ConfigMap modified".
int runsFor(const std::string& suffix, void (*setup)(const fs::path&), void (*change)(const fs::path&)) {
  testlib::TempDir dir;
  setup(dir.Path());
  support::InotifyNotifier notifier = watching(dir.Path() + suffix);
  testlib::LogCapture log;
  Lines calls;
  volumeWatcher watcher;
  watcher.watchDir = dir.Path() + suffix;
  watcher.handlers.push_back(std::make_unique<RecordingHandler>("h", &calls, std::nullopt));
  change(dir.Path());
  touch(dir.Sub("sentinel"));
  for (bool seen = false; !seen;) {
    struct pollfd readable = {notifier.Fd(), POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) throw std::runtime_error("the sentinel never arrived");
    auto items = notifier.ReadItems();
    if (!items) throw std::runtime_error(items.error().Message());
    for (const NotifierItem& item : *items) {
      if (item == NotifierItem(ChangeEvent{dir.Sub("sentinel"), OpCreate})) seen = true;
      watcher.handleItem(item);
    }
  }
  EXPECT_EQ(log.Messages(), Lines(calls.size(), "ConfigMap modified"));
  return static_cast<int>(calls.size());
}

TEST(VolumeWatcherTest, RunsOnlyWhenDataIsCreated) {
  auto none = [](const fs::path&) {};
  auto dataFile = [](const fs::path& d) { touch(d / "..data"); };
  auto fileX = [](const fs::path& d) { touch(d / "x"); };
  auto filesXAndData = [](const fs::path& d) { touch(d / "x");
    touch(d / "..data"); };
  struct Case {
    const char* description;
    std::string suffix;  // appended to the watched directory
    void (*setup)(const fs::path&);
    void (*change)(const fs::path&);
    int runs;
  } cases[] = {
      {"create file", "", none, dataFile, 1},
      {"make directory", "", none, [](const fs::path& d) { fs::create_directory(d / "..data"); }, 1},
      {"symbolic link", "", none, [](const fs::path& d) { fs::create_symlink("..2017", d / "..data"); }, 1},
      {"rename onto it", "", fileX, [](const fs::path& d) { fs::rename(d / "x", d / "..data"); }, 1},
      {"rename onto an existing one", "", filesXAndData, [](const fs::path& d) { fs::rename(d / "x", d / "..data"); },
       1},
      {"moved in from elsewhere", "", [](const fs::path& d) {
         fs::create_directory(d / "sub");
         touch(d / "sub/x");
       },
       [](const fs::path& d) { fs::rename(d / "sub/x", d / "..data"); }, 1},
      {"write", "", dataFile, [](const fs::path& d) { std::ofstream(d / "..data") << "x"; }, 0},
      {"chmod", "", dataFile, [](const fs::path& d) { fs::permissions(d / "..data", fs::perms::owner_read); }, 0},
      {"remove", "", dataFile, [](const fs::path& d) { fs::remove(d / "..data"); }, 0},
      {"rename away", "", dataFile, [](const fs::path& d) { fs::rename(d / "..data", d / "x"); }, 0},
      {"name beginning with ..data", "", none, [](const fs::path& d) { touch(d / "..data_tmp"); }, 0},
      {"name ending in ..data", "", none, [](const fs::path& d) { touch(d / "x..data"); }, 0},
      {"in a subdirectory", "", [](const fs::path& d) { fs::create_directory(d / "sub"); },
       [](const fs::path& d) { touch(d / "sub/..data"); }, 0},
      {"gone before it is read", "", none,
       [](const fs::path& d) {
         touch(d / "..data");
         fs::remove(d / "..data");
       }, 0},
      {"trailing slash", "/", none, dataFile, 1},
      {"dot elements", "/./.", none, dataFile, 1},
      {"first kubelet publication", "", none,
       [](const fs::path& d) { testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{}"}}); }, 1},
      {"kubelet update", "", [](const fs::path& d) { testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{}"}}); },
       [](const fs::path& d) {
         testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{\"a\":1}"}, {"b-dashboard.json", "{}"}});
       },
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(runsFor(c.suffix, c.setup, c.change), c.runs) << c.description;
}

// A watched directory with the entries "a", "b" and "c" to rename onto "..data", one loop-ready
// watcher over it whose one handler follows a script, and the log in `format`.
struct LoopFixture {
  explicit LoopFixture(std::vector<updater::RunResult> results, support::LogFormat format = support::LogFormat::Text)
      : notifier(watching(dir.Path())), log(format) {
    for (const char* name : {"a", "b", "c"}) touch(dir.Sub(name));
    auto scripted = std::make_unique<ScriptedHandler>(std::move(results));
    handler = scripted.get();
    watcher.watchDir = dir.Path();
    watcher.handlers.push_back(std::move(scripted));
    resetMetrics();
  }
  void publish(const char* name) { fs::rename(dir.Sub(name), dir.Sub("..data")); }
  bool runUntilCalls(size_t calls) {
    return runLoop(watcher, notifier, [&] { return handler->calls >= calls; });
  }

  testlib::TempDir dir;
  support::InotifyNotifier notifier;
  volumeWatcher watcher;
  ScriptedHandler* handler;
  testlib::LogCapture log;
};

// Changes wait in the kernel's queue while a run lasts; each gives one full run afterwards, also
// when one read brings several.
TEST(VolumeWatcherTest, EachChangeGivesOneRunAfterTheRunBefore) {
  LoopFixture f({ok});
  f.publish("a");
  f.publish("b");
  f.handler->actions[0] = [&] { f.publish("c"); };
  ASSERT_TRUE(f.runUntilCalls(3));
  EXPECT_EQ(f.log.Messages(), Lines(3, "ConfigMap modified"));
}

TEST(VolumeWatcherTest, SyncsAtStartUpWithoutLosingChanges) {
  LoopFixture f({ok});
  f.watcher.syncAtStart = true;
  f.publish("a");  // after the watch, before the loop
  f.handler->actions[0] = [&] { f.publish("b"); };
  ASSERT_TRUE(f.runUntilCalls(3));
  EXPECT_EQ(f.log.Messages(), (Lines{"Synchronising at start-up", "ConfigMap modified", "ConfigMap modified"}));
}

TEST(VolumeWatcherTest, ReadyOnceARunSucceeded) {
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
    f.watcher.syncAtStart = c.syncAtStart;
    std::vector<bool> ready;
    const size_t runs = c.results.size();
    for (size_t call = 0; call < runs; ++call) {
      f.handler->actions[call] = [&, call] {
        ready.push_back(support::ProcessMetrics().ready);
        if (call + 1 < runs) f.publish("a");  // the next run
      };
    }
    ASSERT_TRUE(runLoop(f.watcher, f.notifier, [&] { return f.handler->calls >= runs; })) << c.description;
    ready.push_back(support::ProcessMetrics().ready);
    EXPECT_EQ(ready, c.wantReady) << c.description;
  }
}

// The retry waits double while runs keep failing; a run that succeeds ends them. In the JSON
// format the error lines carry the run's fields and the retry lines their wait.
TEST(VolumeWatcherTest, RetriesFailedRunsWithDoublingWaits) {
  const updater::RunResult folderDown{updater::Outcome::Retry, support::Error("folder \"Team\": connection refused"),
                                      {.folder = "Team"}};
  LoopFixture f({folderDown, folderDown, ok}, support::LogFormat::Json);
  f.watcher.syncAtStart = true;
  f.watcher.retryAfter = 1s;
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
TEST(VolumeWatcherTest, AChangeDuringARetryWaitRunsAtOnce) {
  LoopFixture f({down});
  f.watcher.syncAtStart = true;
  f.watcher.retryAfter = 20s;
  std::optional<Clock::time_point> due;
  f.handler->actions[0] = [&] { due = Clock::now() + 100ms; };
  f.watcher.housekeepingDue = [&] { return due; };
  f.watcher.housekeeping = [&] {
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
TEST(VolumeWatcherTest, ChecksForDriftAfterACleanRun) {
  using Result = updater::DriftCheck::Result;
  LoopFixture f({ok, partial});
  f.watcher.syncAtStart = true;
  f.watcher.resyncAfter = 1s;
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
  f.watcher.syncAtStart = false;
  Clock::time_point until = Clock::now() + 1500ms;
  f.watcher.housekeepingDue = [&]() -> std::optional<Clock::time_point> { return until; };
  f.watcher.housekeeping = [&] { until = Clock::time_point::max(); };
  ASSERT_TRUE(runLoop(f.watcher, f.notifier, [&] { return until == Clock::time_point::max(); }));
  EXPECT_EQ(f.handler->checkCalls, 3u);
}

TEST(VolumeWatcherTest, NoRetriesWhenNoneAreAskedFor) {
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
    f.watcher.syncAtStart = true;
    f.watcher.retryAfter = c.retryAfter;
    // A retry would run before the change that the second run waits for.
    Clock::time_point until = Clock::now() + 1500ms;
    f.watcher.housekeepingDue = [&]() -> std::optional<Clock::time_point> { return until; };
    f.watcher.housekeeping = [&] {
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

// A descriptor whose reads keep failing, or a wait that keeps failing, gives one error line per
// second at most; the pause is the loop's own timeout, so other deadlines are kept meanwhile.
TEST(VolumeWatcherTest, PausesAfterAFailedRead) {
  struct Case {
    const char* description;
    std::function<support::UniqueFd(const testlib::TempDir&)> open;
    bool noDescriptorsAllowed;  // a poll of one descriptor then fails
    std::string wantError;
  } cases[] = {
      {"a read that gives nothing",
       [](const testlib::TempDir&) {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
         ::close(ends[1]);
         return support::UniqueFd(ends[0]);
       },
       false, "error: EOF"},
      {"a read that fails",
       [](const testlib::TempDir& dir) {
         return support::UniqueFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       },
       false, "error: is a directory"},
      {"a wait that fails", [](const testlib::TempDir&) { return support::UniqueFd(::inotify_init1(IN_CLOEXEC)); },
       true, "error: invalid argument"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::TempDir dir;
    support::InotifyNotifier failing(c.open(dir));
    volumeWatcher watcher;
    watcher.watchDir = dir.Path();
    testlib::LogCapture log;
    std::vector<Clock::time_point> errors;  // when each error line was seen
    std::optional<Clock::time_point> due;
    std::optional<Clock::time_point> housekept;
    watcher.housekeepingDue = [&] { return due; };
    watcher.housekeeping = [&] {
      housekept = Clock::now();
      due.reset();
    };
    struct rlimit fds {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
    struct rlimit none = {0, fds.rlim_max};
    if (c.noDescriptorsAllowed) {
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    bool ended = runLoop(watcher, failing, [&] {
      while (errors.size() < log.Messages().size()) errors.push_back(Clock::now());
      if (errors.size() == 1 && !housekept) due = errors[0] + 200ms;
      return errors.size() >= 3;
    });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(log.Messages(), Lines(3, c.wantError));
    for (size_t i = 1; i < errors.size(); ++i) EXPECT_GE(errors[i] - errors[i - 1], 900ms) << "error " << i;
    ASSERT_TRUE(housekept.has_value());
    EXPECT_LT(*housekept, errors[1]);
  }
}

TEST(VolumeWatcherTest, RecordsRunsInTheMetrics) {
  testlib::LogCapture log;
  resetMetrics();
  Lines calls;
  volumeWatcher watcher;
  watcher.handlers.push_back(std::make_unique<RecordingHandler>("h", &calls, std::nullopt));
  watcher.handleItem(ChangeEvent{"/srv/dash/..data", OpCreate});
  watcher.handleItem(ChangeEvent{"/srv/dash/x", OpCreate});
  watcher.handleItem(support::QueueOverflow{});
  support::Metrics& m = support::ProcessMetrics();
  EXPECT_EQ(m.configMapChanges, 1u);
  EXPECT_EQ(m.queueOverflows, 1u);
  EXPECT_EQ(m.runsSucceeded, 2u);
  EXPECT_EQ(m.runsFailed, 0u);
  EXPECT_GE(m.lastRunDurationMicros, 0);
  EXPECT_GT(m.lastRunUnixSeconds, 0);
}

// Signals its first run.
class SignallingHandler : public updater::Updater {
 public:
  updater::RunResult OnModify() override {
    std::lock_guard lock(mu);
    called = true;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
};

// Watches a fresh directory through Run. A helper thread creates "..data" until the handler has
// run (so the watch is in place), then deletes the directory; exits with 0 if Run outlives that.
void runUntilDirectoryIsDeleted() {
  char tmpl[] = "/tmp/dashsync-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) ::_exit(2);
  const std::string dir = tmpl;
  auto* watcher = new volumeWatcher;
  watcher->watchDir = dir;
  auto handler = std::make_unique<SignallingHandler>();
  SignallingHandler& signal = *handler;
  watcher->handlers.push_back(std::move(handler));
  std::thread([dir, &signal] {
    for (;;) {
      fs::create_symlink("..x", dir + "/..data");
      std::unique_lock lock(signal.mu);
      if (signal.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return signal.called; })) break;
      lock.unlock();
      fs::remove(dir + "/..data");
    }
    fs::remove_all(dir);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(0);
  }).detach();
  watcher->Run();
}

TEST(VolumeWatcherDeathTest, ExitsWhenTheWatchEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUntilDirectoryIsDeleted(), ::testing::ExitedWithCode(1),
              "Starting\\.\\.\\.\n.*ConfigMap modified\n.*"
              "[0-9] watch on /tmp/dashsync-test-[^ /]+ ended: the directory was deleted or unmounted\n$");
}

TEST(VolumeWatcherDeathTest, ANotifierThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testlib::TempDir dir;
  volumeWatcher watcher;
  watcher.watchDir = dir.Path();
  auto runWithoutDescriptors = [&] {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    watcher.Run();
  };
  EXPECT_EXIT(runWithoutDescriptors(), ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} too many open files\n$");
}

TEST(VolumeWatcherDeathTest, MissingDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = testlib::TempDir().Sub("missing");  // its parent is gone too
  volumeWatcher watcher;
  watcher.watchDir = missing;
  EXPECT_EXIT(watcher.Run(), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Starting\\.\\.\\.\n[0-9/]{10} [0-9:]{8} no such file or directory\n$");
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
TEST(VolumeWatcherTest, AnIdleServiceWaitsWithoutATimeout) {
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

volumeWatcher discovering(std::shared_ptr<ScriptedDiscovery> discovery, std::unique_ptr<updater::Updater> handler) {
  volumeWatcher watcher;
  watcher.discovery = std::move(discovery);
  watcher.changeDelay = 200ms;
  watcher.handlers.push_back(std::move(handler));
  return watcher;
}

bool runDiscoveryLoop(volumeWatcher& watcher, std::chrono::milliseconds length) {
  const Clock::time_point end = Clock::now() + length;
  watcher.housekeepingDue = [&]() -> std::optional<Clock::time_point> { return end; };
  watcher.housekeeping = [] {};
  watcher.watchLoop(nullptr, [&] { return Clock::now() >= end; });
  return true;
}

TEST(VolumeWatcherTest, WithDiscoveryRunsFollowTheFiles) {
  resetMetrics();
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
  volumeWatcher watcher = discovering(discovery, std::move(handler));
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

TEST(VolumeWatcherTest, WithDiscoveryARunThatKnewNotEveryNamespaceLeavesReadinessAlone) {
  resetMetrics();
  auto handler = std::make_unique<ScriptedHandler>(
      std::vector<updater::RunResult>{{updater::Outcome::Partial, std::nullopt, {}, true}, ok});
  ScriptedHandler* runs = handler.get();
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<ScriptedDiscovery::Step>{
      {0ms, [](auto& d) { d.listed = true; }},
      {200ms, [](auto& d) { ++d.generation; }},
  });
  volumeWatcher watcher = discovering(discovery, std::move(handler));
  runs->actions[0] = [&] { EXPECT_FALSE(support::ProcessMetrics().ready); };
  runDiscoveryLoop(watcher, 100ms);
  EXPECT_EQ(runs->calls, 1u);
  EXPECT_FALSE(support::ProcessMetrics().ready);
  runDiscoveryLoop(watcher, 600ms);
  EXPECT_EQ(runs->calls, 2u);
  EXPECT_TRUE(support::ProcessMetrics().ready);
}

TEST(VolumeWatcherTest, WithDiscoveryAFatalErrorEndsTheProcess) {
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<ScriptedDiscovery::Step>{
      {10ms, [](auto& d) { d.fatal = support::Error("Get https://k/api: server answered 400 Bad Request: bad selector"); }},
  });
  volumeWatcher watcher = discovering(discovery, std::make_unique<ScriptedHandler>(std::vector<updater::RunResult>{ok}));
  EXPECT_EXIT(runDiscoveryLoop(watcher, 2000ms), ::testing::ExitedWithCode(1), "");
}

}  // namespace
