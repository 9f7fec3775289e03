/*
 * Makes dashboards clients that share the clientset's one HTTP client.
 */
#include "grafana/grafana.h"

namespace grafana {

std::unique_ptr<DashboardsInterface> Clientset::Dashboards() {
  return std::make_unique<DashboardsClient>(BaseUrl, HTTPClient, Options);
}

}  // namespace grafana
