#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/discovery.h"
#include "support/error.h"

namespace kubernetes {

// What discovery reads of a ConfigMap object.
struct ConfigMap {
  std::string namespaceName;  // metadata.namespace
  std::string name;           // metadata.name
  std::string uid;            // metadata.uid
  std::string resourceVersion;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
  // binaryData, each value decoded from base64; a value that is no base64 keeps the reason.
  std::map<std::string, support::Expected<std::string>> binaryData;
  bool operator==(const ConfigMap&) const = default;
};

// Decodes one ConfigMap object. Fails on a syntax error, a member of another kind than it has in
// a ConfigMap ("ConfigMap data["a.json"]: a number, not a string"), or no metadata.name.
support::Expected<ConfigMap> DecodeConfigMap(std::string_view json);

// What a list page says beside its items.
struct ListPage {
  std::string resourceVersion;  // metadata.resourceVersion: where a watch of the list starts
  std::string continueToken;    // metadata.continue; "" on the last page
};

// Decodes one page of a ConfigMap list, handing each item to `item` as soon as it is read, so
// that a page is never held twice; `item` may fail, which ends the decoding with its error. Fails
// on an answer that is no ConfigMapList with an `items` array (`{}`, `[]`, a Status), even after
// items were handed out.
support::Expected<ListPage> DecodeListPage(std::string_view json,
                                           const std::function<support::Expected<void>(ConfigMap)>& item);

// The Status object of a refusal or of an ERROR event.
struct Status {
  int64_t code = 0;
  std::string reason;   // e.g. "Expired", "Forbidden"
  std::string message;  // the server's words
  bool operator==(const Status&) const = default;
};

// Reads a Status leniently: what is missing or of another kind stays empty.
Status DecodeStatus(std::string_view json);

// One line of a watch stream.
struct WatchEvent {
  std::string type;             // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR" or another word
  ConfigMap object;             // of ADDED, MODIFIED and DELETED
  std::string resourceVersion;  // the object's; all that a BOOKMARK carries
  Status status;                // of ERROR
  bool operator==(const WatchEvent&) const = default;
};

// Decodes one watch event {"type": ..., "object": ...}; the members may come in either order.
// Fails on a syntax error, no type, no object, or an object that is no ConfigMap where one is due.
support::Expected<WatchEvent> DecodeWatchEvent(std::string_view line);

// The folder annotation's value as titles from the top down: TITLE[/TITLE...], no level empty
// and no control byte; "" is no folder. The error names the annotation and the value:
// `annotation grafana_folder "a//b": want TITLE or TITLE/TITLE..., no level empty`.
support::Expected<std::vector<std::string>> ParseFolderAnnotation(std::string_view annotation,
                                                                  std::string_view value);

// The dashboard files of a ConfigMap: every key of data and binaryData ending in ".json", in byte
// order of the key (a key in both is taken from data), each with the folder of the annotation
// named `folderAnnotation`.
std::vector<ConfigMapFile> FilesOf(const ConfigMap& configMap, std::string_view folderAnnotation);

}  // namespace kubernetes
