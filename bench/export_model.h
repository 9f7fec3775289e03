#pragma once

// The dashboards the in-process benchmarks shape and compare: bare models as an export gives
// them, and the server's datasources their inputs resolve to.

#include <string>
#include <string_view>
#include <vector>

#include "grafana/dashboard.h"

namespace bench {

// A bare model of about `size` bytes as an export gives one: a numeric id, no uid, two datasource
// inputs, panels with queries; each panel's title ends in `panelTitleTail`.
inline std::string ExportModel(int i, size_t size, std::string_view panelTitleTail = "") {
  std::string s = R"({"__inputs":[{"name":"DS_PROMETHEUS","label":"Prometheus","type":"datasource",)"
                  R"("pluginId":"prometheus","pluginName":"Prometheus"},{"name":"DS_LOKI","label":"Loki",)"
                  R"("type":"datasource","pluginId":"loki","pluginName":"Loki"}],)"
                  R"("__requires":[{"type":"grafana","id":"grafana","version":"10.4.0"}],"id":)" +
                  std::to_string(1000 + i) + R"(,"title":"Bench dashboard )" + std::to_string(i) +
                  R"(","tags":["bench","caf\u00e9"],"timezone":"browser","schemaVersion":39,"version":3,"panels":[)";
  for (int k = 0; s.size() < size - 80; ++k) {
    if (k > 0) s += ',';
    s += R"({"id":)" + std::to_string(k) + R"(,"type":"timeseries","title":"Panel )" + std::to_string(k) +
         std::string(panelTitleTail) +
         R"(","datasource":{"type":"prometheus","uid":"${DS_PROMETHEUS}"},"gridPos":{"x":0,"y":)" +
         std::to_string(k * 8) + R"(,"w":12,"h":8},"targets":[{"expr":"rate(http_requests_total{job=\"api-)" +
         std::to_string(k) + R"x(\"}[5m])","refId":"A"}],"fieldConfig":{"defaults":{"min":0,"max":1.10}}})x";
  }
  return s + R"(],"time":{"from":"now-6h","to":"now"}})";
}

// The server's datasources: a default Prometheus and a Loki.
inline const std::vector<grafana::Datasource> kServerDatasources = {{"prom-1", "Prometheus", "prometheus", true},
                                                                    {"loki-1", "Loki", "loki", false}};

}  // namespace bench
