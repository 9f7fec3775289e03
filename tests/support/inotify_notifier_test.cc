/*
 * Checks turning raw inotify data into change events, first on hand-built masks and record bytes,
 * then with a notifier watching a real temporary directory. The kernel tests share WatchedDir: a
 * test prepares files, adds the watch, makes a change, and then reads items until a known last one
 * arrives. Relying on the order of the queue instead of sleeping lets a test show that an event
 * did not come. The last test hands the notifier plain descriptors, so that reads fail in chosen
 * ways.
 */
#include "support/inotify_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "testlib/temp_dir.h"

namespace fs = std::filesystem;

namespace support {

// GoogleTest finds these printers through the namespace of their argument, so they stand in
// support and not in the unnamed namespace below. They make a failed comparison show paths and
// operations.
static void PrintTo(const ChangeEvent& e, std::ostream* os) { *os << "{" << e.Path << ", ops " << e.Ops << "}"; }
static void PrintTo(const QueueOverflow&, std::ostream* os) { *os << "overflow"; }
static void PrintTo(const WatchEnded& e, std::ostream* os) { *os << "ended " << e.Path; }
static void PrintTo(const InotifyRecord& r, std::ostream* os) {
  *os << "{wd " << r.Wd << ", mask " << r.Mask << ", cookie " << r.Cookie << ", len " << r.Len << ", \"" << r.Name
      << "\"}";
}

namespace {

TEST(OpsFromMaskTest, MapsEachBit) {
  struct Case {
    const char* description;
    uint32_t mask;
    uint32_t want;
  } cases[] = {
      {"create", IN_CREATE, OpCreate},
      {"moved in counts as created", IN_MOVED_TO, OpCreate},
      {"directory bit sets nothing", IN_CREATE | IN_ISDIR, OpCreate},
      {"modify", IN_MODIFY, OpWrite},
      {"delete", IN_DELETE, OpRemove},
      {"delete self", IN_DELETE_SELF, OpRemove},
      {"moved away", IN_MOVED_FROM, OpRename},
      {"move self", IN_MOVE_SELF, OpRename},
      {"attrib", IN_ATTRIB, OpAttribute},
      {"every watched bit", WatchMask, OpCreate | OpWrite | OpRemove | OpRename | OpAttribute},
      {"ignored", IN_IGNORED, 0},
      {"overflow", IN_Q_OVERFLOW, 0},
      {"unwatched bits", IN_ACCESS | IN_CLOSE_WRITE | IN_OPEN | IN_UNMOUNT, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OpsFromMask(c.mask), c.want) << c.description;
}

// The bytes of one record: a header claiming `len`, then `name` padded with NULs to `len` (or cut).
std::string rawRecord(int32_t wd, uint32_t mask, uint32_t len, std::string name = "", uint32_t cookie = 0) {
  // The fields follow the kernel's order, cookie before len, unlike the parameters. The header
  // takes 16 bytes, since the name that follows it has no size of its own in the struct.
  struct inotify_event header{wd, mask, cookie, len};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  name.resize(len, '\0');
  return bytes + name;
}

// Len keeps the length the header claims even when the name is shorter. In the cut case the header
// claims 32 but only 5 bytes follow it, "abc" and two NULs, so the result is Len 32 with the name
// "abc".
TEST(WalkRecordsTest, SplitsRecords) {
  struct Case {
    const char* description;
    std::string bytes;
    std::vector<InotifyRecord> want;
  } cases[] = {
      {"empty", "", {}},
      {"header without name", rawRecord(1, IN_CREATE, 0), {{1, IN_CREATE, 0, 0, ""}}},
      {"trailing NULs removed", rawRecord(1, IN_CREATE, 16, "..data"), {{1, IN_CREATE, 0, 16, "..data"}}},
      {"next record starts after the name",
       rawRecord(1, IN_MOVED_FROM, 16, "a", 7) + rawRecord(1, IN_MOVED_TO, 32, "..data", 7) + rawRecord(2, IN_IGNORED, 0),
       {{1, IN_MOVED_FROM, 7, 16, "a"}, {1, IN_MOVED_TO, 7, 32, "..data"}, {2, IN_IGNORED, 0, 0, ""}}},
      {"tail shorter than a header ignored", rawRecord(1, IN_DELETE, 16, "x") + std::string(15, '\x7f'),
       {{1, IN_DELETE, 0, 16, "x"}}},
      {"less than one header", std::string(10, '\x01'), {}},
      {"name running past the end is cut", rawRecord(1, IN_CREATE, 32, "abc").substr(0, 16 + 5),
       {{1, IN_CREATE, 0, 32, "abc"}}},
      {"queue overflow", rawRecord(-1, IN_Q_OVERFLOW, 0), {{-1, IN_Q_OVERFLOW, 0, 0, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(WalkRecords(c.bytes), c.want) << c.description;
}

// Append mode creates a missing file but does not truncate an existing one, and nothing is
// written, so a new file causes a create event and no write event.
void touch(const fs::path& p) { std::ofstream(p, std::ios::app).flush(); }

// Waits, within a bound that only a fault exceeds, until the notifier has records to read.
bool waitReadable(const InotifyNotifier& notifier) {
  struct pollfd readable = {notifier.Fd(), POLLIN, 0};
  // A timeout gives 0 and an error -1, so both count as not readable; the bound is 10 s for each
  // wait.
  return ::poll(&readable, 1, 10000) == 1;
}

// A temporary directory and a started notifier; Watch() adds the directory.
class WatchedDir {
 public:
  WatchedDir() : notifier(start()) {}

  // Separate from the constructor, so that files made beforehand cause no events. The suffix is
  // appended as it stands, which lets a test pass an uncleaned or missing path.
  Expected<void> Watch(const std::string& suffix = "") { return notifier.AddWatch(dir.Path() + suffix); }

  // Reads until `last` has been read and gives every item read before it.
  std::vector<NotifierItem> ReadUntil(const NotifierItem& last) {
    std::vector<NotifierItem> items;
    while (waitReadable(notifier)) {
      auto read = notifier.ReadItems();
      if (!read) {
        ADD_FAILURE() << read.error().Message();
        return items;
      }
      for (NotifierItem& item : *read) {
        // Items after `last` in the same batch are dropped, and `last` itself is not returned.
        if (item == last) return items;
        items.push_back(std::move(item));
      }
    }
    ADD_FAILURE() << "the last item never arrived";
    return items;
  }

  // Creates the file "sentinel" and gives every item that arrives before its create event.
  std::vector<NotifierItem> UntilSentinel() {
    // The kernel queues events in order, so whatever an earlier change caused is read before this
    // file's create event. An empty result therefore means the change gave no items, not that they
    // were late.
    touch(dir.Sub("sentinel"));
    return ReadUntil(ChangeEvent{dir.Sub("sentinel"), OpCreate});
  }

  // Members are destroyed in reverse order, so the notifier goes before the directory it watches.
  testlib::TempDir dir;
  InotifyNotifier notifier;

 private:
  static InotifyNotifier start() {
    auto started = InotifyNotifier::Start();
    // The ASSERT macros cannot be used in a function that returns a value; the exception fails the
    // test instead.
    if (!started) throw std::runtime_error(started.error().Message());
    return std::move(*started);
  }
};

TEST(NotifierTest, TurnsChangesIntoEvents) {
  struct Case {
    const char* description;
    void (*setup)(const fs::path& dir);  // before the watch
    void (*change)(const fs::path& dir);
    std::vector<std::pair<std::string, uint32_t>> want;  // entry name, operation set
  } cases[] = {
      {"create file", [](const fs::path&) {}, [](const fs::path& d) { touch(d / "x"); }, {{"x", OpCreate}}},
      {"make directory", [](const fs::path&) {}, [](const fs::path& d) { fs::create_directory(d / "x"); },
       {{"x", OpCreate}}},
      {"dangling symbolic link still exists", [](const fs::path&) {},
       [](const fs::path& d) { fs::create_symlink("nowhere", d / "..data"); }, {{"..data", OpCreate}}},
      {"write", [](const fs::path& d) { touch(d / "x"); },
       [](const fs::path& d) { std::ofstream(d / "x", std::ios::app) << "y"; }, {{"x", OpWrite}}},
      {"chmod", [](const fs::path& d) { touch(d / "x"); },
       [](const fs::path& d) { fs::permissions(d / "x", fs::perms::owner_read); }, {{"x", OpAttribute}}},
      {"rename gives rename and create", [](const fs::path& d) { touch(d / "x"); },
       [](const fs::path& d) { fs::rename(d / "x", d / "y"); }, {{"x", OpRename}, {"y", OpCreate}}},
      {"remove", [](const fs::path& d) { touch(d / "x"); }, [](const fs::path& d) { fs::remove(d / "x"); },
       {{"x", OpRemove}}},
      {"entries of a subdirectory are not watched", [](const fs::path& d) { fs::create_directory(d / "sub"); },
       [](const fs::path& d) { touch(d / "sub" / "..data"); }, {}},
      // "x" is gone by the time its records are read.
      {"entry gone before it is seen", [](const fs::path&) {},
       [](const fs::path& d) {
         // Nothing is read until the change is complete, so the create and write records of "x"
         // are handled when it no longer exists, and just its removal is reported. "filler" still
         // exists and keeps its create event.
         touch(d / "filler");
         touch(d / "x");
         std::ofstream(d / "x", std::ios::app) << "y";
         fs::remove(d / "x");
       },
       {{"filler", OpCreate}, {"x", OpRemove}}},
  };
  for (const auto& c : cases) {
    // A new directory and notifier for each case keep events from leaking into the next one.
    WatchedDir w;
    c.setup(w.dir.Path());
    ASSERT_TRUE(w.Watch()) << c.description;
    c.change(w.dir.Path());
    std::vector<NotifierItem> want;
    for (const auto& [name, ops] : c.want) want.push_back(ChangeEvent{w.dir.Sub(name), ops});
    EXPECT_EQ(w.UntilSentinel(), want) << c.description;
  }
}

TEST(NotifierTest, WatchesTheCleanedPathOnce) {
  WatchedDir w;
  ASSERT_TRUE(w.Watch("//./"));
  ASSERT_TRUE(w.Watch("/")) << "adding a watched path again adds to its mask";
  touch(w.dir.Sub("x"));
  // Both spellings lead to one watch, so there is a single event, and its path has no extra
  // slashes or dot.
  EXPECT_EQ(w.UntilSentinel(), (std::vector<NotifierItem>{ChangeEvent{w.dir.Sub("x"), OpCreate}}));
}

TEST(NotifierTest, AddWatchOnMissingDirectoryFails) {
  WatchedDir w;
  auto added = w.Watch("/missing");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "no such file or directory");
}

TEST(NotifierTest, DeletingTheWatchedDirectoryEndsTheWatch) {
  WatchedDir w;
  ASSERT_TRUE(w.Watch("/."));
  fs::remove(w.dir.Path());
  // The removal is reported under the directory's own path, without the "/." it was watched with,
  // and comes before the end of the watch.
  EXPECT_EQ(w.ReadUntil(WatchEnded{w.dir.Path()}), (std::vector<NotifierItem>{ChangeEvent{w.dir.Path(), OpRemove}}));
}

// Fills the kernel's queue while nothing reads; the overflow record must come through as its own
// item rather than be dropped.
TEST(NotifierTest, ReportsQueueOverflow) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // The limit stays 0 when the file cannot be read, and a very large one would take too many
  // changes to fill.
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "max_queued_events is " << limit;
  WatchedDir w;
  touch(w.dir.Sub("a"));
  touch(w.dir.Sub("b"));
  ASSERT_TRUE(w.Watch());
  // Alternating names keep the kernel from merging consecutive identical events.
  for (int i = 0; i < limit + 8192; ++i) {
    // Each file's mode changes every time it comes round: b 0644, a 0644, b 0600, a 0600, then b
    // 0644 again. With a limit of 16384 the loop makes 24576 changes, more than the queue holds.
    ASSERT_EQ(::chmod(w.dir.Sub(i % 2 ? "a" : "b").c_str(), (i / 2) % 2 ? 0600 : 0644), 0);
  }
  // ReadUntil itself fails the test if the overflow never arrives; the number of events before it
  // does not matter.
  w.ReadUntil(QueueOverflow{});
}

// Reads that fail give their error and no items.
TEST(NotifierTest, FailedReads) {
  auto pipeWith = [](std::string_view bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // The write end closes on return, so a reader gets the bytes and then end of file instead of
    // blocking.
    UniqueFd writer(ends[1]);
    if (::write(writer.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write failed");
    }
    return UniqueFd(ends[0]);
  };
  testlib::TempDir dir;
  struct Case {
    const char* description;
    UniqueFd fd;
    std::string want;
  } cases[] = {
      {"nothing more to read", pipeWith(""), "EOF"},
      {"less than one record", pipeWith(std::string(15, '\0')), "short read of inotify events"},
      {"a failing read", UniqueFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "is a directory"},
  };
  for (auto& c : cases) {
    // The notifier takes over the descriptor directly, without Start, which is why the cases are
    // not const.
    InotifyNotifier notifier(std::move(c.fd));
    auto items = notifier.ReadItems();
    ASSERT_FALSE(items) << c.description;
    EXPECT_EQ(items.error().Message(), c.want) << c.description;
  }
}

}  // namespace
}  // namespace support
