#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grafana/dashboard_list.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/reader.h"

namespace grafana {

// One search hit.
struct GrafanaDashboard {
  int64_t Id = 0;
  std::string Title;
  std::string Uri;
  std::string Uid;   // "uid"; empty when absent or not a string
  std::string Type;  // "type"; e.g. "dash-db" or "dash-folder"; empty when absent or not a string
  std::string FolderUid;  // "folderUid": the folder the hit is in; empty for General or when absent
  int64_t FolderId = 0;   // "folderId"; 0 for General or when absent

  // Uri less one leading "db/" (compared byte for byte), else Uri unchanged.
  std::string Slug() const;
  // A dashboard rather than a folder or anything else: Type is empty or "dash-db".
  bool IsDashboard() const { return Type.empty() || Type == "dash-db"; }

  bool operator==(const GrafanaDashboard&) const = default;
};

// A final answer that is not 2xx, or a 2xx one that does not give what was asked for.
struct Refusal {
  int Status = 0;
  // The text the log shows for it: "server answered CODE REASON: BODY" for a delete, the same
  // behind "Post URL: " for an import and "Get URL: " for a read (REASON and ": BODY" left out
  // when empty).
  std::string Message;
  bool operator==(const Refusal&) const = default;
};

// The server's answer to an import: a refusal, or what its 2xx answer names (empty where the
// answer does not say).
struct ImportAnswer {
  std::optional<Refusal> refusal;
  std::string Uid;
  std::string ImportedUri;
  bool operator==(const ImportAnswer&) const = default;
};

// One datasource of the server's list.
struct Datasource {
  std::string Uid;
  std::string Name;
  std::string Type;  // the plugin id, e.g. "prometheus"
  bool IsDefault = false;
  bool operator==(const Datasource&) const = default;
};

// A folder as the server names it.
struct Folder {
  std::string Uid;
  int64_t Id = 0;
  std::string Title;
  std::string ParentUid;  // "parentUid": the enclosing folder; empty at the top, or when the server has none
  bool operator==(const Folder&) const = default;
};

// The server's answer to a datasource listing: a refusal, or the datasources.
struct DatasourceList {
  std::optional<Refusal> refusal;
  std::vector<Datasource> datasources;
  bool operator==(const DatasourceList&) const = default;
};

// A dashboard as the server holds it: a refusal, or the answer that holds its model.
struct StoredDashboard {
  std::optional<Refusal> refusal;
  std::string Answer;     // the answer's body
  size_t ModelBegin = 0;  // its "dashboard" value, within Answer
  size_t ModelSize = 0;
  std::optional<std::string> FolderUid;  // "meta"."folderUid" when a string; "" for General

