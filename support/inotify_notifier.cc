/*
 * Turns the kernel's inotify byte stream into notifier items: changes to paths, ended watches and
 * queue overflows. AddWatch registers a path and remembers it under its watch descriptor.
 * ReadItems reads a batch into the shared buffer, WalkRecords splits it into records, and itemFor
 * maps each to at most one item through that descriptor table. An ended watch leaves the table as
 * its item is made, so records must be handled in the order read.
 */
#include "support/inotify_notifier.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/errno_text.h"
#include "support/path.h"
#include "support/retry_on_eintr.h"

namespace support {

namespace {

constexpr size_t headerSize = sizeof(struct inotify_event);
static_assert(headerSize == 16);

// Room for 4,096 records without names.
constexpr size_t readSize = 65536;

}  // namespace

// A rename inside watched directories gives two records: OpRename for the old name and OpCreate
// for the new one. Bits without a counterpart, such as IN_ISDIR, are dropped.
uint32_t OpsFromMask(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpAttribute;
  return ops;
}

std::vector<InotifyRecord> WalkRecords(std::string_view bytes) {
  std::vector<InotifyRecord> records;
  size_t offset = 0;
  while (bytes.size() - offset >= headerSize) {
    struct inotify_event header;
    // Copied out because the bytes may not be aligned for the struct.
    std::memcpy(&header, bytes.data() + offset, headerSize);
    InotifyRecord record{header.wd, header.mask, header.cookie, header.len, {}};
    std::string_view rest = bytes.substr(offset + headerSize);
    std::string_view name = rest.substr(0, std::min<size_t>(header.len, rest.size()));
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    record.Name = std::string(name);
    records.push_back(std::move(record));
    // A name cut off by the end of the input ends the walk. This also keeps offset below the size,
    // so the unsigned subtraction in the loop condition cannot wrap. With a len of 16, the next
    // record starts 32 bytes on.
    if (header.len >= rest.size()) break;
    offset += headerSize + header.len;
  }
  return records;
}

InotifyNotifier::InotifyNotifier(UniqueFd fd) : inotify(std::move(fd)), buffer(readSize) {}

Expected<InotifyNotifier> InotifyNotifier::Start() {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd) return Fail(ErrnoText(errno));
  return InotifyNotifier(std::move(fd));
}

Expected<void> InotifyNotifier::AddWatch(std::string_view path) {
  std::string cleaned = CleanPath(path);
  uint32_t mask = WatchMask;
  if (std::any_of(watches.begin(), watches.end(), [&](const auto& w) { return w.second == cleaned; })) {
    // Adds to the mask of an existing watch instead of replacing it.
    mask |= IN_MASK_ADD;
  }
  int wd = RetryOnEintr([&] { return ::inotify_add_watch(inotify.Get(), cleaned.c_str(), mask); });
  if (wd < 0) return Fail(ErrnoText(errno));
  watches[wd] = std::move(cleaned);
  return {};
}

Expected<std::vector<NotifierItem>> InotifyNotifier::ReadItems() {
  // The descriptor is blocking, so this waits until there are events.
  ssize_t n = RetryOnEintr([&] { return ::read(inotify.Get(), buffer.data(), buffer.size()); });
  if (n < 0) return Fail(ErrnoText(errno));
  if (n == 0) return Fail("EOF");
  if (static_cast<size_t>(n) < headerSize) return Fail("short read of inotify events");
  std::vector<NotifierItem> items;
  for (const InotifyRecord& record : WalkRecords(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
    if (std::optional<NotifierItem> item = itemFor(record)) items.push_back(std::move(*item));
  }
  return items;
}

std::optional<NotifierItem> InotifyNotifier::itemFor(const InotifyRecord& record) {
  // An overflow record carries no watch descriptor and no name; it stands for lost changes.
  if (record.Mask & IN_Q_OVERFLOW) return QueueOverflow{};
  auto watch = watches.find(record.Wd);
  if (record.Mask & IN_IGNORED) {
    // A descriptor no longer in the table has nothing left to report.
    if (watch == watches.end()) return std::nullopt;
    WatchEnded ended{std::move(watch->second)};
    watches.erase(watch);
    return ended;
  }
  std::string path = watch == watches.end() ? std::string() : watch->second;
  // A length of zero means the event concerns the watched path itself, not an entry in it.
  if (record.Len != 0) {
    path += '/';
    path += record.Name;
  }
  uint32_t ops = OpsFromMask(record.Mask);
  // Returned before the existence check, which would discard them because the path is normally
  // gone.
  if (ops & (OpRemove | OpRename)) return ChangeEvent{std::move(path), ops};
  // An entry that is gone by now is not reported; a dangling symbolic link still exists.
  struct stat st;
  if (RetryOnEintr([&] { return ::lstat(path.c_str(), &st); }) != 0 && errno == ENOENT) return std::nullopt;
  return ChangeEvent{std::move(path), ops};
}

}  // namespace support
