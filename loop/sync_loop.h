#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "loop/change_window.h"
#include "loop/leadership.h"
#include "loop/source.h"
#include "updater/updater.h"

namespace loop {

using Clock = std::chrono::steady_clock;

// What the loop does before the first change.
enum class StartUp {
  None,       // no run owed: ready at once (a directory without DASHSYNC_SYNC_AT_START)
  Announced,  // "Synchronising at start-up", then one run (DASHSYNC_SYNC_AT_START)
  OnceReady,  // one run as soon as the source is ready, without a line (discovery)
};

// What the loop is built with.
struct LoopOptions {
  StartUp startUp = StartUp::None;
  // A change runs once no other came for `changeQuiet`, and at the latest `changeCap` after the
  // first change no run has taken yet (zero quiet: at once).
  std::chrono::milliseconds changeQuiet{0};
  std::chrono::milliseconds changeCap{5000};
  // The first wait before a run that asks for a retry is run again (doubling up to 300 s);
  // zero for no retries.
  std::chrono::seconds retryAfter{0};
  // The period of the drift check after a clean run: each handler compares the server with what
  // its last run left, and a drift runs the handlers; zero for no checks.
  std::chrono::seconds resyncAfter{0};
  // Work of the process's own that the loop does on time while it waits, such as closing idle
  // connections: when it is next due (nothing: not at all), and the work itself.
  std::function<std::optional<Clock::time_point>()> housekeepingDue;
  std::function<void()> housekeeping;
  // Whether this process may write; none: it always may.
  std::shared_ptr<Leadership> leadership;
};

// Decides what runs when: the start-up run, the runs for changes of the source's files (after
// their window), retries, the runs when a prune delay ends, drift checks and housekeeping, all
// on the calling thread and in one poll of the source's (and the elector's) descriptors. Each
// run runs every handler in list order. While another process leads, nothing runs; each new
// term tells the handlers, then makes one full run.
class SyncLoop {
 public:
  SyncLoop(Source& source, std::vector<std::unique_ptr<updater::Updater>> handlers, LoopOptions options);

  // Waits and acts for ever.
  [[noreturn]] void Run();
  // Waits and acts until `stop`, asked before each wait, gives true; no wait lasts past
  // `wakeBy`, so that a bound in `stop` is seen.
  void Run(const std::function<bool()>& stop, std::optional<Clock::time_point> wakeBy = std::nullopt);
  // Acts on what the source reported and on what is due now, without waiting: ends the process
  // on the source's fatal error, makes the start-up run, and at most one run or drift check.
  void Step();

 private:
  // Tells the source, the first time, that its start-up is over: the first run begins (or, for a
  // follower, would begin).
  void beginRuns();
  // One run of every handler; afterwards a retry is scheduled or the schedule ends. A run that
  // is itself a retry doubles the wait, any other starts the schedule afresh.
  void runHandlers(bool isRetry);
  // Asks every handler whether the server drifted; runs them all when one did.
  void checkForDrift();
  // The nearest entry of the schedule, the source's and the elector's timers included.
  std::optional<Clock::time_point> due();
  // Forgets what a term left pending: retries, drift checks, prune runs, waiting changes, and
  // their gauges.
  void dropSchedule();

  Source& source;
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  LoopOptions options;
  ChangeWindow window;
  bool started = false;     // without an elector: the start-up is done
  bool runsBegun = false;   // the first run has begun (or would have, for a follower)
  uint64_t termRun = 0;     // the term whose full run has been made; 0 after a time not leading
  bool wasLeading = false;  // leading at the last step
  std::optional<Clock::time_point> retryAt;   // when the pending retry is due
  std::chrono::seconds retryWait{0};          // the wait that retryAt was scheduled with
  std::optional<Clock::time_point> resyncAt;  // when the next drift check is due
  std::optional<Clock::time_point> pruneAt;   // when the first prune delay of the last run ends
  Clock::time_point pollResumes{};            // after a failed wait, no descriptor before then
};

}  // namespace loop
