/*
 * Decodes ConfigMaps, list pages and watch events from JSON, and picks the dashboard files out of
 * a ConfigMap. Small helpers read an object, a string or a map of strings from a shared reader and
 * name the record and field in their errors; one ConfigMap decoder built on them serves single
 * objects, list items and watch events. List items go to a callback while the page is still being
 * read, so the page is known to be good only at the end. A bad folder annotation or base64 value
 * does not fail the ConfigMap but travels with the files it affects.
 */
#include "kubernetes/config_map.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/base64.h"
#include "support/json_binder.h"
#include "support/json_reader.h"
#include "support/settings.h"
#include "support/url.h"

namespace kubernetes {

namespace {

using support::Expected;
using support::JsonKind;
using support::JsonReader;

// The article goes by kind, not by spelling: arrays and objects take "an", the other kinds "a".
std::string article(JsonKind kind) {
  std::string name = support::JsonKindName(kind);
  return (kind == JsonKind::Array || kind == JsonKind::Object ? "an " : "a ") + name;
}

// "RECORD FIELD: a KIND, not a WANT".
std::unexpected<support::Error> wrongKind(std::string_view record, std::string_view field, JsonKind found,
                                          JsonKind want) {
  // An empty `field` means the record itself is of the wrong kind, and the message then names the
  // record alone.
  std::string where(record);
  if (!field.empty()) where += " " + std::string(field);
  return support::Fail(where + ": " + article(found) + ", not " + article(want));
}

// Reads an object, calling `member(name)` for each member, whose value it must consume; null is
// an object without members.
template <class Member>
Expected<void> readObject(JsonReader& json, std::string_view record, std::string_view field, Member&& member) {
  // Callers that must not accept null, such as those for a whole ConfigMap or list, test the kind
  // before they come here.
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::Null) return json.ReadNull();
  if (*kind != JsonKind::Object) return wrongKind(record, field, *kind, JsonKind::Object);
  if (auto begun = json.BeginObject(); !begun) return begun;
  for (;;) {
    std::string_view view;
    auto more = json.NextMember(view);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    std::string name(view);  // the reader's view lasts only until its next call
    // The first failure ends the walk and is returned as it is, so an error from deep inside keeps
    // the field name it was given there.
    if (auto read = member(name); !read) return read;
  }
}

// Reads a string into `into`; null leaves it as it is.
Expected<void> readString(JsonReader& json, std::string_view record, std::string_view field, std::string& into) {
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  // Null counts as absent: the target keeps its default, or the value an earlier member of the
  // same name gave it.
  if (*kind == JsonKind::Null) return json.ReadNull();
  if (*kind != JsonKind::String) return wrongKind(record, field, *kind, JsonKind::String);
  auto text = json.ReadString();
  if (!text) return std::unexpected(text.error());
  // Copies the text, since the reader's view would not outlast the next call.
  into.assign(*text);
  return {};
}

// Reads an object of strings, calling `take(key, value)` for each.
template <class Take>
Expected<void> readStrings(JsonReader& json, std::string_view record, std::string_view field, Take&& take) {
  return readObject(json, record, field, [&](const std::string& key) -> Expected<void> {
    // A fresh string for each key, so a null value is handed on as "" and not as the value of the
    // key before it.
    std::string value;
    // Puts the key into the field name, which yields errors such as `ConfigMap data["a.json"]: a
    // number, not a string`.
    if (auto read = readString(json, record, std::string(field) + "[" + support::QuoteText(key) + "]", value);
        !read) {
      return read;
    }
    take(key, std::move(value));
    return {};
  });
}

Expected<void> readMetadata(JsonReader& json, ConfigMap& configMap) {
  return readObject(json, "ConfigMap", "metadata", [&](const std::string& name) -> Expected<void> {
    if (name == "namespace") return readString(json, "ConfigMap", "metadata.namespace", configMap.namespaceName);
    if (name == "name") return readString(json, "ConfigMap", "metadata.name", configMap.name);
    if (name == "uid") return readString(json, "ConfigMap", "metadata.uid", configMap.uid);
    if (name == "resourceVersion") {
      return readString(json, "ConfigMap", "metadata.resourceVersion", configMap.resourceVersion);
    }
    if (name == "annotations") {
      // When a key is repeated, the last value stands; data and binaryData behave the same.
      return readStrings(json, "ConfigMap", "metadata.annotations",
                         [&](const std::string& key, std::string value) { configMap.annotations[key] = std::move(value); });
    }
    return json.Skip();
  });
}

// One ConfigMap where the reader stands; a bookmark's object may lack a name.
Expected<ConfigMap> readConfigMap(JsonReader& json, bool needName) {
  ConfigMap configMap;
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  // readObject would take null for an object without members, so it is refused here and reported
  // by its kind instead of as a missing name.
  if (*kind != JsonKind::Object) return wrongKind("ConfigMap", "", *kind, JsonKind::Object);
  auto read = readObject(json, "ConfigMap", "", [&](const std::string& name) -> Expected<void> {
    if (name == "metadata") return readMetadata(json, configMap);
    if (name == "data") {
      return readStrings(json, "ConfigMap", "data",
                         [&](const std::string& key, std::string value) { configMap.data[key] = std::move(value); });
    }
    if (name == "binaryData") {
      return readStrings(json, "ConfigMap", "binaryData", [&](const std::string& key, std::string value) {
        // A value that is no base64 is stored as its error, not returned, so one bad key does not
        // lose the others; FilesOf later turns the error into a refused file.
        configMap.binaryData.insert_or_assign(key, support::Base64Decode(value));
      });
    }
    return json.Skip();
  });
  if (!read) return std::unexpected(read.error());
  // Tested after the whole object has been read, as "metadata" may come last. With `needName`
  // false the same object passes with an empty name.
  if (needName && configMap.name.empty()) return support::Fail("ConfigMap without metadata.name");
  return configMap;
}

}  // namespace

