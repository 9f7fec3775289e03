#include "volume_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/logger.h"
#include "testlib/kubelet_volume.h"
#include "testlib/log_capture.h"
#include "testlib/temp_dir.h"

namespace fs = std::filesystem;
using support::ChangeEvent;
using support::NotifierItem;
using support::OpCreate;

namespace {

// Records its calls by name and gives back a fixed result.
class RecordingHandler : public updater::Updater {
 public:
  RecordingHandler(std::string name, std::vector<std::string>* calls, std::optional<std::string> error)
      : name_(std::move(name)), calls_(calls), error_(std::move(error)) {}
  updater::RunResult OnModify() override {
    calls_->push_back(name_);
    if (error_) return {support::Error(*error_)};
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  std::optional<std::string> error_;
};

TEST(VolumeWatcherTest, HandlesItems) {
  const std::vector<std::optional<std::string>> bothSucceed = {std::nullopt, std::nullopt};
  const std::vector<std::string> both = {"h0", "h1"};
  struct Case {
    const char* description;
    NotifierItem item;
    std::vector<std::optional<std::string>> handlerErrors;  // one handler per entry
    std::vector<std::string> wantLog;
    std::vector<std::string> wantCalls;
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
      {"error item", support::Error("EOF"), bothSucceed, {"error: EOF"}, {}},
      {"queue overflow resyncs", support::QueueOverflow{}, {std::nullopt, "boom"},
       {"inotify event queue overflowed; resyncing", "error: boom"}, both},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log;
    std::vector<std::string> calls;
    volumeWatcher watcher{"/srv/dash", {}};
    for (size_t i = 0; i < c.handlerErrors.size(); ++i) {
      watcher.handlers.push_back(std::make_unique<RecordingHandler>("h" + std::to_string(i), &calls, c.handlerErrors[i]));
    }
    watcher.handleItem(c.item);
    EXPECT_EQ(log.Messages(), c.wantLog) << c.description;
    EXPECT_EQ(calls, c.wantCalls) << c.description;
  }
}

void touch(const fs::path& p) { std::ofstream(p, std::ios::app).flush(); }

// Watches dir + suffix after `setup`, makes `change`, then runs the watch loop by hand: items are
// handled in this thread up to the create event of a sentinel file, so every earlier change has
// been seen. Gives the number of handler runs; each must have logged "ConfigMap modified".
int runsFor(const std::string& suffix, void (*setup)(const fs::path&), void (*change)(const fs::path&)) {
  testlib::TempDir dir;
  setup(dir.Path());
  auto started = support::InotifyNotifier::Start();
  if (!started) throw std::runtime_error(started.error().Message());
  support::InotifyNotifier& notifier = **started;
  if (auto added = notifier.AddWatch(dir.Path() + suffix); !added) throw std::runtime_error(added.error().Message());
  testlib::LogCapture log;
  std::vector<std::string> calls;
  volumeWatcher watcher{dir.Path() + suffix, {}};
  watcher.handlers.push_back(std::make_unique<RecordingHandler>("h", &calls, std::nullopt));
  change(dir.Path());
  touch(dir.Sub("sentinel"));
  while (auto item = notifier.Next()) {
    watcher.handleItem(*item);
    if (*item == NotifierItem(ChangeEvent{dir.Sub("sentinel"), OpCreate})) break;
  }
  EXPECT_EQ(log.Messages(), std::vector<std::string>(calls.size(), "ConfigMap modified"));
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
      {"two renames in quick succession", "", [](const fs::path& d) {
         touch(d / "a");
         touch(d / "b");
       },
       [](const fs::path& d) {
         fs::rename(d / "a", d / "..data");
         fs::rename(d / "b", d / "..data");
       }, 2},
      {"write", "", dataFile, [](const fs::path& d) { std::ofstream(d / "..data") << "x"; }, 0},
      {"chmod", "", dataFile, [](const fs::path& d) { fs::permissions(d / "..data", fs::perms::owner_read); }, 0},
      {"remove", "", dataFile, [](const fs::path& d) { fs::remove(d / "..data"); }, 0},
      {"rename away", "", dataFile, [](const fs::path& d) { fs::rename(d / "..data", d / "x"); }, 0},
      {"name beginning with ..data", "", none, [](const fs::path& d) { touch(d / "..data_tmp"); }, 0},
      {"name ending in ..data", "", none, [](const fs::path& d) { touch(d / "x..data"); }, 0},
      {"in a subdirectory", "", [](const fs::path& d) { fs::create_directory(d / "sub"); },
       [](const fs::path& d) { touch(d / "sub/..data"); }, 0},
      // The reader holds the filler until it is taken, so "..data" is gone before its record is seen.
      {"gone before it is seen", "", none,
       [](const fs::path& d) {
         touch(d / "filler");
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

// Blocks every run until Open() and records where runs start and end.
class GatedHandler : public updater::Updater {
 public:
  updater::RunResult OnModify() override {
    std::unique_lock lock(mu_);
    marks_.push_back("start");
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    marks_.push_back("end");
    changed_.notify_all();
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits, within a bound that only a fault exceeds, until `count` marks are recorded.
  bool WaitForMarks(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return marks_.size() >= count; });
  }
  std::vector<std::string> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> marks_;
};

// A change during a run waits in the kernel's queue and gives a second full run after the first.
TEST(VolumeWatcherTest, RunsDoNotOverlap) {
  testlib::TempDir dir;
  touch(dir.Sub("a"));
  touch(dir.Sub("b"));
  testlib::LogCapture log;
  auto started = support::InotifyNotifier::Start();
  ASSERT_TRUE(started);
  std::unique_ptr<support::InotifyNotifier> notifier = std::move(*started);
  ASSERT_TRUE(notifier->AddWatch(dir.Path()));
  auto gate = std::make_unique<GatedHandler>();
  GatedHandler& handler = *gate;
  volumeWatcher watcher{dir.Path(), {}};
  watcher.handlers.push_back(std::move(gate));
  std::jthread loop([&] { watcher.watchLoop(*notifier); });

  fs::rename(dir.Sub("a"), dir.Sub("..data"));
  bool firstStarted = handler.WaitForMarks(1);
  fs::rename(dir.Sub("b"), dir.Sub("..data"));
  handler.Open();
  bool bothEnded = handler.WaitForMarks(4);
  notifier->Close();
  loop.join();
  EXPECT_TRUE(firstStarted);
  EXPECT_TRUE(bothEnded);
  EXPECT_EQ(handler.Marks(), (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"ConfigMap modified", "ConfigMap modified"}));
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
[[noreturn]] void runUntilDirectoryIsDeleted() {
  char tmpl[] = "/tmp/dashsync-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) ::_exit(2);
  const std::string dir = tmpl;
  auto* watcher = new volumeWatcher{dir, {}};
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

TEST(VolumeWatcherDeathTest, MissingDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = testlib::TempDir().Sub("missing");  // its parent is gone too
  volumeWatcher watcher{missing, {}};
  EXPECT_EXIT(watcher.Run(), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Starting\\.\\.\\.\n[0-9/]{10} [0-9:]{8} no such file or directory\n$");
}

}  // namespace
