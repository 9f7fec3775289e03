/*
 * Checks that creating an entry named "..data" in a watched directory leads to one run of the
 * handlers, and that failures on the way are logged, paced or fatal. Some tests hand items to a
 * watcher without a real descriptor: handleItem notes the change, and the loop or TakeChanged then
 * picks it up. Others feed it events from a real inotify watch, or let SyncLoop::Run work on a
 * descriptor that keeps failing. The death tests run in a child process and judge its exit code
 * and stderr. Run metrics and the descriptor limit belong to the whole process, so tests that
 * touch them in the parent reset or restore them.
 */
#include "volume_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "loop/sync_loop.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "testlib/kubelet_volume.h"
#include "testlib/log_capture.h"
#include "testlib/run_metrics.h"
#include "testlib/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ChangeEvent;
using support::NotifierItem;
using support::OpCreate;
using Clock = loop::Clock;
using Lines = std::vector<std::string>;

namespace {

// Append mode creates a missing file but leaves the content of an existing one alone. A failed
// open goes unreported.
void touch(const fs::path& p) { std::ofstream(p, std::ios::app).flush(); }

// Records its calls by name and gives back a fixed result.
class RecordingHandler : public updater::Updater {
 public:
  // The list behind `calls` is borrowed and shared by the handlers of a case, so it must outlive
  // them; its order is the order of the calls.
  RecordingHandler(std::string name, Lines* calls, std::optional<std::string> error)
      : name_(std::move(name)), calls_(calls), error_(std::move(error)) {}
  updater::RunResult OnModify() override {
    // Recorded before the error is looked at, so a failing handler still shows up in the list.
    calls_->push_back(name_);
    if (error_) return {updater::Outcome::Failed, support::Error(*error_)};
    return {};
  }

