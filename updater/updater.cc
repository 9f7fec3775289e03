#include "updater/updater.h"

#include <openssl/evp.h>

#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"
#include "support/reader.h"
#include "updater/dashboard_file.h"
#include "updater/stored_model.h"

namespace updater {
namespace {

// A run that may delete nothing because the source does not know all its files says why, per part.
bool holdsBackDeletes(const std::vector<std::string>& unknown) {
  for (const std::string& part : unknown) {
    support::Println("not deleting anything: the ConfigMaps of " + part + " are not known yet");
  }
  return !unknown.empty();
}

std::expected<std::vector<SourceFile>, RunResult> listed(FileSource& source) {
  auto listing = source.List();
  if (!listing) return std::unexpected(RunResult{listing.error().retry ? Outcome::Retry : Outcome::Failed,
                                                 listing.error().error});
  return std::move(*listing);
}

// A gateway's answer or a server not there yet: the moment's fault, which a retry may mend. Any
// other refusal is the request's own and would be refused again.
bool worthRetry(int status) { return status == 502 || status == 503 || status == 504; }

// The log fields of a line about one hit: its slug, its uid when the server names one, and the
// status of a refusal.
support::LogFields hitFields(const grafana::GrafanaDashboard& hit, const std::string& slug,
                             std::optional<int> status = std::nullopt) {
  return {.slug = slug, .uid = hit.Uid.empty() ? std::nullopt : std::optional(hit.Uid), .status = status};
}

// The folder's titles joined by "/", as its log field.
std::string folderPath(const std::vector<std::string>& titles) {
  std::string path;
  for (const auto& title : titles) path += (path.empty() ? "" : "/") + title;
  return path;
}

}  // namespace

void GrafanaDashboardUpdater::Produced::Add(const std::string& uid, const std::string& uri) {
  // By uid, which survives a changed title; the uri only where the server names no uid.
  if (!uid.empty()) {
    uids.insert(uid);
  } else {
    uris.insert(uri);
  }
}

// The uri is tried even when the hit has a uid, because the import's answer may have named none
// and so left only the uri on record.
bool GrafanaDashboardUpdater::Produced::Holds(const grafana::GrafanaDashboard& hit) const {
  return (!hit.Uid.empty() && uids.contains(hit.Uid)) || uris.contains(hit.Uri);
}

std::optional<GrafanaDashboardUpdater::Ground> GrafanaDashboardUpdater::groundOf(
    const std::optional<grafana::Folder>& in, const std::vector<grafana::GrafanaDashboard>& hits) const {
  if (!in) return std::nullopt;
  Ground ground{{in->Uid}, {}};
  if (in->Id != 0) ground.ids.insert(in->Id);
  if (!options.subfolders) return ground;
  // A folder hit names its parent: take in the folders whose parent is in, until none is left.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& hit : hits) {
      if (hit.IsDashboard() || hit.Uid.empty() || ground.uids.contains(hit.Uid) || !inScope(hit, ground)) continue;
      ground.uids.insert(hit.Uid);
      if (hit.Id != 0) ground.ids.insert(hit.Id);
      grew = true;
    }
  }
  return ground;
}

bool GrafanaDashboardUpdater::inScope(const grafana::GrafanaDashboard& hit, const std::optional<Ground>& ground) {
  if (!ground) return true;
  // Servers before 8.0 name a hit's folder by id alone; General has neither.
  if (!hit.FolderUid.empty()) return ground->uids.contains(hit.FolderUid);
  return hit.FolderId != 0 && ground->ids.contains(hit.FolderId);
}

bool GrafanaDashboardUpdater::maySend() {
  if (stopped) return false;
  if (!options.maySend) return true;
  if (auto may = options.maySend(); !may) stopped = may.error();
  return !stopped;
}

RunResult GrafanaDashboardUpdater::OnModify() {
  lastClean.reset();
  stopped.reset();
  if (auto token = client->LoadToken(); !token) return {Outcome::Retry, token.error()};
  folder.reset();
  subfolders.clear();
  if (!options.folder.empty()) {
    if (!maySend()) return stoppedRun();
    auto found = client->FindOrCreateFolder(options.folder);
    if (!found) return {Outcome::Retry, found.error(), {.folder = folderPath(options.folder)}};
    folder = std::move(*found);
  }
  const std::vector<std::string> unknown = files->Unknown();
  RunResult result = options.order == support::SyncOrder::ImportFirst ? importFirst(unknown) : deleteFirst(unknown);
  if (!unknown.empty()) {
    result.incomplete = true;
    result.outcome = std::max(result.outcome, Outcome::Partial);
    lastClean.reset();
  }
  return result;
}

