#pragma once

#include <string_view>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"
#include "support/reader.h"

namespace grafana {

// Decodes one JSON value, the search answer, into its hits in array order: null gives none,
// an array one record per element. Only the value itself is read; whatever follows it is
// left alone. The error is the first syntax error, else the first type mismatch, e.g.
// "json: cannot unmarshal object into a list of dashboards".
support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(support::Reader& body);

// The same for an answer held in memory, read in place.
support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body);

}  // namespace grafana
