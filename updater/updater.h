#pragma once

#include <chrono>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"
#include "support/logger.h"
#include "support/settings.h"
#include "updater/file_source.h"
#include "updater/stored_view.h"

namespace updater {

struct DashboardBody;

// How one run of a handler ended, from the best to the worst: several handlers' run ends as the
// worst of theirs.
enum class Outcome {
  Clean,    // no error, and every file is in
  Partial,  // no error, but files were refused or unreadable: running again would not mend them
  Retry,    // failed for want of an answer (or a gateway's): running it again may help
  Failed,   // failed in a way that running it again would not mend
};

struct RunResult {
  Outcome outcome = Outcome::Clean;
  std::optional<support::Error> error;  // what ended the run, if anything; the loop logs it
  support::LogFields logFields;         // what the error concerns, for its log line
  bool incomplete = false;  // the source's files were not all known, so nothing was deleted
  // When the first prune delay of a dashboard the run kept ends: a run then deletes it.
  std::optional<std::chrono::steady_clock::time_point> pruneDue;
  // True when the run ended without an error.
  explicit operator bool() const { return !error; }
};

// What a drift check found: whether the server still holds what the last clean run left.
struct DriftCheck {
  enum class Result { Agreed, Drifted, Failed };
  Result result = Result::Agreed;
  size_t missing = 0;  // dashboards the run produced that the server no longer lists
  size_t foreign = 0;  // dashboards in scope that the run neither produced nor failed to delete
  std::optional<support::Error> error;  // why the check failed
};

// A handler that the watch loop runs at every change of the ConfigMap.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual RunResult OnModify() = 0;
  // Compares the server with what the last clean run left; a handler with nothing to compare
  // agrees.
  virtual DriftCheck CheckForDrift() { return {}; }
  // This process leads again after another did: what it noted in an earlier term is stale.
  virtual void TermBegins() {}
};

// What an updater is built with beyond its client and file pattern.
struct UpdaterOptions {
  support::SyncOrder order = support::SyncOrder::DeleteFirst;
  // The service's own folder, its titles from the top down: the files' dashboards go there, and
  // only dashboards there are deleted. Empty: General, and the whole server is the service's.
  std::vector<std::string> folder;
  // The datasource uid for each named input of the files.
  std::map<std::string, std::string, std::less<>> datasources;
  // Leave a file alone when the server holds, in the folder the import would put it in, what its
  // import would store: asked of the server at every run, so a new process needs no memory of its
  // own and a save by hand (of the content, or a move) is always seen.
  bool skipUnchanged = false;
  // The folders below the service's folder, at any depth, are its ground too (files name their
  // own folders there), and no folder is ever deleted.
  bool subfolders = false;
  // Asked before each request of a run, reads as well as writes (the search, reads of what the
  // server holds, datasources, folder look-up and create, import, delete): an error ends the run
  // there, Partial, with that error as its line, and nothing more is sent. Empty: always.
  std::function<support::Expected<void>()> maySend;
  // Import-first: a dashboard that no file holds any more is deleted only once no file has held
  // it for this long, counted from the first run that could delete it; zero: at once. Writes
  // that come as two (a key removed from one ConfigMap, added to another) then move it.
  std::chrono::seconds pruneDelay{0};
  // The clock of the prune delays.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // How skip-unchanged reads what the server holds; the default reads each uid when it is asked for.
  ServerViewOptions reads;
};

// One run brings the server in line with the files of its source (for a file pattern: the
// matching entries in byte order of their names). Delete-first deletes every dashboard in scope that the server's search lists, then
// imports the files; import-first imports the files and, only when every import succeeded,
// deletes the dashboards in scope that no import produced. Each run first loads the client's
// token, then finds (or makes) the folder.
class GrafanaDashboardUpdater final : public Updater {
 public:
  GrafanaDashboardUpdater(std::unique_ptr<grafana::DashboardsInterface> client, std::unique_ptr<FileSource> files,
                          UpdaterOptions options = {})
      : client(std::move(client)),
        files(std::move(files)),
        options(std::move(options)),
        view(std::make_unique<ServerView>(*this->client, this->options.reads)) {}
  GrafanaDashboardUpdater(std::unique_ptr<grafana::DashboardsInterface> client, std::string glob,
                          UpdaterOptions options = {})
      : GrafanaDashboardUpdater(std::move(client), std::make_unique<DirectorySource>(std::move(glob)),
                                std::move(options)) {}

  RunResult OnModify() override;
  DriftCheck CheckForDrift() override;
  // While another process led, a file may have held a dashboard again: each prune delay starts
  // afresh, on the side of keeping.
  void TermBegins() override { withoutFile.clear(); }

 private:
  // The dashboards a run's imports produced: by uid, or by uri for answers that name no uid.
  struct Produced {
    std::set<std::string> uids;
    std::set<std::string> uris;
    void Add(const std::string& uid, const std::string& uri);
    bool Holds(const grafana::GrafanaDashboard& hit) const;
  };
  // What the import phase leaves behind.
  struct Imports {
    size_t failed = 0;   // files not imported: unreadable, no answer or a refusal
    bool retry = false;  // an import got no answer, or a gateway's refusal
    Produced produced;
  };
  // How one file's import ended.
  struct Import {
    std::optional<std::string> failure;  // the text of its error line
    bool retry = false;
    grafana::ImportAnswer answer;
    std::optional<int> status;  // the HTTP status of a refused import
  };
  // What a clean run left on the server, for the drift check.
  struct Left {
    Produced produced;
    Produced undeletable;  // hits whose delete the server refused
    Produced kept;         // hits kept for their prune delay
    std::optional<grafana::Folder> folder;
  };
  // The folders whose dashboards are the service's, by uid and (for servers that name none) by id.
  struct Ground {
    std::set<std::string> uids;
    std::set<int64_t> ids;
  };
  // The server's datasources, asked for once per run and only when a file needs them.
  struct DatasourceCache {
    std::optional<support::Expected<std::vector<grafana::Datasource>>> listing;
    bool retry = false;  // the listing failed in a way a retry may mend
  };

