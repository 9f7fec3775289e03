#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/inotify_notifier.h"
#include "updater/updater.h"

// Watches the directory the ConfigMap is mounted into and runs every handler, in list order,
// each time an entry named "..data" is created in it or moved into it.
struct volumeWatcher {
  std::string watchDir;
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  // Runs the handlers once right after the watch is added, as for a change.
  bool syncAtStart = false;
  // The first wait before a run that asks for a retry is run again (doubling up to 300 s);
  // zero for no retries.
  std::chrono::seconds retryAfter{0};
  // Work of the process's own that the loop does on time while it waits, such as closing idle
  // connections: when it is next due (nothing: not at all), and the work itself.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> housekeepingDue;
  std::function<void()> housekeeping;

  // Starts the notifier and the watch loop, logs "Starting...", adds the watch and blocks for
  // ever. A failure to start or to watch logs the error's text and exits with status 1.
  [[noreturn]] void Run();

  // The watch loop: handles the notifier's items one at a time until its stream ends.
  void watchLoop(support::InotifyNotifier& notifier);

  // Handles one item: logs an error item; runs the handlers for a create of "..data" and, after
  // a log line, for a queue overflow; logs and exits with status 1 when the watch has ended.
  void handleItem(const support::NotifierItem& item);

 private:
  void runHandlers();
};
