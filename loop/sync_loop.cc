#include "loop/sync_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <span>
#include <utility>

#include "support/errno_text.h"
#include "support/logger.h"
#include "support/metrics.h"

namespace loop {
namespace {

using namespace std::chrono_literals;

// The least time between two failed waits, so that a broken descriptor cannot flood the log.
constexpr auto failedWaitPause = 1s;
constexpr std::chrono::seconds longestRetryWait = 300s;

void earliest(std::optional<Clock::time_point>& due, std::optional<Clock::time_point> other) {
  if (other && (!due || *other < *due)) due = other;
}

bool passed(const std::optional<Clock::time_point>& at, Clock::time_point now) { return at && now >= *at; }

// The poll timeout until `due`: whole milliseconds rounded up, so that the loop never wakes
// just before a deadline; -1 (for ever) without one.
int timeoutUntil(std::optional<Clock::time_point> due) {
  if (!due) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

SyncLoop::SyncLoop(Source& source, std::vector<std::unique_ptr<updater::Updater>> handlers, LoopOptions options)
    : source(source),
      handlers(std::move(handlers)),
      options(std::move(options)),
      window(this->options.changeQuiet, this->options.changeCap) {}

void SyncLoop::Run() {
  Run([] { return false; });
  // The loop returns only when asked to stop, which the service never asks.
  std::unreachable();
}

void SyncLoop::Run(const std::function<bool()>& stop, std::optional<Clock::time_point> wakeBy) {
  std::vector<pollfd> watched;
  Step();
  while (!stop()) {
    std::optional<Clock::time_point> wake = due();
    earliest(wake, wakeBy);
    // After a failed wait the descriptors are left out and the poll is a plain timer.
    const bool paused = Clock::now() < pollResumes;
    if (paused) earliest(wake, pollResumes);
    watched.clear();
    if (!paused) source.AddPollFds(watched);
    const size_t sourceFds = watched.size();
    if (!paused && options.leadership) options.leadership->AddPollFds(watched);
    int ready = ::poll(watched.data(), watched.size(), timeoutUntil(wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      support::Println("error:", support::ErrnoText(errno));
      pollResumes = Clock::now() + failedWaitPause;
      for (pollfd& fd : watched) fd.revents = 0;
    }
    std::span<const pollfd> fds(watched);
    source.Dispatch(fds.first(sourceFds));
    if (options.leadership) options.leadership->Dispatch(fds.subspan(sourceFds));
    Step();
  }
}

std::optional<Clock::time_point> SyncLoop::due() {
  std::optional<Clock::time_point> at = source.Due();
  if (options.leadership) earliest(at, options.leadership->Due());
  if (options.housekeepingDue) earliest(at, options.housekeepingDue());
  earliest(at, window.Due());
  earliest(at, retryAt);
  earliest(at, pruneAt);
  earliest(at, resyncAt);
  return at;
}

void SyncLoop::dropSchedule() {
  window.Taken();
  retryAt.reset();
  resyncAt.reset();
  pruneAt.reset();
  support::ProcessMetrics().retriesPending = 0;
  support::ProcessMetrics().dashboardsPendingPrune = 0;
}

void SyncLoop::Step() {
  if (auto fatal = source.Fatal()) support::Fatal(fatal->Message());
  if (options.housekeepingDue) {
    if (passed(options.housekeepingDue(), Clock::now())) options.housekeeping();
  }
  const bool leading = !options.leadership || options.leadership->Leading();
  const bool changed = source.TakeChanged();
  if (!leading) {
    // Changes seen meanwhile are not kept: leading again, even in the same term (a renewal that
    // came late but still held), begins with a full run.
    if (wasLeading) dropSchedule();
    termRun = 0;
    wasLeading = false;
    if (source.Ready()) {
      support::ProcessMetrics().ready = true;
      // Where a leader's first run would begin, a follower's start-up is over too.
      beginRuns();
    }
    return;
  }
  wasLeading = true;
  if (!source.Ready()) return;
  if (options.leadership) {
    // Each term begins with a full run, in place of the start-up run.
    if (options.leadership->Term() != termRun) {
      termRun = options.leadership->Term();
      for (const auto& handler : handlers) handler->TermBegins();
      runHandlers(false);
      return;
    }
  } else if (!started) {
    started = true;
    switch (options.startUp) {
      case StartUp::None: support::ProcessMetrics().ready = true; break;
      case StartUp::Announced:
        support::Println("Synchronising at start-up");
        runHandlers(false);
        return;
      case StartUp::OnceReady: runHandlers(false); return;
    }
  }
  if (changed) window.Changed(Clock::now());
  // Asked again for each entry: a run just now may have moved what is due.
  const Clock::time_point now = Clock::now();
  if (passed(window.Due(), now)) {
    runHandlers(false);
  } else if (passed(retryAt, now)) {
    runHandlers(true);
  } else if (passed(pruneAt, now)) {
    runHandlers(false);
  } else if (passed(resyncAt, now)) {
    checkForDrift();
  }
}

void SyncLoop::beginRuns() {
  if (runsBegun) return;
  runsBegun = true;
  source.RunsStarted();
}

void SyncLoop::runHandlers(bool isRetry) {
  support::Metrics& metrics = support::ProcessMetrics();
  beginRuns();
  // The run lists the files as they are now: it takes every change seen so far.
  window.Taken();
  const Clock::time_point began = Clock::now();
  // The run's outcome is its handlers' worst.
  updater::Outcome outcome = updater::Outcome::Clean;
  bool incomplete = false;
  pruneAt.reset();
  for (const auto& handler : handlers) {
    updater::RunResult done = handler->OnModify();
    if (done.error) support::Println(done.logFields, "error:", done.error->Message());
    outcome = std::max(outcome, done.outcome);
    incomplete = incomplete || done.incomplete;
    earliest(pruneAt, done.pruneDue);
  }
  const Clock::time_point ended = Clock::now();
  const std::time_t endedUnix = std::time(nullptr);
  metrics.lastRunDurationMicros = std::chrono::duration_cast<std::chrono::microseconds>(ended - began).count();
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
  if (outcome == updater::Outcome::Clean && options.resyncAfter > 0s) resyncAt = ended + options.resyncAfter;

  if (outcome != updater::Outcome::Retry || options.retryAfter <= 0s) {
    retryAt.reset();
    metrics.retriesPending = 0;
    return;
  }
  // Doubling never shortens a first wait that is longer than the cap.
  retryWait = isRetry ? std::min(retryWait * 2, std::max(retryWait, longestRetryWait)) : options.retryAfter;
  retryAt = ended + retryWait;
  metrics.retriesPending = 1;
  support::Println(support::LogFields{.retrySeconds = retryWait.count()}, "retrying in", retryWait.count(), "s");
}

void SyncLoop::checkForDrift() {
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
    resyncAt = Clock::now() + options.resyncAfter;
    return;
  }
  ++metrics.driftChecksDrifted;
  support::Printf("dashboards drifted: %zu missing, %zu not from the files; synchronising\n", missing, foreign);
  runHandlers(false);
}

}  // namespace loop
