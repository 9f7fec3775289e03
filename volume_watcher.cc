#include "volume_watcher.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <ctime>
#include <type_traits>
#include <utility>

#include "support/errno_text.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"

namespace {

using Clock = volumeWatcher::Clock;
using namespace std::chrono_literals;

// The least time between two failed reads of the notifier, so that a broken descriptor cannot
// flood the log.
constexpr auto failedReadPause = 1s;
constexpr std::chrono::seconds longestRetryWait = 300s;

void earliest(std::optional<Clock::time_point>& due, std::optional<Clock::time_point> other) {
  if (other && (!due || *other < *due)) due = other;
}

// The poll timeout until `due`: whole milliseconds rounded up, so that the loop never wakes
// just before a deadline; -1 (for ever) without one.
int timeoutUntil(std::optional<Clock::time_point> due) {
  if (!due) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

void volumeWatcher::Run() {
  if (discovery) {
    support::Println("Starting...");
    support::ProcessMetrics().watchLive = true;
    watchLoop(nullptr, [] { return false; });
    std::unreachable();
  }
  auto notifier = support::InotifyNotifier::Start();
  if (!notifier) support::Fatal(notifier.error().Message());
  support::Println("Starting...");
  if (auto added = notifier->AddWatch(watchDir); !added) support::Fatal(added.error().Message());
  support::ProcessMetrics().watchLive = true;
  watchLoop(*notifier, [] { return false; });
  // The loop returns only when asked to stop, which the service never asks.
  std::unreachable();
}

void volumeWatcher::watchLoop(support::InotifyNotifier* notifier, const std::function<bool()>& stop) {
  if (discovery) {
    // The first run waits for the first lists; readiness for a run that knew every namespace.
  } else if (syncAtStart) {
    support::Println("Synchronising at start-up");
    runHandlers(false);
  } else {
    support::ProcessMetrics().ready = true;
  }
  Clock::time_point readsResume{};  // after a failed read, no read before then
  auto failedRead = [&](const std::string& text) {
    support::Println("error:", text);
    readsResume = Clock::now() + failedReadPause;
  };
  auto housekeepingAt = [&] { return housekeepingDue ? housekeepingDue() : std::nullopt; };
  std::vector<pollfd> watched;
  while (!stop()) {
    std::optional<Clock::time_point> due = retryAt;
    earliest(due, resyncAt);
    earliest(due, housekeepingAt());
    earliest(due, changeRunAt);
    // While reads are paused the descriptor is left out and the poll is a plain timer.
    const bool readsPaused = Clock::now() < readsResume;
    if (readsPaused) earliest(due, readsResume);
    watched.clear();
    const bool readNotifier = notifier != nullptr && !readsPaused;
    if (readNotifier) watched.push_back({notifier->Fd(), POLLIN, 0});
    if (discovery) {
      discovery->AddPollFds(watched);
      earliest(due, discovery->Due());
    }
    int ready = ::poll(watched.data(), watched.size(), timeoutUntil(due));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failedRead(support::ErrnoText(errno));
    } else if (readNotifier && watched.front().revents != 0) {
      if (auto items = notifier->ReadItems(); !items) {
        failedRead(items.error().Message());
      } else {
        for (const support::NotifierItem& item : *items) handleItem(item);
      }
    }
    if (discovery) {
      if (ready < 0) for (pollfd& fd : watched) fd.revents = 0;
      discovery->Dispatch(std::span(watched).subspan(readNotifier ? 1 : 0));
      followDiscovery();
    }
    // Asked again: a run just now may have moved what is due.
    Clock::time_point now = Clock::now();
    if (auto at = housekeepingAt(); at && now >= *at) housekeeping();
    if (changeRunAt && now >= *changeRunAt) {
      changeRunAt.reset();
      generationRun = discovery->Generation();
      runHandlers(false);
    } else if (retryAt && now >= *retryAt) {
      runHandlers(true);
    } else if (resyncAt && now >= *resyncAt) {
      checkForDrift();
    }
  }
}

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
          runHandlers(false);
        } else if constexpr (std::is_same_v<T, support::QueueOverflow>) {
          // Changes were lost, a ConfigMap change perhaps among them: synchronise in full.
          support::Println("inotify event queue overflowed; resyncing");
          ++metrics.queueOverflows;
          runHandlers(false);
        } else {
          static_assert(std::is_same_v<T, support::WatchEnded>);
          metrics.watchLive = false;
          // Nothing is watched any more; exit so that the supervisor restarts the service.
          support::Fatal("watch on " + it.Path + " ended: the directory was deleted or unmounted");
        }
      },
      item);
}