RunResult GrafanaDashboardUpdater::deleteFirst(const std::vector<std::string>& unknown) {
  Left left{.folder = folder};
  std::optional<Outcome> deleted;
  if (!holdsBackDeletes(unknown)) {
    if (!maySend()) return stoppedRun();
    support::Println("Retrieving existing dashboards");
    auto hits = client->Search();
    if (!hits) return {Outcome::Retry, hits.error()};
    // Without a folder every hit is deleted, folders too (which servers since 8.0 refuse).
    if (folder || options.subfolders) {
      const auto ground = groundOf(folder, *hits);
      std::erase_if(*hits, [&](const auto& hit) { return !hit.IsDashboard() || !inScope(hit, ground); });
    }
    auto done = deleteDashboards(*hits, left.undeletable);
    if (stopped) return stoppedRun();
    if (!done) return {Outcome::Retry, done.error()};
    deleted = *done;
  }
  auto files = listed(*this->files);
  if (!files) return files.error();
  Imports imports = createDashboardsFromFiles(*files);
  if (stopped) return stoppedRun();
  if (imports.retry || deleted == Outcome::Retry) return {Outcome::Retry};
  if (imports.failed > 0) return {Outcome::Partial};
  left.produced = std::move(imports.produced);
  lastClean = std::move(left);
  return {};
}

RunResult GrafanaDashboardUpdater::importFirst(const std::vector<std::string>& unknown) {
  auto files = listed(*this->files);
  if (!files) return files.error();
  Imports imports = createDashboardsFromFiles(*files);
  if (stopped) return stoppedRun();
  // Deleting now would take dashboards whose replacement did not land: keep them until a run
  // where every file is in.
  if (imports.failed > 0) {
    support::Println("not deleting anything: " + std::to_string(imports.failed) + " imports failed");
    heldAgain(imports.produced);
    return {imports.retry ? Outcome::Retry : Outcome::Partial};
  }
  if (holdsBackDeletes(unknown)) {
    heldAgain(imports.produced);
    return {Outcome::Partial};
  }
  if (!maySend()) return stoppedRun();
  support::Println("Retrieving existing dashboards");
  auto hits = client->Search();
  if (!hits) return {Outcome::Retry, hits.error()};
  const auto ground = groundOf(folder, *hits);
  std::vector<grafana::GrafanaDashboard> stale;
  for (const auto& hit : *hits) {
    if (hit.IsDashboard() && inScope(hit, ground) && !imports.produced.Holds(hit)) stale.push_back(hit);
  }
  Left left{.folder = folder};
  RunResult result;
  auto deleted = deleteDashboards(pastTheirDelay(std::move(stale), left.kept, result.pruneDue), left.undeletable);
  if (stopped) return stoppedRun();
  if (!deleted) return {Outcome::Retry, deleted.error(), {}, false, result.pruneDue};
  if (*deleted == Outcome::Retry) return {Outcome::Retry, std::nullopt, {}, false, result.pruneDue};
  left.produced = std::move(imports.produced);
  lastClean = std::move(left);
  return result;
}

void GrafanaDashboardUpdater::heldAgain(const Produced& produced) {
  std::erase_if(withoutFile, [&](const auto& noted) {
    return produced.uids.contains(noted.first) ||
           (noted.first.starts_with("uri ") && produced.uris.contains(noted.first.substr(4)));
  });
  support::ProcessMetrics().dashboardsPendingPrune = withoutFile.size();
}

std::vector<grafana::GrafanaDashboard> GrafanaDashboardUpdater::pastTheirDelay(
    std::vector<grafana::GrafanaDashboard> stale, Produced& kept,
    std::optional<std::chrono::steady_clock::time_point>& due) {
  if (options.pruneDelay <= std::chrono::seconds(0)) return stale;
  const auto now = options.now();
  // Only the dashboards still without a file stay noted: one that a file holds again (or that is
  // gone) starts afresh if it is ever without one again.
  std::map<std::string, std::chrono::steady_clock::time_point> still;
  std::vector<grafana::GrafanaDashboard> past;
  for (auto& hit : stale) {
    std::string key = hit.Uid.empty() ? "uri " + hit.Uri : hit.Uid;
    auto noted = withoutFile.find(key);
    const auto since = noted != withoutFile.end() ? noted->second : now;
    // A dashboard whose delete the server refuses stays noted, so later runs try it again at once.
    still.emplace(std::move(key), since);
    if (now - since >= options.pruneDelay) {
      past.push_back(std::move(hit));
      continue;
    }
    if (noted == withoutFile.end()) {
      const std::string slug = hit.Slug();
      support::Println(hitFields(hit, slug), "Keeping dashboard: " + slug + " (no file holds it; deleted after " +
                                                 std::to_string(options.pruneDelay.count()) + " s)");
    }
    kept.Add(hit.Uid, hit.Uri);
    if (!due || since + options.pruneDelay < *due) due = since + options.pruneDelay;
  }
  withoutFile = std::move(still);
  support::ProcessMetrics().dashboardsPendingPrune = withoutFile.size() - past.size();
  return past;
}