  std::string_view Model() const { return std::string_view(Answer).substr(ModelBegin, ModelSize); }
  bool operator==(const StoredDashboard&) const = default;
};

// One page of the list API asked for.
struct ListQuery {
  std::string ns;             // the namespace
  size_t limit = 500;
  std::string continueToken;  // the previous page's; "" for the first
  bool metadataOnly = false;  // ask for the items' metadata alone
};

// The server's answer to a list request: a refusal, or the page.
struct ListAnswer {
  std::optional<Refusal> refusal;
  DashboardPage page;
};

// What a client is built with besides the server's base URL.
struct ClientOptions {
  std::string tokenFile;  // a file holding a bearer token, read at every run; "" for none
  std::string orgId;      // sent as "X-Grafana-Org-Id: N" on every request; "" for no such field
  // The bound of each write (import, delete, folder create) when shorter than the client's own:
  // under leader election a write must not outlive the lease it was sent under.
  std::optional<std::chrono::milliseconds> writeTimeout;
  // Asked right before each write request (a delete may be two requests, a folder create comes
  // after its look-up): an error is that write's failure, and nothing is sent. Empty: writes
  // always go.
  std::function<support::Expected<void>()> mayWrite;
};

// The server's dashboard operations. An error means no usable answer came.
class DashboardsInterface {
 public:
  virtual ~DashboardsInterface() = default;
  // Reads the bearer token for this run's requests, when a token file is set. The error reads
  // "token file PATH: CAUSE"; a token holding a control byte, a blank or a tab (once the white
  // space around it is trimmed) is refused with the cause "holds a control character".
  virtual support::Expected<void> LoadToken() = 0;
  // Imports one dashboard: POSTs the stream's bytes to BaseUrl + "/api/dashboards/import",
  // streamed in chunks. A 302 or 303 is followed as a GET without body; a 2xx at its end is a
  // refusal ("Post URL: redirected to FINAL (answered CODE REASON): nothing was imported"), as is
  // a 2xx that names no dashboard by a non-empty "uid" or "importedUri" ("Post URL: server
  // answered CODE REASON without naming the dashboard: BODY").
  virtual support::Expected<ImportAnswer> Create(support::Reader& body) = 0;
  // The same for a body held in memory, sent with a Content-Length.
  virtual support::Expected<ImportAnswer> Create(std::string_view body) = 0;
  // Deletes the hit: DELETE of BaseUrl + "/api/dashboards/db/" + slug, then, for a dashboard with
  // a uid whose slug delete was answered 404, of BaseUrl + "/api/dashboards/uid/" + uid. Gives the
  // refusal of a dashboard's final answer; a folder's answer is never one.
  virtual support::Expected<std::optional<Refusal>> Delete(const GrafanaDashboard& hit) = 0;
  // Lists the dashboards: GET of BaseUrl + "/api/search" (and its further pages), decoded as JSON
  // arrays of hits.
  virtual support::Expected<std::vector<GrafanaDashboard>> Search() = 0;
  // Lists the datasources: GET of BaseUrl + "/api/datasources". A non-2xx answer, or a 2xx that
  // is no list of datasources ("Get URL: server answered CODE REASON without a list of
  // datasources: BODY"), is a refusal; the error is "Get URL: CAUSE".
  virtual support::Expected<DatasourceList> Datasources() = 0;
  // Finds the folder at the path of titles, level by level, creating the levels that are
  // missing; no titles: the General folder (uid "", id 0). Each level is looked up in
  // GET /api/folders?limit=1000&page=K (and &parentUid=PARENT below the top), page after page
  // while they are full, for a folder of exactly that title; when there is none it is made by
  // POST /api/folders {"title":T} (and "parentUid":PARENT). Every failure is an error
  // "folder PATH: ...", PATH the quoted titles joined by "/"; a server that ignores parentUid is
  // "folder PATH: nested folders need a newer server (...)".
  virtual support::Expected<Folder> FindOrCreateFolder(const std::vector<std::string>& titles) = 0;
  // The dashboard the server holds under a uid: GET of BaseUrl + "/api/dashboards/uid/" + uid, read
  // to at most 64 MiB, as dashboard files are ("Get URL: dashboard answer larger than 64 MiB"). A
  // non-2xx answer, or a 2xx without a "dashboard" object ("Get URL: server answered CODE REASON
  // without the dashboard: BODY"), is a refusal; the error is "Get URL: CAUSE".
  virtual support::Expected<StoredDashboard> GetDashboard(const std::string& uid) = 0;