 private:
  std::string name_;
  Lines* calls_;
  std::optional<std::string> error_;
};

// Throws on failure because gtest's ASSERT macros can't be used in a function that returns a
// value. The notifier is moved out, so the caller owns the descriptor and its watch.
support::InotifyNotifier watching(const std::string& dir) {
  auto started = support::InotifyNotifier::Start();
  if (!started) throw std::runtime_error(started.error().Message());
  if (auto added = started->AddWatch(dir); !added) throw std::runtime_error(added.error().Message());
  return std::move(*started);
}

// A watcher whose items the tests hand in themselves.
volumeWatcher unwatched() { return volumeWatcher(support::InotifyNotifier(support::UniqueFd())); }

// Handles `item` and lets the loop act on it, as after a wait.
void handleAndStep(volumeWatcher& watcher, loop::SyncLoop& loop, const NotifierItem& item) {
  // The handlers belong to the loop, not to the watcher, so handling an item can only note a
  // change; without the Step after it no handler would run.
  watcher.handleItem(item);
  loop.Step();
}

TEST(VolumeWatcherTest, HandlesItems) {
  const std::vector<std::optional<std::string>> bothSucceed = {std::nullopt, std::nullopt};
  const Lines both = {"h0", "h1"};
  struct Case {
    const char* description;
    NotifierItem item;
    std::vector<std::optional<std::string>> handlerErrors;  // one handler per entry
    // Compared as a whole and in order, so an empty list demands that nothing is logged.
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
    // A new watcher for each case, so that a change noted in one can't cause a run in the next.
    volumeWatcher watcher = unwatched();
    std::vector<std::unique_ptr<updater::Updater>> handlers;
    // Handlers are named by position: {"permission denied", std::nullopt} makes h0 fail and h1
    // succeed, and finding both names in `calls` shows that h1 ran after the failure.
    for (size_t i = 0; i < c.handlerErrors.size(); ++i) {
      handlers.push_back(std::make_unique<RecordingHandler>("h" + std::to_string(i), &calls, c.handlerErrors[i]));
    }
    loop::SyncLoop loop(watcher, std::move(handlers), {});
    handleAndStep(watcher, loop, c.item);
    EXPECT_EQ(log.Messages(), c.wantLog) << c.description;
    EXPECT_EQ(calls, c.wantCalls) << c.description;
  }
}

// Watches dir + suffix after `setup`, makes `change`, then hands the notifier's items to the
// watcher up to the create event of a sentinel file, so every earlier change has been seen. Gives
// the number of changes, each a run of its own; each must have logged "ConfigMap modified".
int runsFor(const std::string& suffix, void (*setup)(const fs::path&), void (*change)(const fs::path&)) {
  testlib::TempDir dir;
  // Runs before the watch exists, so files made here cause no events; that is how the "write" case
  // can start with a "..data" and still want 0 runs.
  setup(dir.Path());
  support::InotifyNotifier notifier = watching(dir.Path() + suffix);
  testlib::LogCapture log;
  volumeWatcher watcher = unwatched();
  int runs = 0;
  change(dir.Path());
  touch(dir.Sub("sentinel"));
  for (bool seen = false; !seen;) {
    struct pollfd readable = {notifier.Fd(), POLLIN, 0};
    // poll gives 0 after ten seconds without an event and -1 on failure; both end the test here
    // instead of letting it hang.
    if (::poll(&readable, 1, 10000) != 1) throw std::runtime_error("the sentinel never arrived");
    auto items = notifier.ReadItems();
    if (!items) throw std::runtime_error(items.error().Message());
    for (const NotifierItem& item : *items) {
      // The path is compared without the suffix, so the "/" and "/./." cases also need the
      // notifier to report cleaned paths; otherwise the sentinel would never match and the wait
      // would time out.
      if (item == NotifierItem(ChangeEvent{dir.Sub("sentinel"), OpCreate})) seen = true;
      watcher.handleItem(item);
      // Asked after each item, so two changes in one batch count as two. For "..data" and then the
      // sentinel the answers must be true and false, giving 1; a flag that stayed set would give
      // 2.
      runs += watcher.TakeChanged();
    }
  }
  // One copy of the line per run, so 0 runs demand an empty log.
  EXPECT_EQ(log.Messages(), Lines(runs, "ConfigMap modified"));
  return runs;
}

TEST(VolumeWatcherTest, RunsOnlyWhenDataIsCreated) {
  // These lambdas capture nothing, which lets them convert to the plain function pointers in the
  // table.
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
         // The watch doesn't reach into "sub", so the later rename appears as an arrival with no
         // matching departure; it must still count as a create.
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
         // Both steps finish before runsFor reads anything, so the create event is already queued
         // when the entry vanishes. The wanted 0 means that a create whose entry is gone by then
         // must not cause a run.
         touch(d / "..data");
         fs::remove(d / "..data");
       }, 0},
      {"trailing slash", "/", none, dataFile, 1},
      {"dot elements", "/./.", none, dataFile, 1},
      {"first kubelet publication", "", none,
       [](const fs::path& d) { testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{}"}}); }, 1},
      {"kubelet update", "", [](const fs::path& d) { testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{}"}}); },
       [](const fs::path& d) {
         // One changed and one added file in a single Update want one run, not one per file.
         testlib::KubeletVolume(d).Update({{"a-dashboard.json", "{\"a\":1}"}, {"b-dashboard.json", "{}"}});
       },
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(runsFor(c.suffix, c.setup, c.change), c.runs) << c.description;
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
         // With the write end closed, the read end is always ready and each read returns 0 bytes,
         // so without a pause the loop would spin.
         if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
         ::close(ends[1]);
         return support::UniqueFd(ends[0]);
       },
       false, "error: EOF"},
      {"a read that fails",
       [](const testlib::TempDir& dir) {
         // A directory can be opened read-only, but read() on it fails with EISDIR.
         return support::UniqueFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       },
       false, "error: is a directory"},
      {"a wait that fails", [](const testlib::TempDir&) { return support::UniqueFd(::inotify_init1(IN_CLOEXEC)); },
       true, "error: invalid argument"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::TempDir dir;
    volumeWatcher watcher{support::InotifyNotifier(c.open(dir))};
    testlib::LogCapture log;
    std::vector<Clock::time_point> errors;  // when each error line was seen
    // Housekeeping deadline that the callbacks below share with the stop condition; empty means
    // none is pending.
    std::optional<Clock::time_point> due;
    std::optional<Clock::time_point> housekept;
    loop::SyncLoop loop(watcher, {},
                        {.housekeepingDue = [&] { return due; },
                         .housekeeping =
                             [&] {
                               housekept = Clock::now();
                               // Cleared so that the passed deadline doesn't stay due.
                               due.reset();
                             }});
    struct rlimit fds {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
    // Only the soft limit drops to 0. The hard limit stays, because an unprivileged process could
    // not raise it again afterwards.
    struct rlimit none = {0, fds.rlim_max};
    if (c.noDescriptorsAllowed) {
      // Set only once the descriptor is open: open ones keep working, but poll fails with EINVAL
      // when given more entries than the soft limit allows.
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    // Three errors about a second apart take some two seconds, so this bound matters only when the
    // loop misbehaves.
    const Clock::time_point bound = Clock::now() + 30s;
    loop.Run(
        [&] {
          while (errors.size() < log.Messages().size()) errors.push_back(Clock::now());
          // Falls well inside the pause after the first error. Once housekeeping has run, the
          // deadline isn't set again.
          if (errors.size() == 1 && !housekept) due = errors[0] + 200ms;
          return errors.size() >= 3 || Clock::now() >= bound;
        },
        bound);
    const bool ended = errors.size() >= 3;
    // Restored before the check of `ended`, since a failing ASSERT returns at once and would leave
    // later tests without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(log.Messages(), Lines(3, c.wantError));
    // The times are when the stop condition saw each line, not when it was logged, so the check
    // allows 100ms less than the full second.
    for (size_t i = 1; i < errors.size(); ++i) EXPECT_GE(errors[i] - errors[i - 1], 900ms) << "error " << i;
    ASSERT_TRUE(housekept.has_value());
    // Housekeeping due 200ms after the first error must come before the second; a pause that
    // simply slept would delay it past that.
    EXPECT_LT(*housekept, errors[1]);
  }
}

TEST(VolumeWatcherTest, RecordsRunsInTheMetrics) {
  testlib::LogCapture log;
  // The counters are shared by the whole process, so runs from earlier tests would otherwise be
  // included.
  testlib::ResetRunMetrics();
  Lines calls;
  volumeWatcher watcher = unwatched();
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  handlers.push_back(std::make_unique<RecordingHandler>("h", &calls, std::nullopt));
  loop::SyncLoop loop(watcher, std::move(handlers), {});
  // Three items give two runs: the create counts as a change, "x" is ignored, and the overflow
  // runs the handlers without counting as a change.
  handleAndStep(watcher, loop, ChangeEvent{"/srv/dash/..data", OpCreate});
  handleAndStep(watcher, loop, ChangeEvent{"/srv/dash/x", OpCreate});
  handleAndStep(watcher, loop, support::QueueOverflow{});
  support::Metrics& m = support::ProcessMetrics();
  EXPECT_EQ(m.configMapChanges, 1u);
  EXPECT_EQ(m.queueOverflows, 1u);
  EXPECT_EQ(m.runsSucceeded, 2u);
  EXPECT_EQ(m.runsFailed, 0u);
  // Zero is allowed because a run can take less than a microsecond.
  EXPECT_GE(m.lastRunDurationMicros, 0);
  EXPECT_GT(m.lastRunUnixSeconds, 0);
}

// Signals its first run.
class SignallingHandler : public updater::Updater {
 public:
  updater::RunResult OnModify() override {
    // The flag changes under the mutex, so the waiting thread can't miss the signal between
    // testing the flag and going to sleep.
    std::lock_guard lock(mu);
    called = true;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
};

// Watches a fresh directory and runs the loop over it. A helper thread creates "..data" until the
// handler has run (so the watch is in place), then deletes the directory; exits with 0 if the loop
// outlives that.
void runUntilDirectoryIsDeleted() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/dashsync-test-XXXXXX";
  // Neither the 1 the death test expects nor the 0 of a loop that lives on, so a failed setup
  // can't pass for either.
  if (::mkdtemp(tmpl) == nullptr) ::_exit(2);
  const std::string dir = tmpl;
  std::unique_ptr<volumeWatcher> watcher = volumeWatcher::Watch(dir);
  auto handler = std::make_unique<SignallingHandler>();
  // Taken before the pointer is moved away. Only the pointer moves, so the reference stays valid
  // while the loop owns the handler.
  SignallingHandler& signal = *handler;
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  handlers.push_back(std::move(handler));
  // `dir` is copied because the detached thread shouldn't depend on this function's locals; the
  // handler is shared by reference.
  std::thread([dir, &signal] {
    for (;;) {
      fs::create_symlink("..x", dir + "/..data");
      std::unique_lock lock(signal.mu);
      // Waits up to 20ms for the run. If none came, the link is removed and made again, because an
      // existing link would make create_symlink fail and only a new create can trigger the
      // handler.
      if (signal.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return signal.called; })) break;
      // Released before the file system work, so that a handler starting now isn't held up.
      lock.unlock();
      fs::remove(dir + "/..data");
    }
    fs::remove_all(dir);
    // Gives the loop ten seconds to notice the deletion and end the process itself; reaching the
    // exit with 0 fails the test.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(0);
  }).detach();
  loop::SyncLoop(*watcher, std::move(handlers), {}).Run();
}

TEST(VolumeWatcherDeathTest, ExitsWhenTheWatchEnds) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which suits a child that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ".*" parts also span lines, so repeated runs are accepted, while the closing "$" requires
  // the message about the ended watch to be the last output.
  EXPECT_EXIT(runUntilDirectoryIsDeleted(), ::testing::ExitedWithCode(1),
              "Starting\\.\\.\\.\n.*ConfigMap modified\n.*"
              "[0-9] watch on /tmp/dashsync-test-[^ /]+ ended: the directory was deleted or unmounted\n$");
}

TEST(VolumeWatcherDeathTest, ANotifierThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testlib::TempDir dir;
  auto runWithoutDescriptors = [&] {
    // The hard limit may drop to 0 too, because this runs only in the child and nothing needs
    // restoring.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    (void)volumeWatcher::Watch(dir.Path());
  };
  // Anchored at both ends, so the error must be the only line: the notifier has to fail before
  // "Starting..." is logged.
  EXPECT_EXIT(runWithoutDescriptors(), ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} too many open files\n$");
}

TEST(VolumeWatcherDeathTest, MissingDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = testlib::TempDir().Sub("missing");  // its parent is gone too
  // Here "Starting..." does come first, so the notifier started and the failure comes from adding
  // the watch.
  EXPECT_EXIT((void)volumeWatcher::Watch(missing), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Starting\\.\\.\\.\n[0-9/]{10} [0-9:]{8} no such file or directory\n$");
}

}  // namespace
