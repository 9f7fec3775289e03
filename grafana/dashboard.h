#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A final answer to a delete or an import that is not 2xx.
struct Refusal {
  int Status = 0;
  // The text the log shows for it: "server answered CODE REASON: BODY" for a delete, the same
  // behind "Post URL: " for an import (REASON and ": BODY" left out when empty).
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
  bool operator==(const Folder&) const = default;
};

// The server's dashboard operations. An error means no usable answer came.
class DashboardsInterface {
 public:
  virtual ~DashboardsInterface() = default;
  // Reads the bearer token for this run's requests, when a token file is set. The error reads
  // "token file PATH: CAUSE".
  virtual support::Expected<void> LoadToken() = 0;
  // Imports one dashboard: POSTs the stream's bytes to BaseUrl + "/api/dashboards/import".
  virtual support::Expected<ImportAnswer> Create(support::Reader& body) = 0;
  // Deletes the hit: DELETE of BaseUrl + "/api/dashboards/db/" + slug, then, for a dashboard with
  // a uid whose slug delete was answered 404, of BaseUrl + "/api/dashboards/uid/" + uid. Gives the
  // refusal of a dashboard's final answer; a folder's answer is never one.
  virtual support::Expected<std::optional<Refusal>> Delete(const GrafanaDashboard& hit) = 0;
  // Lists the dashboards: GET of BaseUrl + "/api/search" (and its further pages), decoded as JSON
  // arrays of hits.
  virtual support::Expected<std::vector<GrafanaDashboard>> Search() = 0;
};

// Talks to the server at BaseUrl through the shared HTTP client.
class DashboardsClient final : public DashboardsInterface {
 public:
  DashboardsClient(std::string baseUrl, std::shared_ptr<support::HttpClient> httpClient,
                   std::string tokenFile = "")
      : BaseUrl(std::move(baseUrl)), HTTPClient(std::move(httpClient)), TokenFile(std::move(tokenFile)) {}

  support::Expected<void> LoadToken() override;
  support::Expected<ImportAnswer> Create(support::Reader& body) override;
  support::Expected<std::optional<Refusal>> Delete(const GrafanaDashboard& hit) override;
  support::Expected<std::vector<GrafanaDashboard>> Search() override;

  const std::string BaseUrl;
  const std::shared_ptr<support::HttpClient> HTTPClient;
  const std::string TokenFile;  // read at every run for a bearer token; "" for none

 private:
  // A request carrying this run's token, if any.
  support::HttpRequest newRequest(const char* method, support::Url url) const;
  support::Expected<support::HttpResponse> deleteAt(const std::string& path);
  support::Expected<std::vector<GrafanaDashboard>> searchPage(const std::string& query);

  std::string token_;  // set by LoadToken; the one thing kept from run to run
};

}  // namespace grafana
