#include "updater/updater.h"

#include "support/file_pattern.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/reader.h"
#include "updater/kubelet_settle.h"

namespace updater {
namespace {

// A malformed pattern stays malformed; any other listing failure (a directory that could not be
// read) may pass.
RunResult listingFailure(const support::Error& error) {
  return {error, error.Message() != "syntax error in pattern"};
}

}  // namespace

RunResult GrafanaDashboardUpdater::OnModify() {
  if (auto token = client->LoadToken(); !token) return {token.error(), true};
  return order == support::SyncOrder::ImportFirst ? importFirst() : deleteFirst();
}

RunResult GrafanaDashboardUpdater::deleteFirst() {
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {hits.error(), true};
  if (auto deleted = deleteDashboards(*hits); !deleted) return {deleted.error(), true};
  auto paths = listFiles();
  if (!paths) return listingFailure(paths.error());
  return {std::nullopt, createDashboardsFromFiles(*paths).retry};
}

RunResult GrafanaDashboardUpdater::importFirst() {
  auto paths = listFiles();
  if (!paths) return listingFailure(paths.error());
  const Imports imports = createDashboardsFromFiles(*paths);
  // Deleting now would take dashboards whose replacement did not land: keep them until a run
  // where every file is in.
  if (imports.failed > 0) {
    support::Println("not deleting anything: " + std::to_string(imports.failed) + " imports failed");
    return {std::nullopt, imports.retry};
  }
  // An answer that names neither uid nor uri leaves its dashboard indistinguishable from a stale
  // one: deleting could take what was just imported.
  if (imports.unnamed > 0) {
    support::Println("not deleting anything: " + std::to_string(imports.unnamed) +
                     " imports did not name their dashboard");
    return {};
  }
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {hits.error(), true};
  std::vector<grafana::GrafanaDashboard> stale;
  for (const auto& hit : *hits) {
    if (hit.IsDashboard() && !imports.uids.contains(hit.Uid) && !imports.uris.contains(hit.Uri)) {
      stale.push_back(hit);
    }
  }
  if (auto deleted = deleteDashboards(stale); !deleted) return {deleted.error(), true};
  return {};
}

support::Expected<void> GrafanaDashboardUpdater::deleteDashboards(
    const std::vector<grafana::GrafanaDashboard>& hits) {
  support::Metrics& metrics = support::ProcessMetrics();
  support::Printf("Deleting %zu dashboards\n", hits.size());
  for (const auto& hit : hits) {
    const std::string slug = hit.Slug();
    support::Println("Deleting dashboard:", slug);
    auto refusal = client->Delete(hit);
    if (!refusal) return std::unexpected(refusal.error());
    if (*refusal) {
      ++metrics.deleteRefusals;
      support::Println("error: deleting " + slug + ":", (*refusal)->Message);
    } else if (hit.IsDashboard()) {
      ++metrics.dashboardsDeleted;
    }
  }
  return {};
}

support::Expected<std::vector<std::string>> GrafanaDashboardUpdater::listFiles() {
  WaitForKubeletLinks(glob);
  return support::ListMatches(glob);
}

GrafanaDashboardUpdater::Imports GrafanaDashboardUpdater::createDashboardsFromFiles(
    const std::vector<std::string>& paths) {
  Imports imports;
  for (const auto& path : paths) {
    // One file's failure must not stop the others, but it must not pass unnoticed either.
    Import import = createDashboardFromFile(path);
    if (import.failure) {
      support::Println("error: " + path + ":", *import.failure);
      ++imports.failed;
      imports.retry = imports.retry || import.retry;
      continue;
    }
    if (!import.answer.Uid.empty()) imports.uids.insert(import.answer.Uid);
    if (!import.answer.ImportedUri.empty()) imports.uris.insert(import.answer.ImportedUri);
    if (import.answer.Uid.empty() && import.answer.ImportedUri.empty()) ++imports.unnamed;
  }
  return imports;
}

GrafanaDashboardUpdater::Import GrafanaDashboardUpdater::createDashboardFromFile(const std::string& path) {
  support::Println("Creating dashboard from:", path);
  auto file = support::FileReader::Open(path);
  if (!file) return {file.error().Message()};
  auto created = client->Create(*file);
  file->Close();
  if (!created) return {created.error().Message(), true};
  support::Metrics& metrics = support::ProcessMetrics();
  if (created->refusal) {
    ++metrics.importRefusals;
    return {created->refusal->Message, created->refusal->Status >= 500};
  }
  ++metrics.dashboardsImported;
  return {std::nullopt, false, std::move(*created)};
}

}  // namespace updater
