#pragma once

#include <memory>
#include <optional>
#include <string>

#include "grafana/dashboard.h"
#include "support/error.h"
#include "support/settings.h"

namespace updater {

// How one run of a handler ended.
struct RunResult {
  std::optional<support::Error> error;  // what ended the run, if anything; the loop logs it
  bool retry = false;                   // the run failed for want of an answer: running it again may help
  // True when the run ended without an error.
  explicit operator bool() const { return !error; }
};

// A handler that the watch loop runs at every change of the ConfigMap.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual RunResult OnModify() = 0;
};

// One run deletes every dashboard that the server's search lists, then imports every file that
// matches `glob`, in byte order of the names.
class GrafanaDashboardUpdater final : public Updater {
 public:
  GrafanaDashboardUpdater(std::unique_ptr<grafana::DashboardsInterface> client, std::string glob,
                          support::SyncOrder order = support::SyncOrder::DeleteFirst)
      : client(std::move(client)), glob(std::move(glob)), order(order) {}

  RunResult OnModify() override;

 private:
  support::Expected<void> deleteAllDashboards();
  support::Expected<void> createDashboardsFromFiles();
  support::Expected<void> createDashboardFromFile(const std::string& path);

  std::unique_ptr<grafana::DashboardsInterface> client;
  std::string glob;
  support::SyncOrder order;
};

}  // namespace updater
