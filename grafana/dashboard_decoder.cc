/*
 * Turns JSON answers into records. The listing decoders share one template, which binds each array
 * element through a table of pointers into the newest record and stops on a syntax error or too
 * many records. The readers of an import or folder answer drop the binder's result and return what
 * was filled in. The dashboard answer is walked member by member instead, since its model is
 * returned as an offset and size into the caller's text, which the caller must therefore keep.
 */
#include "grafana/dashboard_decoder.h"

#include <array>
#include <string>

#include "support/ascii.h"
#include "support/json_binder.h"
#include "support/json_reader.h"

namespace grafana {

namespace {

using support::JsonField;
using support::JsonMatch;

// The table points into `hit` and is good only while that record stays where it is. Strict marks
// the members whose wrong kind fails the list: "title": 5 is an error, while "uid": 5 is passed
// over.
auto hitFields(GrafanaDashboard& hit) {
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

// Shared by the folder listing and ReadFolder, so a member added here is read by both.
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
    // Tested before the element is added: 100000 records pass, and the next one fails without
    // being read.
    if (records.size() == kMaxSearchHits) {
      return support::Fail(std::string(answer) + " holds more than " + std::to_string(kMaxSearchHits) + " " +
                           plural);
    }
    // The table is built anew for each element because emplace_back may move the records already
    // held, which would leave the pointers of an earlier table dangling.
    auto table = fields(records.emplace_back());
    return json.Object(table, record);
  });
  if (!ok) return std::unexpected(ok.error());
  // Asked only after the walk has succeeded, so a syntax error or an excess of records is reported
  // ahead of a type mismatch met earlier in the text.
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
  // The binder writes straight into `answer`, which is why it can be returned whatever the binder
  // reports.
  const auto fields = std::to_array<JsonField>({{"uid", &answer.Uid}, {"importedUri", &answer.ImportedUri}});
  (void)support::JsonBinder(body).Object(fields, "import answer");
  return answer;
}

Folder ReadFolder(std::string_view body) {
  Folder folder;
  (void)support::JsonBinder(body).Object(folderFields(folder), "folder");
  return folder;
}

std::optional<DashboardAnswer> ReadDashboardAnswer(std::string_view body) {
  // A hand walk rather than a binder's table: the model is wanted as a span of the answer.
  support::JsonReader json(body);
  if (!json.BeginObject()) return std::nullopt;
  DashboardAnswer answer;
  bool model = false;
  for (;;) {
    std::string_view name;
    auto more = json.NextMember(name);
    if (!more) return std::nullopt;
    if (!*more) break;
    // Both names are compared before the reader is called again, because `name` is a view that
    // does not outlast the next call.
    const bool isModel = support::EqualFoldAscii(name, "dashboard");
    const bool isMeta = support::EqualFoldAscii(name, "meta");
    auto kind = json.PeekKind();
    if (!kind) return std::nullopt;
    // The last "meta" counts as a whole: after {"folderUid":"a"} a second "meta" of {} or null
    // leaves no folder.
    if (isMeta) answer.folderUid.reset();
    if (isModel) {
      // The span covers the value alone. In {"dashboard":{"a":1}} it begins at 13 and has size 7.
      const size_t begin = json.Offset();
      if (!json.Skip()) return std::nullopt;
      // Set anew by each "dashboard" member, so an object followed by a null of the same name ends
      // as no model.
      model = *kind == support::JsonKind::Object;
      answer.modelBegin = begin;
      answer.modelSize = json.Offset() - begin;
    } else if (isMeta && *kind == support::JsonKind::Object) {
      (void)json.BeginObject();
      for (;;) {
        auto inner = json.NextMember(name);
        if (!inner) return std::nullopt;
        if (!*inner) break;
        const bool folder = support::EqualFoldAscii(name, "folderUid");
        // A failed peek is taken as Null here and so goes on to the Skip below, where a failure
        // ends the read.
        if (folder && json.PeekKind().value_or(support::JsonKind::Null) == support::JsonKind::String) {
          auto text = json.ReadString();
          if (!text) return std::nullopt;
          answer.folderUid.emplace(*text);
          continue;
        }
        // A later "folderUid" of another kind also clears the string an earlier one gave.
        if (folder) answer.folderUid.reset();
        if (!json.Skip()) return std::nullopt;
      }
    } else if (!json.Skip()) {
      return std::nullopt;
    }
  }
  if (!model) return std::nullopt;
  return answer;
}

}  // namespace grafana
