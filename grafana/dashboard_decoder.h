#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"

namespace grafana {

// The most hits one search answer may hold, and the most records of any other listing.
inline constexpr size_t kMaxSearchHits = 100000;

// Decodes one JSON value, the search answer held in memory, into its hits in array order: null
// gives none, an array one record per element. Only the value itself is read; whatever follows
// it is left alone. The error is the first syntax error, "search answer holds more than 100000
// dashboards" as soon as one more element begins, else the first type mismatch, e.g.
// "json: cannot unmarshal object into a list of dashboards". "id", "title" and "uri" of another
// kind are mismatches; "uid", "type", "folderUid" and "folderId" of another kind are ignored.
support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body);

// Decodes a datasource listing, an array as the search answer is ("datasource list holds more
// than 100000 datasources", "... into a list of datasources", "... into a datasource"); members
// of another kind are ignored.
support::Expected<std::vector<Datasource>> DecodeDatasources(std::string_view body);

// Decodes a folder listing likewise ("folder list holds more than 100000 folders", "... into a
// list of folders", "... into a folder").
support::Expected<std::vector<Folder>> DecodeFolders(std::string_view body);

// What an import's answer names: its "uid" and "importedUri" strings, as far as the answer can
// be read (an answer that breaks off keeps what came before).
ImportAnswer ReadImportAnswer(std::string_view body);

// A folder's creation answer, as far as it can be read.
Folder ReadFolder(std::string_view body);

// What a dashboard answer holds: where its "dashboard" object lies in it, and its
// "meta"."folderUid" when that is a string.
struct DashboardAnswer {
  size_t modelBegin = 0;
  size_t modelSize = 0;
  std::optional<std::string> folderUid;
};

// Reads a dashboard answer (of the last members of a name, names without regard to case); none
// when it is no object with a "dashboard" object, or breaks off.
std::optional<DashboardAnswer> ReadDashboardAnswer(std::string_view body);

}  // namespace grafana