  // `unknown`: the parts of the source not known yet, which hold back every deletion.
  RunResult deleteFirst(const std::vector<std::string>& unknown);
  RunResult importFirst(const std::vector<std::string>& unknown);
  // Deletes the hits, adding the refused ones to `refused`. Its outcome is
  // Clean, Retry for a gateway's refusal, or an error.
  support::Expected<Outcome> deleteDashboards(const std::vector<grafana::GrafanaDashboard>& hits,
                                              Produced& refused);
  Imports createDashboardsFromFiles(const std::vector<SourceFile>& files);
  Import createDashboardFromFile(const SourceFile& file, std::map<std::string, std::string>& uidFiles,
                                 DatasourceCache& datasources);
  // The folder a file's dashboard goes to, found (or made) once per run; null for General.
  support::Expected<const grafana::Folder*> folderOf(const SourceFile& file);
  // The server's datasources, read at the first call of a run.
  support::Expected<const std::vector<grafana::Datasource>*> serverDatasources(DatasourceCache& cache);
  // What tells one content of a file from another, within the process: its SHA-256, so that no
  // two contents are ever taken for one (a weaker hash could call a changed file unchanged).
  struct ContentKey {
    std::array<unsigned char, 32> digest{};
    size_t size = 0;
    bool known = false;  // the digest was made; an unknown key equals none
    bool operator==(const ContentKey& other) const {
      return known && other.known && size == other.size && digest == other.digest;
    }
  };
  // Of each file by name, since the last run that shaped it: its content, its uid, and the stored
  // version at which the server held what its import would store (none when it did not).
  struct Remembered {
    ContentKey content;
    std::string uid;
    std::optional<int64_t> generation;
    std::shared_ptr<const std::string> bytes;  // the content held in memory, when the source holds it
    std::string into;       // the uid of the folder it was shaped for ("" for General)
    std::string folderUid;  // the folder its import puts it in
  };
  // The import of a file the source holds in memory, skipped without shaping it: the same bytes,
  // shaped for the same folder, found unchanged at the stored version and folder that the list
  // names now. None when any of that does not hold.
  std::optional<Import> unchangedAsRemembered(const SourceFile& file, std::map<std::string, std::string>& uidFiles);
  static ContentKey keyOf(std::string_view content);
  // The uids the run's files will ask the stored view about, in file order, as far as they can be
  // told without the server.
  std::vector<PlannedRead> plannedReads(const std::vector<SourceFile>& files) const;
  // Whether the server holds the body's dashboard, in `folderUid`, as its import would store it;
  // an error when the read got no answer.
  support::Expected<bool> unchanged(const SourceFile& file, const ContentKey& content, const DashboardBody& body,
                                    const std::string& intoUid, const std::string& folderUid);
  // After the import of a file that was compared: the stored version it made, where the list
  // tells it.
  void rememberImport(const std::string& name, const std::string& uid);
  // The folders in scope when the service has one (`in`): it, and with subfolders every folder
  // below it that the hits show. Null: the whole server.
  std::optional<Ground> groundOf(const std::optional<grafana::Folder>& in,
                                 const std::vector<grafana::GrafanaDashboard>& hits) const;
  // Whether a hit is the service's: a dashboard on its ground.
  static bool inScope(const grafana::GrafanaDashboard& hit, const std::optional<Ground>& ground);
  // Asks options.maySend; false, keeping its error as `stopped`, when the run must end.
  bool maySend();
  // The end of a run that maySend stopped.
  RunResult stoppedRun() const { return {Outcome::Partial, *stopped}; }
  // A run that deletes nothing still saw files hold these: their delays, if noted, end here.
  void heldAgain(const Produced& produced);
  // Of the dashboards that no file holds, those whose prune delay has ended. The others are
  // added to `kept` (a line for each the first time), and `due` is when the first delay ends.
  std::vector<grafana::GrafanaDashboard> pastTheirDelay(std::vector<grafana::GrafanaDashboard> stale,
                                                        Produced& kept,
                                                        std::optional<std::chrono::steady_clock::time_point>& due);

  std::unique_ptr<grafana::DashboardsInterface> client;
  std::unique_ptr<FileSource> files;
  UpdaterOptions options;
  std::optional<grafana::Folder> folder;      // this run's folder
  // The files' own folders below it, by their titles, as this run found them.
  std::map<std::vector<std::string>, support::Expected<grafana::Folder>> subfolders;
  std::optional<Left> lastClean;              // set by a clean run, cleared by any other
  std::optional<support::Error> stopped;      // why this run may write no more
  // Since when no file has held each dashboard that a run could have deleted, by uid (by "uri
  // URI" where the server names none); in memory only, so a restart starts each delay again.
  std::map<std::string, std::chrono::steady_clock::time_point> withoutFile;
  std::unique_ptr<StoredView> view;
  std::map<std::string, Remembered, std::less<>> remembered;  // by file name
};

}  // namespace updater
