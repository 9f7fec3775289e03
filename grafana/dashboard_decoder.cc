/*
 * Turns JSON answers into records by way of tables that pair a member name with the address of the
 * field to fill. The listings share one template, which fails on a syntax error, a surplus record
 * or a strict member of the wrong kind. The readers of single answers instead drop the binder's
 * result and return whatever was filled in. The tables hold raw pointers, so a record must stay
 * where it is until the binder is done with it.
 */
#include "grafana/dashboard_decoder.h"

#include <array>
#include <string>

#include "support/json_binder.h"

namespace grafana {

namespace {

using support::JsonField;
using support::JsonMatch;

auto hitFields(GrafanaDashboard& hit) {
  // A strict member of another kind fails the whole listing: "id":"7" is an error, while
  // "folderId":"7" is passed over and FolderId stays 0.
  return std::to_array<JsonField>({{"id", &hit.Id, JsonMatch::Strict},
                                   {"title", &hit.Title, JsonMatch::Strict},
                                   {"uri", &hit.Uri, JsonMatch::Strict},
                                   {"uid", &hit.Uid},
                                   {"type", &hit.Type},
                                   {"folderUid", &hit.FolderUid},
                                   {"folderId", &hit.FolderId}});
}

auto datasourceFields(Datasource& datasource) {
  return std::to_array<JsonField>({{"uid", &datasource.Uid},
                                   {"name", &datasource.Name},
                                   {"type", &datasource.Type},
                                   {"isDefault", &datasource.IsDefault}});
}

auto folderFields(Folder& folder) {
  return std::to_array<JsonField>(
      {{"uid", &folder.Uid}, {"id", &folder.Id}, {"title", &folder.Title}, {"parentUid", &folder.ParentUid}});
}

// A JSON array of records, RECORD naming one in the texts, bound by `fields`.
template <class Record, class Fields>
support::Expected<std::vector<Record>> decodeList(std::string_view body, std::string_view answer,
                                                  std::string_view record, Fields fields) {
  support::JsonBinder json(body);
  std::vector<Record> records;
  const std::string plural = std::string(record) + "s";
  auto ok = json.List("a list of " + plural, [&]() -> support::Expected<void> {
    // Tested before the record is added, so exactly kMaxSearchHits elements pass and the next one
    // fails without being stored.
    if (records.size() == kMaxSearchHits) {
      return support::Fail(std::string(answer) + " holds more than " + std::to_string(kMaxSearchHits) + " " +
                           plural);
    }
    // The table is rebuilt for each element because it points into the newest record; a later
    // emplace_back may reallocate the vector and leave older tables dangling.
    auto table = fields(records.emplace_back());
    return json.Object(table, record);
  });
  if (!ok) return std::unexpected(ok.error());
  // Mismatches are looked at only after the list was read to its end, so a syntax error or the
  // limit is reported in preference to them.
  if (auto matched = json.Mismatch(); !matched) return std::unexpected(matched.error());
  return records;
}

}  // namespace

support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body) {
  return decodeList<GrafanaDashboard>(body, "search answer", "dashboard", hitFields);
}

support::Expected<std::vector<Datasource>> DecodeDatasources(std::string_view body) {
  return decodeList<Datasource>(body, "datasource list", "datasource", datasourceFields);
}

support::Expected<std::vector<Folder>> DecodeFolders(std::string_view body) {
  return decodeList<Folder>(body, "folder list", "folder", folderFields);
}

ImportAnswer ReadImportAnswer(std::string_view body) {
  ImportAnswer answer;
  const auto fields = std::to_array<JsonField>({{"uid", &answer.Uid}, {"importedUri", &answer.ImportedUri}});
  (void)support::JsonBinder(body).Object(fields, "import answer");
  return answer;
}

Folder ReadFolder(std::string_view body) {
  Folder folder;
  (void)support::JsonBinder(body).Object(folderFields(folder), "folder");
  return folder;
}

std::optional<int64_t> ReadDashboardVersion(std::string_view body) {
  int64_t version = 0;
  // Tells a stored version 0 from none: {"meta":{"version":0}} gives 0, {"meta":{}} gives nullopt.
  bool seen = false;
  const auto meta = std::to_array<JsonField>({{.name = "version", .field = &version, .seen = &seen}});
  // The outer table only views `meta`, which therefore has to outlive the Object call.
  const auto fields = std::to_array<JsonField>({{"meta", std::span<const JsonField>(meta)}});
  (void)support::JsonBinder(body).Object(fields, "dashboard");
  if (!seen) return std::nullopt;
  return version;
}

}  // namespace grafana