void volumeWatcher::followDiscovery() {
  if (auto fatal = discovery->FatalError()) support::Fatal(fatal->Message());
  if (!firstRunDone) {
    if (!discovery->FirstListsEnded()) return;
    firstRunDone = true;
    discovery->RunsStarted();
    generationRun = discovery->Generation();
    runHandlers(false);
    return;
  }
  // Changes that came during a run are seen here, after it, and make one run more.
  if (discovery->Generation() != generationRun && !changeRunAt) changeRunAt = Clock::now() + changeDelay;
}

void volumeWatcher::runHandlers(bool isRetry) {
  support::Metrics& metrics = support::ProcessMetrics();
  const Clock::time_point started = Clock::now();
  // The run's outcome is its handlers' worst.
  updater::Outcome outcome = updater::Outcome::Clean;
  bool incomplete = false;
  for (const auto& handler : handlers) {
    updater::RunResult done = handler->OnModify();
    if (done.error) support::Println(done.logFields, "error:", done.error->Message());
    outcome = std::max(outcome, done.outcome);
    incomplete = incomplete || done.incomplete;
  }
  const Clock::time_point ended = Clock::now();
  const std::time_t endedUnix = std::time(nullptr);
  metrics.lastRunDurationMicros = std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count();
  metrics.lastRunUnixSeconds = endedUnix;
  switch (outcome) {
    case updater::Outcome::Clean:
      ++metrics.runsSucceeded;
      metrics.lastSuccessUnixSeconds = endedUnix;
      break;
    case updater::Outcome::Partial: ++metrics.runsPartial; break;
    case updater::Outcome::Retry:
    case updater::Outcome::Failed: ++metrics.runsFailed; break;
  }
  // Refused files do not hold readiness back: one bad file must not take the server out of service.
  // A run that could not know every file (a namespace not listed yet) does not count either way.
  if (outcome <= updater::Outcome::Partial && !incomplete) metrics.ready = true;

  // Only a clean run left something to compare the server with.
  resyncAt.reset();
  if (outcome == updater::Outcome::Clean && resyncAfter > 0s) resyncAt = ended + resyncAfter;

  if (outcome != updater::Outcome::Retry || retryAfter <= 0s) {
    retryAt.reset();
    metrics.retriesPending = 0;
    return;
  }
  // Doubling never shortens a first wait that is longer than the cap.
  retryWait = isRetry ? std::min(retryWait * 2, std::max(retryWait, longestRetryWait)) : retryAfter;
  retryAt = ended + retryWait;
  metrics.retriesPending = 1;
  support::Println(support::LogFields{.retrySeconds = retryWait.count()}, "retrying in", retryWait.count(), "s");
}

void volumeWatcher::checkForDrift() {
  support::Metrics& metrics = support::ProcessMetrics();
  size_t missing = 0;
  size_t foreign = 0;
  bool failed = false;
  for (const auto& handler : handlers) {
    updater::DriftCheck check = handler->CheckForDrift();
    if (check.error) support::Println("error:", check.error->Message());
    failed = failed || check.result == updater::DriftCheck::Result::Failed;
    missing += check.missing;
    foreign += check.foreign;
  }
  if (missing == 0 && foreign == 0) {
    ++(failed ? metrics.driftChecksFailed : metrics.driftChecksAgreed);
    resyncAt = Clock::now() + resyncAfter;
    return;
  }
  ++metrics.driftChecksDrifted;
  support::Printf("dashboards drifted: %zu missing, %zu not from the files; synchronising\n", missing, foreign);
  runHandlers(false);
}