support::Expected<Outcome> GrafanaDashboardUpdater::deleteDashboards(
    const std::vector<grafana::GrafanaDashboard>& hits, Produced& refused) {
  support::Metrics& metrics = support::ProcessMetrics();
  support::Printf("Deleting %zu dashboards\n", hits.size());
  Outcome outcome = Outcome::Clean;
  for (const auto& hit : hits) {
    const std::string slug = hit.Slug();
    if (!maySend()) return outcome;
    support::Println(hitFields(hit, slug), "Deleting dashboard:", slug);
    auto refusal = client->Delete(hit);
    if (!refusal) return std::unexpected(refusal.error());
    if (*refusal) {
      ++metrics.deleteRefusals;
      support::Println(hitFields(hit, slug, (*refusal)->Status), "error: deleting " + slug + ":", (*refusal)->Message);
      if (worthRetry((*refusal)->Status)) outcome = Outcome::Retry;
      // A dashboard the server will not delete (one it provisions itself) stays on purpose.
      refused.Add(hit.Uid, hit.Uri);
    } else if (hit.IsDashboard()) {
      ++metrics.dashboardsDeleted;
    }
  }
  return outcome;
}

support::Expected<const grafana::Folder*> GrafanaDashboardUpdater::folderOf(const SourceFile& file) {
  if (file.folder.empty()) return folder ? &*folder : nullptr;
  auto found = subfolders.find(file.folder);
  if (found == subfolders.end()) {
    std::vector<std::string> titles = options.folder;
    titles.insert(titles.end(), file.folder.begin(), file.folder.end());
    if (!maySend()) return std::unexpected(*stopped);
    found = subfolders.emplace(file.folder, client->FindOrCreateFolder(titles)).first;
  }
  if (!found->second) return std::unexpected(found->second.error());
  return &*found->second;
}

GrafanaDashboardUpdater::Imports GrafanaDashboardUpdater::createDashboardsFromFiles(
    const std::vector<SourceFile>& files) {
  Imports imports;
  std::map<std::string, std::string> uidFiles;  // the first file of each uid in this run
  DatasourceCache datasources;
  if (options.skipUnchanged) {
    // What is not a file of this run any more is forgotten.
    std::set<std::string_view> names;
    for (const auto& file : files) names.insert(file.name);
    std::erase_if(remembered, [&](const auto& entry) { return !names.contains(entry.first); });
    size_t withGeneration = 0;
    for (const auto& [name, memory] : remembered) withGeneration += memory.generation.has_value();
    if (!maySend()) return imports;
    view->Begin(withGeneration, files.size());
    if (view->WantsPlan()) view->Plan(plannedReads(files));
  }
  for (const auto& file : files) {
    // One file's failure must not stop the others, but it must not pass unnoticed either.
    Import import = createDashboardFromFile(file, uidFiles, datasources);
    if (stopped) break;
    if (import.failure) {
      support::Println(support::LogFields{.path = file.name, .status = import.status}, "error: " + file.name + ":",
                       *import.failure);
      ++imports.failed;
      imports.retry = imports.retry || import.retry;
      continue;
    }
    imports.produced.Add(import.answer.Uid, import.answer.ImportedUri);
  }
  if (options.skipUnchanged) view->End();
  return imports;
}

GrafanaDashboardUpdater::ContentKey GrafanaDashboardUpdater::keyOf(std::string_view content) {
  ContentKey key{.size = content.size()};
  unsigned int length = 0;
  // EVP_Digest fails only without memory; the key then matches no remembered content.
  key.known = EVP_Digest(content.data(), content.size(), key.digest.data(), &length, EVP_sha256(), nullptr) == 1;
  return key;
}

