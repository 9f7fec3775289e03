#include "updater/updater.h"

#include "support/file_pattern.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"
#include "support/reader.h"
#include "updater/dashboard_file.h"
#include "updater/kubelet_settle.h"
#include "updater/stored_model.h"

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

void GrafanaDashboardUpdater::Produced::Add(const std::string& uid, const std::string& uri) {
  // By uid, which survives a changed title; the uri only where the server names no uid.
  if (!uid.empty()) {
    uids.insert(uid);
  } else {
    uris.insert(uri);
  }
}

bool GrafanaDashboardUpdater::Produced::Holds(const grafana::GrafanaDashboard& hit) const {
  return (!hit.Uid.empty() && uids.contains(hit.Uid)) || uris.contains(hit.Uri);
}

bool GrafanaDashboardUpdater::inScope(const grafana::GrafanaDashboard& hit,
                                      const std::optional<grafana::Folder>& in) const {
  if (!hit.IsDashboard()) return false;
  if (!in) return true;
  // Servers before 8.0 name a hit's folder by id alone; General has neither.
  if (!hit.FolderUid.empty()) return hit.FolderUid == in->Uid;
  return in->Id != 0 && hit.FolderId == in->Id;
}

RunResult GrafanaDashboardUpdater::OnModify() {
  lastClean.reset();
  if (auto token = client->LoadToken(); !token) return {Outcome::Retry, token.error()};
  folder.reset();
  if (!options.folder.empty()) {
    auto found = client->FindOrCreateFolder(options.folder);
    if (!found) return {Outcome::Retry, found.error()};
    folder = std::move(*found);
  }
  return options.order == support::SyncOrder::ImportFirst ? importFirst() : deleteFirst();
}

RunResult GrafanaDashboardUpdater::deleteFirst() {
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {Outcome::Retry, hits.error()};
  // Without a folder every hit is deleted, folders too (which servers since 8.0 refuse).
  if (folder) std::erase_if(*hits, [&](const auto& hit) { return !inScope(hit, folder); });
  Left left{.folder = folder};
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
    if (inScope(hit, folder) && !imports.produced.Holds(hit)) stale.push_back(hit);
  }
  Left left{.folder = folder};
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
      refused.Add(hit.Uid, hit.Uri);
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
  std::map<std::string, std::string> uidFiles;  // the first file of each uid in this run
  DatasourceCache datasources;
  for (const auto& path : paths) {
    // One file's failure must not stop the others, but it must not pass unnoticed either.
    Import import = createDashboardFromFile(path, uidFiles, datasources);
    if (import.failure) {
      support::Println("error: " + path + ":", *import.failure);
      ++imports.failed;
      imports.retry = imports.retry || import.retry;
      continue;
    }
    imports.produced.Add(import.answer.Uid, import.answer.ImportedUri);
  }
  return imports;
}

GrafanaDashboardUpdater::Import GrafanaDashboardUpdater::createDashboardFromFile(
    const std::string& path, std::map<std::string, std::string>& uidFiles, DatasourceCache& datasources) {
  auto failed = [&](std::string text, bool retry = false) {
    support::Println("Creating dashboard from:", path);
    return Import{std::move(text), retry};
  };
  auto content = ReadDashboardFile(path);
  if (!content) return failed(content.error().Message());
  support::Metrics& metrics = support::ProcessMetrics();
  auto answered = [&](support::Expected<grafana::ImportAnswer> created, const DashboardBody* body) -> Import {
    if (!created) return {created.error().Message(), true};
    if (created->refusal) {
      ++metrics.importRefusals;
      std::string text = created->refusal->Message;
      if (created->refusal->Status == 412 && body != nullptr && body->shape == DashboardBody::Shape::ImportRequest &&
          !body->overwrite) {
        text += "; the file's import request needs \"overwrite\": true";
      }
      return {std::move(text), worthRetry(created->refusal->Status)};
    }
    ++metrics.dashboardsImported;
    return {std::nullopt, false, std::move(*created)};
  };
  if (content->oversized) {
    // Too large to examine: sent as it stands, streamed.
    support::Println("Creating dashboard from:", path);
    auto file = support::FileReader::Open(path);
    if (!file) return {file.error().Message()};
    return answered(client->Create(*file), nullptr);
  }

  const std::string fileName = support::BasePath(path);
  ShapeOptions shape{.fileName = fileName,
                     .datasourceUids = &options.datasources,
                     .serverDatasources = [&] { return serverDatasources(datasources); },
                     .folder = folder ? &*folder : nullptr};
  auto body = ShapeDashboardFile(std::move(content->bytes), shape);
  if (!body) return failed(body.error().Message(), datasources.retry);
  if (!body->uid.empty()) {
    auto [first, isFirst] = uidFiles.emplace(body->uid, path);
    if (!isFirst) return failed("uid " + body->uid + " is also in " + first->second);
  }

  // Only a body that overwrites can be left out: without "overwrite" the import is the file's
  // own test of the stored version, and its refusal must show.
  if (options.skipUnchanged && !body->uid.empty() && body->overwrite && body->stored) {
    auto same = unchanged(*body, body->stored->folderUid);
    if (!same) return failed(same.error().Message(), true);
    if (*same) {
      support::Println("Unchanged dashboard from:", path);
      ++metrics.dashboardsSkipped;
      return {std::nullopt, false, grafana::ImportAnswer{std::nullopt, body->uid, ""}};
    }
  }
  support::Println("Creating dashboard from:", path);
  return answered(client->Create(std::string_view(body->bytes)), &*body);
}

support::Expected<const std::vector<grafana::Datasource>*> GrafanaDashboardUpdater::serverDatasources(
    DatasourceCache& cache) {
  if (!cache.listing) {
    auto listing = client->Datasources();
    if (!listing) {
      cache.retry = true;
      cache.listing = std::unexpected(listing.error());
    } else if (listing->refusal) {
      cache.retry = worthRetry(listing->refusal->Status);
      cache.listing = support::Fail(listing->refusal->Message + "; map the inputs in DASHSYNC_DATASOURCES");
    } else {
      cache.listing = std::move(listing->datasources);
    }
  }
  if (!*cache.listing) return std::unexpected(cache.listing->error());
  return &**cache.listing;
}

support::Expected<bool> GrafanaDashboardUpdater::unchanged(const DashboardBody& body, const std::string& folderUid) {
  auto stored = client->GetDashboard(body.uid);
  if (!stored) return std::unexpected(stored.error());
  // Refused (gone, no right, a gateway's answer): imported as for a change. What cannot be
  // compared is imported too.
  if (stored->refusal || stored->FolderUid != folderUid) return false;
  return CompareStoredModel(stored->Model(), body.Model(), body.uid, body.stored->inputs) == StoredComparison::Same;
}

DriftCheck GrafanaDashboardUpdater::CheckForDrift() {
  if (!lastClean) return {};
  if (auto token = client->LoadToken(); !token) return {DriftCheck::Result::Failed, 0, 0, token.error()};
  auto hits = client->Search();
  if (!hits) return {DriftCheck::Result::Failed, 0, 0, hits.error()};
  DriftCheck check;
  Produced listed;
  for (const auto& hit : *hits) {
    if (!inScope(hit, lastClean->folder)) continue;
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
