#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace support {

// Bits of a change event's operation set.
inline constexpr uint32_t OpCreate = 1;
inline constexpr uint32_t OpWrite = 2;
inline constexpr uint32_t OpRemove = 4;
inline constexpr uint32_t OpRename = 8;
inline constexpr uint32_t OpAttribute = 16;

// The mask every watch is added with: modify, attrib, moved from/to, create, delete, delete self
// and move self.
inline constexpr uint32_t WatchMask = 0xFC6;

// One change in a watched directory: the directory's cleaned path, "/" and the entry's name (the
// cleaned path alone when the change concerns the directory itself), and its operation set.
struct ChangeEvent {
  std::string Path;
  uint32_t Ops = 0;
  bool operator==(const ChangeEvent&) const = default;
};

// The kernel's event queue overflowed: changes were lost and whatever they described must be
// re-read in full.
struct QueueOverflow {
  bool operator==(const QueueOverflow&) const = default;
};

// The kernel ended the watch on Path (the directory was deleted or unmounted); no further events
// arrive for it.
struct WatchEnded {
  std::string Path;
  bool operator==(const WatchEnded&) const = default;
};

// One item the notifier hands to its consumer: a change, a failure of the reader, or one of the
// two notices above.
using NotifierItem = std::variant<ChangeEvent, Error, QueueOverflow, WatchEnded>;

// The operation set that an inotify mask maps to; bits without an operation (IN_ISDIR among
// them) set nothing.
uint32_t OpsFromMask(uint32_t mask);

// One inotify_event record as read: its header fields and its name without trailing NULs.
struct InotifyRecord {
  int32_t Wd = 0;
  uint32_t Mask = 0;
  uint32_t Cookie = 0;
  uint32_t Len = 0;
  std::string Name;
  bool operator==(const InotifyRecord&) const = default;
};

// Splits the bytes of one read into records: from offset 0 while a whole 16-byte header remains,
// each record taking its header plus Len bytes. A name running past the end is cut at the end.
std::vector<InotifyRecord> WalkRecords(std::string_view bytes);

// Watches directories through one inotify instance. A reader thread turns the kernel's records
// into items and hands each one over only when the consumer takes it: it holds at most one item
// and leaves later records in the kernel's queue meanwhile.
class InotifyNotifier {
 public:
  // Creates the inotify instance and starts the reader, before any watch exists.
  static Expected<std::unique_ptr<InotifyNotifier>> Start();

  ~InotifyNotifier();
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  // Cleans the path lexically and watches it with WatchMask (adding to the mask if the cleaned
  // path is watched already). Fails with the error number's text, or with "inotify instance
  // already closed" after Close.
  Expected<void> AddWatch(std::string_view path);

  // Waits, with no time limit, for the reader's next item and takes it. Gives nothing once the
  // notifier is closed.
  std::optional<NotifierItem> Next();

  // Stops and joins the reader, closes every descriptor and ends the item stream. A second call
  // does nothing.
  void Close();

 private:

  InotifyNotifier(UniqueFd inotify, UniqueFd wake);

  void readerLoop();
  // The item a record becomes, or nothing when it is dropped.
  std::optional<NotifierItem> itemFor(const InotifyRecord& record);
  // Hands the item over and waits until it is taken; false once the notifier is closed.
  bool deliver(NotifierItem item);
  bool isClosed();

  UniqueFd inotify;
  UniqueFd wake;  // an eventfd that Close writes to wake the reader's poll
  std::vector<char> readBuffer;  // the reader's alone; held here so it lives as long as the notifier

  std::mutex mu;  // guards everything below
  std::condition_variable handover;
  bool closed = false;
  std::optional<NotifierItem> pending;
  std::unordered_map<int, std::string> watches;  // watch descriptor -> cleaned path

  std::thread reader;
};

}  // namespace support
