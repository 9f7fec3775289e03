#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// One run brings the server in line with the files that match `glob` (in byte order of the
// names). Delete-first deletes every dashboard the server's search lists, then imports the files;
// import-first imports the files and, only when every import succeeded, deletes the dashboards
// that no import produced. Each run first loads the client's token.
class GrafanaDashboardUpdater final : public Updater {
 public:
  GrafanaDashboardUpdater(std::unique_ptr<grafana::DashboardsInterface> client, std::string glob,
                          support::SyncOrder order = support::SyncOrder::DeleteFirst)
      : client(std::move(client)), glob(std::move(glob)), order(order) {}

  RunResult OnModify() override;

 private:
  // What the import phase leaves behind.
  struct Imports {
    size_t failed = 0;   // files not imported: open failure, no answer or a refusal
    size_t unnamed = 0;  // imports whose answer named neither uid nor uri
    bool retry = false;  // an import got no answer or a 5xx refusal
    std::set<std::string> uids;
    std::set<std::string> uris;
  };
  // How one file's import ended.
  struct Import {
    std::optional<std::string> failure;  // the text of its error line
    bool retry = false;
    grafana::ImportAnswer answer;
  };

  RunResult deleteFirst();
  RunResult importFirst();
  support::Expected<void> deleteDashboards(const std::vector<grafana::GrafanaDashboard>& hits);
  support::Expected<std::vector<std::string>> listFiles();
  Imports createDashboardsFromFiles(const std::vector<std::string>& paths);
  Import createDashboardFromFile(const std::string& path);

  std::unique_ptr<grafana::DashboardsInterface> client;
  std::string glob;
  support::SyncOrder order;
};

}  // namespace updater