std::vector<PlannedRead> GrafanaDashboardUpdater::plannedReads(const std::vector<SourceFile>& files) const {
  std::vector<PlannedRead> plan;
  plan.reserve(files.size());
  for (const auto& file : files) {
    if (file.error) continue;
    std::optional<DashboardFileContent> read;
    if (!file.bytes) {
      auto content = ReadDashboardFile(file.name);
      if (!content || content->oversized) continue;
      read = std::move(*content);
    }
    const std::string_view bytes = file.bytes ? std::string_view(*file.bytes) : std::string_view(read->bytes);
    // Bytes held in memory are the same content while they are the same object: no digest needed.
    if (auto it = remembered.find(file.name);
        it != remembered.end() && ((file.bytes && it->second.bytes == file.bytes) || it->second.content == keyOf(bytes))) {
      plan.push_back({it->second.uid, it->second.generation});
      continue;
    }
    // Shaped here for its uid alone: without its folder, and without asking the server anything.
    auto content = file.bytes ? DecodeDashboardContent(*file.bytes) : std::move(*read);
    if (!content) continue;
    ShapeOptions shape{.fileName = file.fileName,
                       .datasourceUids = &options.datasources,
                       .serverDatasources = [] { return support::Expected<const std::vector<grafana::Datasource>*>(
                                                     support::Fail("not asked ahead")); },
                       .folder = nullptr};
    auto body = ShapeDashboardFile(std::move(content->bytes), shape);
    if (body && !body->uid.empty() && body->overwrite && body->stored) plan.push_back({body->uid, std::nullopt});
  }
  return plan;
}

GrafanaDashboardUpdater::Import GrafanaDashboardUpdater::createDashboardFromFile(
    const SourceFile& file, std::map<std::string, std::string>& uidFiles, DatasourceCache& datasources) {
  const std::string& path = file.name;
  auto failed = [&](std::string text, bool retry = false) {
    support::Println(support::LogFields{.path = path}, "Creating dashboard from:", path);
    return Import{std::move(text), retry};
  };
  if (file.error) return failed(*file.error);
  if (options.skipUnchanged && file.bytes) {
    if (std::optional<Import> skipped = unchangedAsRemembered(file, uidFiles)) return std::move(*skipped);
  }
  auto content = file.bytes ? DecodeDashboardContent(*file.bytes) : ReadDashboardFile(path);
  if (!content) return failed(content.error().Message());
  ContentKey contentKey;
  if (options.skipUnchanged) {
    auto known = remembered.find(file.name);
    contentKey = known != remembered.end() && file.bytes && known->second.bytes == file.bytes
                     ? known->second.content
                     : keyOf(file.bytes ? std::string_view(*file.bytes) : std::string_view(content->bytes));
  }
  auto into = folderOf(file);
  if (stopped) return {};
  if (!into) return failed(into.error().Message(), true);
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
      return {std::move(text), worthRetry(created->refusal->Status), {}, created->refusal->Status};
    }
    ++metrics.dashboardsImported;
    return {std::nullopt, false, std::move(*created)};
  };
  if (content->oversized) {
    // Too large to examine: sent as it stands, streamed.
    if (!maySend()) return {};
    support::Println(support::LogFields{.path = path}, "Creating dashboard from:", path);
    auto file = support::FileReader::Open(path);
    if (!file) return {file.error().Message()};
    return answered(client->Create(*file), nullptr);
  }

  ShapeOptions shape{.fileName = file.fileName,
                     .datasourceUids = &options.datasources,
                     .serverDatasources = [&] { return serverDatasources(datasources); },
                     .folder = *into};
  auto body = ShapeDashboardFile(std::move(content->bytes), shape);
  if (!body) return failed(body.error().Message(), datasources.retry);
  if (!body->uid.empty()) {
    auto [first, isFirst] = uidFiles.emplace(body->uid, path);
    if (!isFirst) return failed("uid " + body->uid + " is also in " + first->second);
  }

  // Only a body that overwrites can be left out: without "overwrite" the import is the file's
  // own test of the stored version, and its refusal must show.
  const bool compared = options.skipUnchanged && !body->uid.empty() && body->overwrite && body->stored;
  if (compared) {
    auto same = unchanged(file, contentKey, *body, *into ? (*into)->Uid : "", body->stored->folderUid);
    if (!same) return failed(same.error().Message(), true);
    if (*same) {
      support::Println(support::LogFields{.path = path}, "Unchanged dashboard from:", path);
      ++metrics.dashboardsSkipped;
      return {std::nullopt, false, grafana::ImportAnswer{std::nullopt, body->uid, ""}};
    }
  }
  if (!maySend()) return {};
  support::Println(support::LogFields{.path = path}, "Creating dashboard from:", path);
  Import import = answered(client->Create(std::string_view(body->bytes)), &*body);
  if (compared && !import.failure) rememberImport(file.name, body->uid);
  return import;
}

