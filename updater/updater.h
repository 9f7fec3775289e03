#pragma once

#include <memory>
#include <string>

#include "grafana/dashboard.h"
#include "support/error.h"

namespace updater {

// A handler that the watch loop runs at every change of the ConfigMap.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual support::Expected<void> OnModify() = 0;
};

// One run deletes every dashboard that the server's search lists, then imports every file that
// matches `glob`, in byte order of the names.
class GrafanaDashboardUpdater final : public Updater {
 public:
  GrafanaDashboardUpdater(std::unique_ptr<grafana::DashboardsInterface> client, std::string glob)
      : client(std::move(client)), glob(std::move(glob)) {}

  support::Expected<void> OnModify() override;

 private:
  support::Expected<void> deleteAllDashboards();
  support::Expected<void> createDashboardsFromFiles();
  support::Expected<void> createDashboardFromFile(const std::string& path);

  std::unique_ptr<grafana::DashboardsInterface> client;
  std::string glob;
};

}  // namespace updater
