#pragma once

#include <cstdint>
#include <memory>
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

  // Uri less one leading "db/" (compared byte for byte), else Uri unchanged.
  std::string Slug() const;
  // A dashboard rather than a folder or anything else: Type is empty or "dash-db".
  bool IsDashboard() const { return Type.empty() || Type == "dash-db"; }

  bool operator==(const GrafanaDashboard&) const = default;
};

// The server's dashboard operations.
class DashboardsInterface {
 public:
  virtual ~DashboardsInterface() = default;
  // Imports one dashboard: POSTs the stream's bytes to BaseUrl + "/api/dashboards/import".
  virtual support::Expected<void> Create(support::Reader& body) = 0;
  // Deletes the dashboard: DELETE of BaseUrl + "/api/dashboards/db/" + slug.
  virtual support::Expected<void> Delete(const std::string& slug) = 0;
  // Lists the dashboards: GET of BaseUrl + "/api/search", decoded as a JSON array of hits.
  virtual support::Expected<std::vector<GrafanaDashboard>> Search() = 0;
};

// Talks to the server at BaseUrl through the shared HTTP client.
class DashboardsClient final : public DashboardsInterface {
 public:
  DashboardsClient(std::string baseUrl, std::shared_ptr<support::HttpClient> httpClient,
                   std::string tokenFile = "")
      : BaseUrl(std::move(baseUrl)), HTTPClient(std::move(httpClient)), TokenFile(std::move(tokenFile)) {}

  support::Expected<void> Create(support::Reader& body) override;
  support::Expected<void> Delete(const std::string& slug) override;
  support::Expected<std::vector<GrafanaDashboard>> Search() override;

  const std::string BaseUrl;
  const std::shared_ptr<support::HttpClient> HTTPClient;
  const std::string TokenFile;  // read at every run for a bearer token; "" for none
};

}  // namespace grafana