  // The versions of the server's dashboard group: GET of BaseUrl + "/apis/dashboard.grafana.app/".
  // None when the server has no such group for this client (403, 404, or a 2xx that is no
  // group); another answer is the error "Get URL: server answered CODE REASON: BODY".
  virtual support::Expected<std::optional<DashboardGroup>> Group() { return std::nullopt; }
  // The namespace the server names to this client: the "namespace" string of GET of BaseUrl +
  // "/api/frontend/settings"; "" when the answer names none.
  virtual support::Expected<std::string> ClientNamespace() { return std::string(); }
  // One page of the stored dashboards at v0alpha1: GET of BaseUrl +
  // "/apis/dashboard.grafana.app/v0alpha1/namespaces/NS/dashboards?limit=L" (and
  // "&continue=TOKEN", escaped), read to at most 64 MiB ("Get URL: list page larger than 64
  // MiB"). A non-2xx answer is a refusal; a page that cannot be read is the error "Get URL:
  // malformed list page: WHY".
  virtual support::Expected<ListAnswer> ListDashboards(const ListQuery& query) {
    (void)query;
    return support::Fail("the server has no list API");
  }
  // Sends the read of `uid` now without waiting for it: GetDashboard(uid) then gives its answer.
  virtual void ReadAhead(const std::string& uid) { (void)uid; }
  // Drops the read of `uid` sent ahead and not taken, if any.
  virtual void DropReadAhead(const std::string& uid) { (void)uid; }
  // Drops every read sent ahead and not taken.
  virtual void DropReadsAhead() {}
};

// Talks to the server at BaseUrl through the shared HTTP client.
class DashboardsClient final : public DashboardsInterface {
 public:
  DashboardsClient(std::string baseUrl, std::shared_ptr<support::HttpClient> httpClient, ClientOptions options = {})
      : BaseUrl(std::move(baseUrl)), HTTPClient(std::move(httpClient)), Options(std::move(options)) {}

  support::Expected<void> LoadToken() override;
  support::Expected<ImportAnswer> Create(support::Reader& body) override;
  support::Expected<ImportAnswer> Create(std::string_view body) override;
  support::Expected<std::optional<Refusal>> Delete(const GrafanaDashboard& hit) override;
  support::Expected<std::vector<GrafanaDashboard>> Search() override;
  support::Expected<DatasourceList> Datasources() override;
  support::Expected<Folder> FindOrCreateFolder(const std::vector<std::string>& titles) override;
  support::Expected<StoredDashboard> GetDashboard(const std::string& uid) override;
  support::Expected<std::optional<DashboardGroup>> Group() override;
  support::Expected<std::string> ClientNamespace() override;
  support::Expected<ListAnswer> ListDashboards(const ListQuery& query) override;
  void ReadAhead(const std::string& uid) override;
  void DropReadAhead(const std::string& uid) override;
  void DropReadsAhead() override;
  ~DashboardsClient() override { DropReadsAhead(); }

  const std::string BaseUrl;
  const std::shared_ptr<support::HttpClient> HTTPClient;
  const ClientOptions Options;

 private:
  // A request carrying this run's token and the organisation, if any.
  support::HttpRequest newRequest(const char* method, support::Url url) const;
  // A GET of BaseUrl + path following redirects as the search does. The error reads "Get URL: CAUSE",
  // or "Get URL: " + tooLarge when the body holds more than `keepBody` bytes.
  support::Expected<support::HttpResponse> get(const std::string& path, size_t keepBody, std::string_view tooLarge);
  support::Expected<support::HttpRequest> getRequest(const std::string& path, size_t keepBody) const;
  // A GET's answer as `get` gives it.
  static support::Expected<support::HttpResponse> gotten(
      std::expected<support::HttpResponse, support::HttpFailure> response, std::string_view tooLarge);
  static support::Expected<StoredDashboard> storedDashboard(support::Expected<support::HttpResponse> response);
  // Options.mayWrite's answer, success without it.
  support::Expected<void> mayWrite() const;
  support::Expected<ImportAnswer> create(support::HttpRequest request);
  support::Expected<support::HttpResponse> deleteAt(const std::string& path);
  support::Expected<std::vector<GrafanaDashboard>> searchPage(const std::string& query);
  // One level of FindOrCreateFolder: the folder titled `title` in `parents.back()` (at the top
  // when `parents` is empty); errors without the "folder PATH: " frame.
  support::Expected<Folder> folderLevel(const std::string& title, const std::vector<Folder>& parents);

  std::string token_;  // set by LoadToken; the one thing kept from run to run
  std::map<std::string, support::HttpClient::Id> readsAhead_;  // by uid
};

}  // namespace grafana
