// Decodes the input as a watch event, a ConfigMap, a list page and a folder annotation. Errors
// have a text. A decoded ConfigMap written back as JSON decodes to itself, and its files are its
// ".json" keys, named NAMESPACE/NAME/KEY, in key order; a decoded list page or event is the same
// with text after it; a folder annotation that parses joins back to its value.
//
// Input: the bytes, taken whole by each decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "kubernetes/config_map.h"
#include "support/base64.h"
#include "support/json_binder.h"

namespace {

using kubernetes::ConfigMap;

std::string objectOf(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [key, value] : values) {
    if (out.size() > 1) out += ",";
    out += support::JsonQuote(key) + ":" + support::JsonQuote(value);
  }
  return out + "}";
}

// The ConfigMap as JSON; nullopt when a binaryData value failed, which JSON cannot say again.
std::optional<std::string> encode(const ConfigMap& c) {
  std::map<std::string, std::string> binary;
  for (const auto& [key, value] : c.binaryData) {
    if (!value) return std::nullopt;
    binary[key] = support::Base64Encode(*value);
  }
  return R"({"metadata":{"namespace":)" + support::JsonQuote(c.namespaceName) + R"(,"name":)" +
         support::JsonQuote(c.name) + R"(,"uid":)" + support::JsonQuote(c.uid) + R"(,"resourceVersion":)" +
         support::JsonQuote(c.resourceVersion) + R"(,"annotations":)" + objectOf(c.annotations) + R"(},"data":)" +
         objectOf(c.data) + R"(,"binaryData":)" + objectOf(binary) + "}";
}

void checkFiles(const ConfigMap& c) {
  const auto files = kubernetes::FilesOf(c, "grafana_folder");
  const std::string prefix = c.namespaceName + "/" + c.name + "/";
  for (size_t i = 0; i < files.size(); ++i) {
    FUZZ_CHECK(files[i].key.ends_with(".json"));
    FUZZ_CHECK(files[i].name == prefix + files[i].key);
    FUZZ_CHECK(c.data.contains(files[i].key) || c.binaryData.contains(files[i].key));
    if (i > 0) FUZZ_CHECK(files[i - 1].key < files[i].key);
    FUZZ_CHECK(files[i].folder.empty() || !files[i].error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string after = std::string(input) + "]\x01{\"";

  auto event = kubernetes::DecodeWatchEvent(input);
  if (!event) {
    FUZZ_CHECK(!event.error().Message().empty());
  } else {
    FUZZ_CHECK(!event->type.empty());
    FUZZ_CHECK(fuzz::IsValidUtf8(event->type));
    if (event->type == "ADDED" || event->type == "MODIFIED" || event->type == "DELETED") {
      FUZZ_CHECK(!event->object.name.empty());
    }
    FUZZ_CHECK(kubernetes::DecodeWatchEvent(after) == event);
  }

  auto configMap = kubernetes::DecodeConfigMap(input);
  if (!configMap) {
    FUZZ_CHECK(!configMap.error().Message().empty());
  } else {
    FUZZ_CHECK(!configMap->name.empty());
    FUZZ_CHECK(fuzz::IsValidUtf8(configMap->name));
    for (const auto& [key, value] : configMap->data) FUZZ_CHECK(fuzz::IsValidUtf8(key) && fuzz::IsValidUtf8(value));
    if (auto again = encode(*configMap)) FUZZ_CHECK(kubernetes::DecodeConfigMap(*again) == configMap);
    checkFiles(*configMap);
  }

  size_t items = 0;
  auto count = [&](ConfigMap item) -> support::Expected<void> {
    FUZZ_CHECK(!item.name.empty());
    ++items;
    return {};
  };
  auto page = kubernetes::DecodeListPage(input, count);
  if (!page) {
    FUZZ_CHECK(!page.error().Message().empty());
  } else {
    const size_t first = items;
    items = 0;
    auto again = kubernetes::DecodeListPage(after, count);
    FUZZ_CHECK(again && again->resourceVersion == page->resourceVersion &&
               again->continueToken == page->continueToken && items == first);
  }

  auto folder = kubernetes::ParseFolderAnnotation("f", input);
  if (folder) {
    std::string joined;
    for (size_t i = 0; i < folder->size(); ++i) joined += (i > 0 ? "/" : "") + (*folder)[i];
    FUZZ_CHECK(joined == input);
  } else {
    FUZZ_CHECK(folder.error().Message().starts_with("annotation f "));
  }
  return 0;
}