Expected<ConfigMap> DecodeConfigMap(std::string_view text) {
  JsonReader json(text);
  return readConfigMap(json, true);
}

// The caller must treat the items it was handed as provisional until this returns a page, because
// "kind" may follow "items" and is judged only at the end.
Expected<ListPage> DecodeListPage(std::string_view text, const std::function<Expected<void>(ConfigMap)>& item) {
  JsonReader json(text);
  ListPage page;
  std::string listKind;
  bool hasItems = false;
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Object) return wrongKind("ConfigMap list", "", *kind, JsonKind::Object);
  auto read = readObject(json, "ConfigMap list", "", [&](const std::string& name) -> Expected<void> {
    if (name == "metadata") {
      return readObject(json, "ConfigMap list", "metadata", [&](const std::string& field) -> Expected<void> {
        if (field == "resourceVersion") {
          return readString(json, "ConfigMap list", "metadata.resourceVersion", page.resourceVersion);
        }
        if (field == "continue") return readString(json, "ConfigMap list", "metadata.continue", page.continueToken);
        return json.Skip();
      });
    }
    if (name == "kind") return readString(json, "ConfigMap list", "kind", listKind);
    if (name != "items") return json.Skip();
    auto items = json.PeekKind();
    if (!items) return std::unexpected(items.error());
    // Null is refused as well: a page without ConfigMaps must say so with an empty array.
    if (*items != JsonKind::Array) return wrongKind("ConfigMap list", "items", *items, JsonKind::Array);
    hasItems = true;
    if (auto begun = json.BeginArray(); !begun) return begun;
    for (;;) {
      auto more = json.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto configMap = readConfigMap(json, true);
      if (!configMap) return std::unexpected(configMap.error());
      // Ownership of the ConfigMap passes to `item`, and nothing of it is kept here. An error from
      // `item` stops the loop and becomes the result of the whole decoding.
      if (auto taken = item(std::move(*configMap)); !taken) return taken;
    }
  });
  if (!read) return std::unexpected(read.error());
  // An answer of another kind (a Status, an empty object) is no list of nothing: taken as one, it
  // would delete every ConfigMap held.
  if (listKind.empty()) return support::Fail("ConfigMap list without kind");
  if (listKind != "ConfigMapList") {
    return support::Fail("ConfigMap list of kind " + support::QuoteText(listKind) + ", not \"ConfigMapList\"");
  }
  // An empty array passes this test, an absent one does not, so a page that has the right kind but
  // no list is not taken for an empty list either.
  if (!hasItems) return support::Fail("ConfigMap list without items");
  return page;
}

Status DecodeStatus(std::string_view text) {
  Status status;
  // The binder fills `status` through these pointers and its result is dropped, so a text that is
  // no Status at all gives code 0 and empty strings.
  const auto fields = std::to_array<support::JsonField>(
      {{"code", &status.code}, {"reason", &status.reason}, {"message", &status.message}});
  (void)support::JsonBinder(text).Object(fields, "Status");
  return status;
}

