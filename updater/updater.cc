#include "updater/updater.h"

#include "support/file_pattern.h"
#include "support/logger.h"
#include "support/printable.h"
#include "support/reader.h"

namespace updater {

RunResult GrafanaDashboardUpdater::OnModify() {
  if (auto deleted = deleteAllDashboards(); !deleted) return {deleted.error(), true};
  if (auto created = createDashboardsFromFiles(); !created) return {created.error(), false};
  return {};
}

support::Expected<void> GrafanaDashboardUpdater::deleteAllDashboards() {
  support::Println("Retrieving existing dashboards");
  auto dashboards = client->Search();
  if (!dashboards) return std::unexpected(dashboards.error());
  support::Printf("Deleting %zu dashboards\n", dashboards->size());
  for (const auto& dashboard : *dashboards) {
    std::string slug = dashboard.Slug();
    // The slug is the server's text: escaped in the log so it cannot forge lines, sent unchanged.
    support::Println("Deleting dashboard:", slug);
    auto deleted = client->Delete(dashboard);
    if (!deleted) return std::unexpected(deleted.error());
  }
  return {};
}

support::Expected<void> GrafanaDashboardUpdater::createDashboardsFromFiles() {
  auto paths = support::ListMatches(glob);
  if (!paths) return std::unexpected(paths.error());
  for (const auto& path : *paths) {
    // One file's failure must not stop the others, but it must not pass unnoticed either.
    if (auto created = createDashboardFromFile(path); !created) {
      support::Println("error: " + path + ":", created.error().Message());
    }
  }
  return {};
}

support::Expected<void> GrafanaDashboardUpdater::createDashboardFromFile(const std::string& path) {
  support::Println("Creating dashboard from:", path);
  auto file = support::FileReader::Open(path);
  if (!file) return std::unexpected(file.error());
  auto created = client->Create(*file);
  file->Close();
  if (!created) return std::unexpected(created.error());
  if (created->refusal) return support::Fail(created->refusal->Message);
  return {};
}

}  // namespace updater
