#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// What one inotify record becomes: a change or one of the two notices above.
using NotifierItem = std::variant<ChangeEvent, QueueOverflow, WatchEnded>;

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

// Watches directories through one inotify instance. Nothing runs on its own: the owner waits
// for Fd() to become readable and then calls ReadItems; records not read yet stay in the
// kernel's queue.
class InotifyNotifier {
 public:
  // Creates the inotify instance, close-on-exec and blocking.
  static Expected<InotifyNotifier> Start();

  // Reads its records from `fd`: an inotify instance, or in tests any descriptor whose reads
  // fail.
  explicit InotifyNotifier(UniqueFd fd);

  // Cleans the path lexically and watches it with WatchMask (adding to the mask if the cleaned
  // path is watched already). Fails with the error number's text.
  Expected<void> AddWatch(std::string_view path);

  // The descriptor to wait on.
  int Fd() const { return inotify.Get(); }

  // Reads once, up to 65,536 bytes (waiting if nothing is queued), and gives the items its
  // records become, in the kernel's order: an overflow as QueueOverflow, the end of a watch as
  // WatchEnded, any other record as a ChangeEvent unless it creates, writes or changes an entry
  // that no longer exists. A failed read gives the error number's text, "EOF" for 0 bytes and
  // "short read of inotify events" for less than one record.
  Expected<std::vector<NotifierItem>> ReadItems();

 private:
  // The item a record becomes, or nothing when it is dropped.
  std::optional<NotifierItem> itemFor(const InotifyRecord& record);

  UniqueFd inotify;
  std::vector<char> buffer;
  std::unordered_map<int, std::string> watches;  // watch descriptor -> cleaned path
};

}  // namespace support
