#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kubernetes/discovery.h"
#include "support/inotify_notifier.h"
#include "updater/updater.h"

// Watches the directory the ConfigMap is mounted into and runs every handler, in list order,
// each time an entry named "..data" is created in it or moved into it. With discovery it watches
// the discovered ConfigMaps instead.
class volumeWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  std::string watchDir;
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  // Runs the handlers once right after the watch is added, as for a change.
  bool syncAtStart = false;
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
  // The ConfigMaps discovered through the API, in place of the directory: the loop polls their
  // connections, runs the handlers once every namespace's first list has ended, and then once
  // each time the files changed, changes within changeDelay making one run.
  std::shared_ptr<kubernetes::Discovery> discovery;
  std::chrono::milliseconds changeDelay{500};

  // Starts the notifier, logs "Starting...", adds the watch and runs the watch loop for ever (with
  // discovery, only the loop). A failure to start or to watch logs the error's text and exits
  // with status 1.
  [[noreturn]] void Run();

  // The watch loop on the calling thread, over a notifier that watches watchDir (none with
  // discovery): the start-up run if asked for, then changes, retries and housekeeping as they
  // come, waiting in one poll of the notifier's and discovery's descriptors in between. Before
  // each wait it asks `stop`, and returns once that gives true.
  void watchLoop(support::InotifyNotifier* notifier, const std::function<bool()>& stop);
  void watchLoop(support::InotifyNotifier& notifier, const std::function<bool()>& stop) { watchLoop(&notifier, stop); }

  // Handles one item: runs the handlers for a create of "..data" and, after a log line, for a
  // queue overflow; logs and exits with status 1 when the watch has ended.
  void handleItem(const support::NotifierItem& item);

 private:
  // One run of every handler; afterwards a retry is scheduled or the schedule ends. A run that
  // is itself a retry doubles the wait, any other starts the schedule afresh.
  void runHandlers(bool isRetry);
  // Asks every handler whether the server drifted; runs them all when one did.
  void checkForDrift();

  std::optional<Clock::time_point> retryAt;  // when the pending retry is due
  std::chrono::seconds retryWait{0};         // the wait that retryAt was scheduled with
  std::optional<Clock::time_point> resyncAt;  // when the next drift check is due
  // Discovery's side of the loop: takes what its connections brought and schedules the runs.
  void followDiscovery();
  bool firstRunDone = false;                  // with discovery: the first run has begun
  uint64_t generationRun = 0;                 // the generation of the files that the last run took
  std::optional<Clock::time_point> changeRunAt;  // when the run for a change of the files is due
};
