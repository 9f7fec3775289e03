#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"

namespace grafana {

// The most hits one search answer may hold.
inline constexpr size_t kMaxSearchHits = 100000;

// Decodes one JSON value, the search answer held in memory, into its hits in array order: null
// gives none, an array one record per element. Only the value itself is read; whatever follows
// it is left alone. The error is the first syntax error, "search answer holds more than 100000
// dashboards" as soon as one more element begins, else the first type mismatch, e.g.
// "json: cannot unmarshal object into a list of dashboards".
support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body);

}  // namespace grafana
