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
  return {error.Message() == "syntax error in pattern" ? Outcome::Failed : Outcome::Retry, error};
}

// A gateway's answer or a server not there yet: the moment's fault, which a retry may mend. Any
// other refusal is the request's own and would be refused again.
bool worthRetry(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

bool GrafanaDashboardUpdater::Produced::Holds(const grafana::GrafanaDashboard& hit) const {
  return (!hit.Uid.empty() && uids.contains(hit.Uid)) || uris.contains(hit.Uri);
}

RunResult GrafanaDashboardUpdater::OnModify() {
  lastClean.reset();
  if (auto token = client->LoadToken(); !token) return {Outcome::Retry, token.error()};
  return order == support::SyncOrder::ImportFirst ? importFirst() : deleteFirst();
}

RunResult GrafanaDashboardUpdater::deleteFirst() {
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {Outcome::Retry, hits.error()};
  Left left;
  auto deleted = deleteDashboards(*hits, left.undeletable);
  if (!deleted) return {Outcome::Retry, deleted.error()};
  auto paths = listFiles();
  if (!paths) return listingFailure(paths.error());
  Imports imports = createDashboardsFromFiles(*paths);
  if (imports.retry || *deleted == Outcome::Retry) return {Outcome::Retry};
  if (imports.failed > 0) return {Outcome::Partial};
  left.produced = std::move(imports.produced);
  lastClean = std::move(left);
  return {};
}

RunResult GrafanaDashboardUpdater::importFirst() {
  auto paths = listFiles();
  if (!paths) return listingFailure(paths.error());
  Imports imports = createDashboardsFromFiles(*paths);
  // Deleting now would take dashboards whose replacement did not land: keep them until a run
  // where every file is in.
  if (imports.failed > 0) {
    support::Println("not deleting anything: " + std::to_string(imports.failed) + " imports failed");
    return {imports.retry ? Outcome::Retry : Outcome::Partial};
  }
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {Outcome::Retry, hits.error()};
  std::vector<grafana::GrafanaDashboard> stale;
  for (const auto& hit : *hits) {
    if (hit.IsDashboard() && !imports.produced.Holds(hit)) stale.push_back(hit);
  }
  Left left;
  auto deleted = deleteDashboards(stale, left.undeletable);
  if (!deleted) return {Outcome::Retry, deleted.error()};
  if (*deleted == Outcome::Retry) return {Outcome::Retry};
  left.produced = std::move(imports.produced);
  lastClean = std::move(left);
  return {};
}

support::Expected<Outcome> GrafanaDashboardUpdater::deleteDashboards(
    const std::vector<grafana::GrafanaDashboard>& hits, Produced& refused) {
  support::Metrics& metrics = support::ProcessMetrics();
  support::Printf("Deleting %zu dashboards\n", hits.size());
  Outcome outcome = Outcome::Clean;
  for (const auto& hit : hits) {
    const std::string slug = hit.Slug();
    support::Println("Deleting dashboard:", slug);
    auto refusal = client->Delete(hit);
    if (!refusal) return std::unexpected(refusal.error());
    if (*refusal) {
      ++metrics.deleteRefusals;
      support::Println("error: deleting " + slug + ":", (*refusal)->Message);
      if (worthRetry((*refusal)->Status)) outcome = Outcome::Retry;
      // A dashboard the server will not delete (one it provisions itself) stays on purpose.
      if (!hit.Uid.empty()) {
        refused.uids.insert(hit.Uid);
      } else {
        refused.uris.insert(hit.Uri);
      }
    } else if (hit.IsDashboard()) {
      ++metrics.dashboardsDeleted;
    }
  }
  return outcome;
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
    // By uid, which survives a changed title; the uri only where the server names no uid.
    if (!import.answer.Uid.empty()) {
      imports.produced.uids.insert(import.answer.Uid);
    } else {
      imports.produced.uris.insert(import.answer.ImportedUri);
    }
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
    return {created->refusal->Message, worthRetry(created->refusal->Status)};
  }
  ++metrics.dashboardsImported;
  return {std::nullopt, false, std::move(*created)};
}

DriftCheck GrafanaDashboardUpdater::CheckForDrift() {
  if (!lastClean) return {};
  if (auto token = client->LoadToken(); !token) return {DriftCheck::Result::Failed, 0, 0, token.error()};
  auto hits = client->Search();
  if (!hits) return {DriftCheck::Result::Failed, 0, 0, hits.error()};
  DriftCheck check;
  Produced listed;
  for (const auto& hit : *hits) {
    if (!hit.IsDashboard()) continue;
    listed.uids.insert(hit.Uid);
    listed.uris.insert(hit.Uri);
    if (!lastClean->produced.Holds(hit) && !lastClean->undeletable.Holds(hit)) ++check.foreign;
  }
  for (const auto& uid : lastClean->produced.uids) check.missing += !listed.uids.contains(uid);
  for (const auto& uri : lastClean->produced.uris) check.missing += !listed.uris.contains(uri);
  if (check.missing > 0 || check.foreign > 0) check.result = DriftCheck::Result::Drifted;
  return check;
}

}  // namespace updater
