#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/source.h"
#include "support/inotify_notifier.h"

// The directory the ConfigMap is mounted into, as the loop's source: its files changed each time
// an entry named "..data" is created in it or moved into it, and after the kernel's queue
// overflowed; the end of the watch ends the process.
class volumeWatcher final : public loop::Source {
 public:
  // Starts the notifier, logs "Starting...", and watches `dir`. A failure to start or to watch
  // logs the error's text and exits with status 1.
  static std::unique_ptr<volumeWatcher> Watch(const std::string& dir);
  // Over a notifier that watches the directory already.
  explicit volumeWatcher(support::InotifyNotifier notifier) : notifier(std::move(notifier)) {}

  void AddPollFds(std::vector<pollfd>& fds) override;
  std::optional<Clock::time_point> Due() override;
  // Reads what the notifier has and handles the items up to the first change: each change is one
  // run of its own, so the items after it wait for the next call.
  void Dispatch(std::span<const pollfd> fds) override;
  bool TakeChanged() override;
  bool Ready() const override { return true; }
  std::optional<support::Error> Fatal() const override { return ended; }

  // Handles one item: a create of "..data" and, after a log line, a queue overflow are a change;
  // the end of the watch is fatal.
  void handleItem(const support::NotifierItem& item);

 private:
  support::InotifyNotifier notifier;
  std::deque<support::NotifierItem> unhandled;  // read, but after a change not handled yet
  bool changed = false;
  std::optional<support::Error> ended;
  Clock::time_point readsResume{};  // after a failed read, no read before then
};