Expected<WatchEvent> DecodeWatchEvent(std::string_view line) {
  JsonReader json(line);
  // Filled in two passes: the walk over the line finds the type and the bounds of the object, and
  // only then is the object decoded in the way its type asks for.
  WatchEvent event;
  bool typed = false;
  std::optional<std::string_view> object;  // the object's text, read once the type is known
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Object) return wrongKind("watch event", "", *kind, JsonKind::Object);
  auto read = readObject(json, "watch event", "", [&](const std::string& name) -> Expected<void> {
    if (name == "type") {
      typed = true;
      return readString(json, "watch event", "type", event.type);
    }
    if (name != "object") return json.Skip();
    auto begins = json.PeekKind();
    if (!begins) return std::unexpected(begins.error());
    size_t start = json.Offset();
    if (auto skipped = json.Skip(); !skipped) return skipped;
    // A view into `line`, not a copy. The offsets fit because the reader was built over the same
    // text, and the view is used only within this call.
    object = line.substr(start, json.Offset() - start);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // The second test catches a type of "" and one of null, which sets `typed` but leaves the string
  // empty.
  if (!typed || event.type.empty()) return support::Fail("watch event without type");
  if (!object) return support::Fail("watch event without object");
  if (event.type == "ERROR") {
    event.status = DecodeStatus(*object);
  } else if (event.type == "ADDED" || event.type == "MODIFIED" || event.type == "DELETED" || event.type == "BOOKMARK") {
    JsonReader objectJson(*object);
    // Only a BOOKMARK may lack a name, since it serves to carry a resourceVersion.
    auto configMap = readConfigMap(objectJson, event.type != "BOOKMARK");
    if (!configMap) return std::unexpected(configMap.error());
    // Copied before the ConfigMap is moved into the event on the next step, which would leave the
    // string unspecified.
    event.resourceVersion = configMap->resourceVersion;
    if (event.type != "BOOKMARK") event.object = std::move(*configMap);
  }
  return event;
}

Expected<std::vector<std::string>> ParseFolderAnnotation(std::string_view annotation, std::string_view value) {
  // No folder is a valid answer, told apart from a failure by being an empty vector.
  if (value.empty()) return std::vector<std::string>();
  auto titles = support::ParseFolderPath(value);
  if (!titles) {
    return support::Fail("annotation " + std::string(annotation) + " " + support::QuoteText(value) +
                         ": want TITLE or TITLE/TITLE..., no level empty");
  }
  return std::move(*titles);
}

std::vector<ConfigMapFile> FilesOf(const ConfigMap& configMap, std::string_view folderAnnotation) {
  std::vector<std::string> folder;
  // Holds the reason a folder annotation could not be parsed. It goes to each file taken from data
  // or decoded binaryData, with `folder` left empty, so no file silently loses its folder. A
  // ConfigMap without the annotation has neither folder nor error.
  std::optional<std::string> folderError;
  if (auto found = configMap.annotations.find(std::string(folderAnnotation)); found != configMap.annotations.end()) {
    auto parsed = ParseFolderAnnotation(folderAnnotation, found->second);
    if (parsed) {
      folder = std::move(*parsed);
    } else {
      folderError = parsed.error().Message();
    }
  }
  // Namespace ns, name cm and key a.json give ns/cm/a.json, so equal keys in different ConfigMaps
  // stay apart.
  const std::string prefix = configMap.namespaceName + "/" + configMap.name + "/";
  // The ending is compared with regard to case: a.json is a file, a.JSON is not.
  auto isFile = [](const std::string& key) { return key.ends_with(".json"); };
  std::vector<ConfigMapFile> files;
  for (const auto& [key, value] : configMap.data) {
    if (isFile(key)) files.push_back({prefix + key, key, value, folder, folderError});
  }
  for (const auto& [key, value] : configMap.binaryData) {
    // A key in both maps is taken from data, even where its binaryData value failed to decode;
    // this also keeps each key to a single entry in `files`.
    if (!isFile(key) || configMap.data.contains(key)) continue;
    if (value) {
      files.push_back({prefix + key, key, *value, folder, folderError});
    } else {
      // Bytes that cannot be had cannot be sent: the file stands, refused with the reason.
      files.push_back({prefix + key, key, "", {}, "binaryData " + support::QuoteText(key) + ": " + value.error().Message()});
    }
  }
  // Each map is already in key order, but the two runs follow one another: b.json from data and
  // a.json from binaryData arrive as b, a. Keys are unique by now, so the order does not depend on
  // how std::sort treats equal elements.
  std::sort(files.begin(), files.end(), [](const ConfigMapFile& a, const ConfigMapFile& b) { return a.key < b.key; });
  return files;
}

}  // namespace kubernetes
