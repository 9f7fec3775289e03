#include "support/inotify_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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
    std::memcpy(&header, bytes.data() + offset, headerSize);
    InotifyRecord record{header.wd, header.mask, header.cookie, header.len, {}};
    std::string_view rest = bytes.substr(offset + headerSize);
    std::string_view name = rest.substr(0, std::min<size_t>(header.len, rest.size()));
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    record.Name = std::string(name);
    records.push_back(std::move(record));
    if (header.len >= rest.size()) break;
    offset += headerSize + header.len;
  }
  return records;
}

InotifyNotifier::InotifyNotifier(UniqueFd inotifyFd, UniqueFd wakeFd)
    : inotify(std::move(inotifyFd)), wake(std::move(wakeFd)), readBuffer(readSize) {}

Expected<std::unique_ptr<InotifyNotifier>> InotifyNotifier::Start() {
  UniqueFd inotifyFd(::inotify_init1(IN_CLOEXEC));
  if (!inotifyFd) return Fail(ErrnoText(errno));
  UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC));
  if (!wakeFd) return Fail(ErrnoText(errno));
  std::unique_ptr<InotifyNotifier> notifier(new InotifyNotifier(std::move(inotifyFd), std::move(wakeFd)));
  try {
    notifier->reader = std::thread(&InotifyNotifier::readerLoop, notifier.get());
  } catch (const std::system_error& e) {
    return Fail(ErrnoText(e.code().value()));
  }
  return notifier;
}

InotifyNotifier::~InotifyNotifier() { Close(); }

Expected<void> InotifyNotifier::AddWatch(std::string_view path) {
  std::string cleaned = CleanPath(path);
  std::lock_guard lock(mu);
  if (closed) return Fail("inotify instance already closed");
  uint32_t mask = WatchMask;
  if (std::any_of(watches.begin(), watches.end(), [&](const auto& w) { return w.second == cleaned; })) {
    mask |= IN_MASK_ADD;
  }
  int wd = RetryOnEintr([&] { return ::inotify_add_watch(inotify.Get(), cleaned.c_str(), mask); });
  if (wd < 0) return Fail(ErrnoText(errno));
  watches[wd] = std::move(cleaned);
  return {};
}

std::optional<NotifierItem> InotifyNotifier::Next() {
  std::unique_lock lock(mu);
  handover.wait(lock, [&] { return pending.has_value() || closed; });
  if (closed) return std::nullopt;
  NotifierItem item = std::move(*pending);
  pending.reset();
  handover.notify_all();
  return item;
}

void InotifyNotifier::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    handover.notify_all();
  }
  // The reader may be in poll(); the eventfd wakes it there.
  uint64_t one = 1;
  (void)RetryOnEintr([&] { return ::write(wake.Get(), &one, sizeof one); });
  if (reader.joinable()) reader.join();
  std::lock_guard lock(mu);
  inotify.Reset();
  wake.Reset();
  watches.clear();
  pending.reset();
}

bool InotifyNotifier::isClosed() {
  std::lock_guard lock(mu);
  return closed;
}

bool InotifyNotifier::deliver(NotifierItem item) {
  std::unique_lock lock(mu);
  if (closed) return false;
  pending = std::move(item);
  handover.notify_all();
  handover.wait(lock, [&] { return !pending.has_value() || closed; });
  return !closed;
}

std::optional<NotifierItem> InotifyNotifier::itemFor(const InotifyRecord& record) {
  // An overflow record carries no watch descriptor and no name; it stands for lost changes.
  if (record.Mask & IN_Q_OVERFLOW) return QueueOverflow{};
  std::string path;
  {
    std::lock_guard lock(mu);
    auto watch = watches.find(record.Wd);
    if (record.Mask & IN_IGNORED) {
      if (watch == watches.end()) return std::nullopt;
      WatchEnded ended{std::move(watch->second)};
      watches.erase(watch);
      return ended;
    }
    if (watch != watches.end()) path = watch->second;
  }
  if (record.Len != 0) {
    path += '/';
    path += record.Name;
  }
  uint32_t ops = OpsFromMask(record.Mask);
  if (ops & (OpRemove | OpRename)) return ChangeEvent{std::move(path), ops};
  // An entry that is gone by now is not reported; a dangling symbolic link still exists.
  struct stat st;
  if (RetryOnEintr([&] { return ::lstat(path.c_str(), &st); }) != 0 && errno == ENOENT) return std::nullopt;
  return ChangeEvent{std::move(path), ops};
}

void InotifyNotifier::readerLoop() {
  std::vector<char>& buffer = readBuffer;
  for (;;) {
    if (isClosed()) return;
    struct pollfd fds[2] = {{inotify.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      if (!deliver(Error(ErrnoText(errno)))) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = RetryOnEintr([&] { return ::read(inotify.Get(), buffer.data(), buffer.size()); });
    int readErrno = errno;
    if (isClosed()) return;
    if (n < 0) {
      if (!deliver(Error(ErrnoText(readErrno)))) return;
      continue;
    }
    if (n == 0) {
      if (!deliver(Error("EOF"))) return;
      continue;
    }
    if (static_cast<size_t>(n) < headerSize) {
      if (!deliver(Error("short read of inotify events"))) return;
      continue;
    }
    for (const InotifyRecord& record : WalkRecords(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      std::optional<NotifierItem> item = itemFor(record);
      if (item && !deliver(std::move(*item))) return;
    }
  }
}

}  // namespace support