void GrafanaDashboardUpdater::rememberImport(const std::string& name, const std::string& uid) {
  // The import made the version after the one listed: a list that names that version later
  // names this import (a later write by anyone would name a higher one). A dashboard the list
  // did not name is left to be compared: a new one's first version tells nothing.
  auto known = remembered.find(name);
  const std::optional<ListedMeta> listed = view->Listed(uid);
  if (known != remembered.end() && known->second.uid == uid && listed) known->second.generation = listed->generation + 1;
}

support::Expected<const std::vector<grafana::Datasource>*> GrafanaDashboardUpdater::serverDatasources(
    DatasourceCache& cache) {
  if (!cache.listing) {
    if (!maySend()) return std::unexpected(*stopped);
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

std::optional<GrafanaDashboardUpdater::Import> GrafanaDashboardUpdater::unchangedAsRemembered(
    const SourceFile& file, std::map<std::string, std::string>& uidFiles) {
  auto known = remembered.find(file.name);
  if (known == remembered.end() || !known->second.generation || known->second.bytes != file.bytes) return std::nullopt;
  const Remembered& memory = known->second;
  auto into = folderOf(file);
  if (!into || memory.into != (*into ? (*into)->Uid : "")) return std::nullopt;
  const std::optional<ListedMeta> listed = view->Listed(memory.uid);
  if (!listed || listed->generation != *memory.generation || listed->folderUid != memory.folderUid) return std::nullopt;
  // A uid taken by an earlier file of this run: the shaping path reports it.
  if (!uidFiles.emplace(memory.uid, file.name).second) return std::nullopt;
  support::Println(support::LogFields{.path = file.name}, "Unchanged dashboard from:", file.name);
  ++support::ProcessMetrics().dashboardsSkipped;
  return Import{std::nullopt, false, grafana::ImportAnswer{std::nullopt, memory.uid, ""}};
}

support::Expected<bool> GrafanaDashboardUpdater::unchanged(const SourceFile& file, const ContentKey& content,
                                                            const DashboardBody& body, const std::string& intoUid,
                                                            const std::string& folderUid) {
  const std::optional<ListedMeta> listed = view->Listed(body.uid);
  auto known = remembered.find(file.name);
  // The same bytes found unchanged at the stored version the list names: nothing to compare.
  if (known != remembered.end() && known->second.content == content && known->second.uid == body.uid &&
      known->second.generation && listed && listed->generation == *known->second.generation &&
      listed->folderUid == folderUid) {
    known->second.bytes = file.bytes;  // the same content, perhaps held anew: next time without shaping
    return true;
  }
  Remembered& memory =
      remembered.insert_or_assign(file.name, Remembered{content, body.uid, std::nullopt, file.bytes, intoUid, folderUid})
          .first->second;
  if (!maySend()) return std::unexpected(*stopped);
  auto stored = view->Stored(body.uid);
  if (!stored) return std::unexpected(stored.error());
  // Refused (gone, no right, a gateway's answer): imported as for a change. What cannot be
  // compared is imported too.
  if (stored->refusal || stored->FolderUid != folderUid) return false;
  const bool same =
      CompareStoredModel(stored->Model(), body.Model(), body.uid, body.stored->inputs) == StoredComparison::Same;
  if (same && listed) memory.generation = listed->generation;
  return same;
}

DriftCheck GrafanaDashboardUpdater::CheckForDrift() {
  if (!lastClean) return {};
  if (auto token = client->LoadToken(); !token) return {DriftCheck::Result::Failed, 0, 0, token.error()};
  auto hits = client->Search();
  if (!hits) return {DriftCheck::Result::Failed, 0, 0, hits.error()};
  DriftCheck check;
  Produced listed;
  const auto ground = groundOf(lastClean->folder, *hits);
  for (const auto& hit : *hits) {
    if (!hit.IsDashboard() || !inScope(hit, ground)) continue;
    listed.uids.insert(hit.Uid);
    listed.uris.insert(hit.Uri);
    if (!lastClean->produced.Holds(hit) && !lastClean->undeletable.Holds(hit) && !lastClean->kept.Holds(hit)) {
      ++check.foreign;
    }
  }
  for (const auto& uid : lastClean->produced.uids) check.missing += !listed.uids.contains(uid);
  for (const auto& uri : lastClean->produced.uris) check.missing += !listed.uris.contains(uri);
  if (check.missing > 0 || check.foreign > 0) check.result = DriftCheck::Result::Drifted;
  return check;
}

}  // namespace updater
