#include "volume_watcher.h"

#include <type_traits>
#include <utility>

#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"

namespace {

using namespace std::chrono_literals;

// The least time between two failed reads of the notifier, so that a broken descriptor cannot
// flood the log.
constexpr auto failedReadPause = 1s;

}  // namespace

std::unique_ptr<volumeWatcher> volumeWatcher::Watch(const std::string& dir) {
  auto notifier = support::InotifyNotifier::Start();
  if (!notifier) support::Fatal(notifier.error().Message());
  support::Println("Starting...");
  if (auto added = notifier->AddWatch(dir); !added) support::Fatal(added.error().Message());
  support::ProcessMetrics().watchLive = true;
  return std::make_unique<volumeWatcher>(std::move(*notifier));
}

void volumeWatcher::AddPollFds(std::vector<pollfd>& fds) {
  // While reads are paused the descriptor is left out and the loop waits for its timer alone.
  if (Clock::now() >= readsResume) fds.push_back({notifier.Fd(), POLLIN, 0});
}

std::optional<support::PollSource::Clock::time_point> volumeWatcher::Due() {
  if (!unhandled.empty()) return Clock::now();
  if (Clock::now() < readsResume) return readsResume;
  return std::nullopt;
}

void volumeWatcher::Dispatch(std::span<const pollfd> fds) {
  if (!fds.empty() && fds.front().revents != 0) {
    if (auto items = notifier.ReadItems(); !items) {
      support::Println("error:", items.error().Message());
      readsResume = Clock::now() + failedReadPause;
    } else {
      unhandled.insert(unhandled.end(), items->begin(), items->end());
    }
  }
  while (!unhandled.empty() && !changed && !ended) {
    handleItem(unhandled.front());
    unhandled.pop_front();
  }
}

bool volumeWatcher::TakeChanged() { return std::exchange(changed, false); }

void volumeWatcher::handleItem(const support::NotifierItem& item) {
  support::Metrics& metrics = support::ProcessMetrics();
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, support::ChangeEvent>) {
          if (!(it.Ops & support::OpCreate)) return;
          if (support::BasePath(it.Path) != "..data") return;
          support::Println("ConfigMap modified");
          ++metrics.configMapChanges;
          changed = true;
        } else if constexpr (std::is_same_v<T, support::QueueOverflow>) {
          // Changes were lost, a ConfigMap change perhaps among them: synchronise in full.
          support::Println("inotify event queue overflowed; resyncing");
          ++metrics.queueOverflows;
          changed = true;
        } else {
          static_assert(std::is_same_v<T, support::WatchEnded>);
          metrics.watchLive = false;
          // Nothing is watched any more; exit so that the supervisor restarts the service.
          ended = support::Error("watch on " + it.Path + " ended: the directory was deleted or unmounted");
        }
      },
      item);
}
