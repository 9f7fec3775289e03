#pragma once

#include <memory>
#include <string>

#include "grafana/dashboard.h"
#include "support/http_client.h"

namespace grafana {

// Gives access to the server's APIs.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::unique_ptr<DashboardsInterface> Dashboards() = 0;
};

// The server's base URL and the HTTP client to reach it with.
struct Clientset final : Interface {
  std::string BaseUrl;
  std::shared_ptr<support::HttpClient> HTTPClient;
  ClientOptions Options;

  Clientset(std::string baseUrl, std::shared_ptr<support::HttpClient> httpClient, ClientOptions options = {})
      : BaseUrl(std::move(baseUrl)), HTTPClient(std::move(httpClient)), Options(std::move(options)) {}

  // A new, independent client over copies of BaseUrl, HTTPClient and Options.
  std::unique_ptr<DashboardsInterface> Dashboards() override;
};

}  // namespace grafana
