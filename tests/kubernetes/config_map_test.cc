// Decoding ConfigMaps, list pages and watch events, and the dashboard files a ConfigMap makes.

#include "kubernetes/config_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kubernetes {
namespace {

// Feeds JSON literals to the decoders of a single ConfigMap, a list page, a watch event and a
// Status, and compares the result or the exact error text. The last two tests take the step after
// decoding: ParseFolderAnnotation splits an annotation into folder titles, and FilesOf combines
// them with a ConfigMap's keys into files. Most failures come back as support::Expected errors;
// DecodeStatus falls back to an empty Status instead, and FilesOf puts the error on the file
// concerned. Error messages are compared whole, so rewording one in the decoder means changing it
// here too.
std::string errorOf(const support::Expected<ConfigMap>& decoded) { return decoded ? "" : decoded.error().Message(); }

TEST(ConfigMapTest, DecodesWhatDiscoveryUses) {
  // The labels, managedFields, kind and apiVersion are in the input but not checked afterwards:
  // they must be passed over without an error, however deeply nested.
  auto decoded = DecodeConfigMap(R"({
    "kind": "ConfigMap", "apiVersion": "v1",
    "metadata": {"name": "dash", "namespace": "team-a", "uid": "u-1", "resourceVersion": "42",
                 "labels": {"grafana_dashboard": "1"},
                 "annotations": {"grafana_folder": "Team A/Nodes", "other": "x"},
                 "managedFields": [{"manager": "kubectl", "fieldsV1": {"f:data": {}}}]},
    "data": {"a.json": "{\"title\":\"A\"}", "notes.txt": "hello \u00e9"},
    "binaryData": {"b.json": "eyJ0aXRsZSI6IkIifQ==", "broken.json": "eyJ0!"}
  })");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->namespaceName, "team-a");
  EXPECT_EQ(decoded->name, "dash");
  EXPECT_EQ(decoded->uid, "u-1");
  EXPECT_EQ(decoded->resourceVersion, "42");
  EXPECT_EQ(decoded->annotations, (std::map<std::string, std::string>{{"grafana_folder", "Team A/Nodes"}, {"other", "x"}}));
  // Values are unescaped once, so the embedded JSON comes out as plain text. "notes.txt" is kept
  // here; leaving out keys that are not .json is the work of FilesOf.
  EXPECT_EQ(decoded->data, (std::map<std::string, std::string>{{"a.json", R"({"title":"A"})"}, {"notes.txt", "hello é"}}));
  // Both keys stay in the map, the broken one too: each value is an Expected of its own, so one
  // bad key costs neither the other key nor the ConfigMap.
  ASSERT_EQ(decoded->binaryData.size(), 2u);
  EXPECT_EQ(decoded->binaryData.at("b.json"), support::Expected<std::string>(R"({"title":"B"})"));
  ASSERT_FALSE(decoded->binaryData.at("broken.json")) << "bad base64 is an error for that key alone";
  // The offset counts from 0: in "eyJ0!" the '!' is byte 4.
  EXPECT_EQ(decoded->binaryData.at("broken.json").error().Message(), "illegal base64 data at input byte 4");
}

TEST(ConfigMapTest, RefusesWhatIsNoConfigMap) {
  struct Case {
    const char* description;
    const char* json;
    // The message names the place down to the key, as in data["a.json"], so a bad member can be
    // found in a large object.
    const char* error;
  } cases[] = {
      {"no name", R"({"metadata": {"namespace": "a"}})", "ConfigMap without metadata.name"},
      {"null metadata", R"({"metadata": null, "data": {}})", "ConfigMap without metadata.name"},
      {"an array", R"([])", "ConfigMap: an array, not an object"},
      {"metadata a string", R"({"metadata": "x"})", "ConfigMap metadata: a string, not an object"},
      {"name a number", R"({"metadata": {"name": 7}})", "ConfigMap metadata.name: a number, not a string"},
      {"data value a number", R"({"metadata": {"name": "a"}, "data": {"a.json": 1}})",
       R"(ConfigMap data["a.json"]: a number, not a string)"},
      {"binaryData an array", R"({"metadata": {"name": "a"}, "binaryData": []})",
       "ConfigMap binaryData: an array, not an object"},
      {"annotation a bool", R"({"metadata": {"name": "a", "annotations": {"f": true}}})",
       R"(ConfigMap metadata.annotations["f"]: a bool, not a string)"},
      {"truncated", R"({"metadata": {"name": "a"}, "data": {"a.json": "x)", "unexpected EOF"},
      {"empty", "", "EOF"},
  };
  // Text that stops inside a value gives "unexpected EOF", while no text at all gives "EOF". A
  // case that decodes by mistake shows up as "" against its message.
  for (const Case& c : cases) EXPECT_EQ(errorOf(DecodeConfigMap(c.json)), c.error) << c.description;
  // Null for a member leaves it empty, as an absent one.
  auto nulls = DecodeConfigMap(R"({"metadata": {"name": "a", "uid": null, "annotations": null}, "data": null})");
  // The same rule explains the "null metadata" case above: it fails for want of a name, not for
  // the type of metadata.
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->uid.empty());
  EXPECT_TRUE(nulls->data.empty());
}

TEST(ConfigMapTest, DecodesAListPageItemByItem) {
  std::vector<std::string> names;
  // Each item goes to the callback, and the page returned is then asked only for the list's own
  // version and continue token.
  auto page = DecodeListPage(R"({"kind": "ConfigMapList", "items": [
      {"metadata": {"name": "one", "namespace": "a"}},
      {"metadata": {"name": "two", "namespace": "b"}, "data": {"x.json": "{}"}}],
    "metadata": {"resourceVersion": "264", "continue": "eyJ2IjoibWV0YS"}})",
                             [&](ConfigMap item) -> support::Expected<void> {
                               names.push_back(item.namespaceName + "/" + item.name);
                               return {};
                             });
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(names, (std::vector<std::string>{"a/one", "b/two"}));
  EXPECT_EQ(page->resourceVersion, "264") << "the list's version, read though it comes after the items";
  EXPECT_EQ(page->continueToken, "eyJ2IjoibWV0YS");

  struct Case {
    const char* description;
    const char* json;
    const char* error;  // "" for success
  } cases[] = {
      {"an empty namespace, as the API server sends it",
       R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"190"},"items":[]})", ""},
      {"items before the kind", R"({"items": [], "kind": "ConfigMapList"})", ""},
      // Answers that would empty the namespace if they were taken for a list of none.
      {"an empty object", "{}", "ConfigMap list without kind"},
      {"no kind", R"({"metadata": {"resourceVersion": "5"}, "items": []})", "ConfigMap list without kind"},
      {"no items", R"({"kind": "ConfigMapList", "metadata": {"resourceVersion": "5"}})", "ConfigMap list without items"},
      {"items null", R"({"kind": "ConfigMapList", "items": null})", "ConfigMap list items: a null, not an array"},
      {"a Status", R"({"kind": "Status", "code": 410, "items": []})", R"(ConfigMap list of kind "Status", not "ConfigMapList")"},
      {"a list of another kind", R"({"kind": "SecretList", "items": []})",
       R"(ConfigMap list of kind "SecretList", not "ConfigMapList")"},
      {"kind a number", R"({"kind": 1, "items": []})", "ConfigMap list kind: a number, not a string"},
      {"an array", "[]", "ConfigMap list: an array, not an object"},
      {"not an object", R"("x")", "ConfigMap list: a string, not an object"},
      {"items an object", R"({"kind": "ConfigMapList", "items": {}})", "ConfigMap list items: an object, not an array"},
      {"an item without a name", R"({"kind": "ConfigMapList", "items": [{"metadata": {}}]})",
       "ConfigMap without metadata.name"},
      {"an item that is no object", R"({"kind": "ConfigMapList", "items": [null]})", "ConfigMap: a null, not an object"},
      {"continue a number", R"({"metadata": {"continue": 3}})", "ConfigMap list metadata.continue: a number, not a string"},
      {"cut short", R"({"kind": "ConfigMapList", "items": [{"metadata": {"name": "a"}})", "unexpected EOF"},
  };
  // Null is not the same as absent for "items": it gets a type error of its own, unlike a null
  // "data" in a ConfigMap. The kind may follow the items, so whether it is missing can only be
  // settled once the object has been read.
  for (const Case& c : cases) {
    // The callback accepts everything, so each error here is the decoder's. Wrong types are
    // reported before missing members: the "continue a number" case also lacks kind and items, yet
    // the message is about continue.
    auto decoded = DecodeListPage(c.json, [](ConfigMap) -> support::Expected<void> { return {}; });
    // Written out because errorOf takes an Expected<ConfigMap>, and this is a page.
    EXPECT_EQ(decoded ? "" : decoded.error().Message(), c.error) << c.description;
  }
  // This list has no kind, which would be an error by itself at the end of the object. Getting
  // "enough" instead shows that decoding stopped at item "b". Item "a" had been accepted by then,
  // so a caller may have received items from a page that fails in the end.
  auto refused = DecodeListPage(R"({"items": [{"metadata": {"name": "a"}}, {"metadata": {"name": "b"}}]})",
                                [](ConfigMap item) -> support::Expected<void> {
                                  if (item.name == "b") return support::Fail("enough");
                                  return {};
                                });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "enough") << "the item callback's error ends the decoding";
}

TEST(ConfigMapTest, DecodesWatchEvents) {
  // The object expected from both the ADDED and the MODIFIED line; the members not set here must
  // come out empty.
  ConfigMap added;
  added.namespaceName = "a";
  added.name = "dash";
  added.uid = "u";
  added.resourceVersion = "7";
  added.data = {{"x.json", "{}"}};
  struct Case {
    const char* description;
    const char* line;
    // In order: the type, the ConfigMap, the resourceVersion and the Status. The version stands
    // beside the object because a bookmark has one but no ConfigMap, and only the "expired" case
    // fills the Status.
    WatchEvent event;
    // Left at "" by the cases that must decode. Where it is set, the event is a mere placeholder
    // and is not compared.
    const char* error = "";
  } cases[] = {
      {"added",
       R"({"type":"ADDED","object":{"metadata":{"name":"dash","namespace":"a","uid":"u","resourceVersion":"7"},"data":{"x.json":"{}"}}})",
       {"ADDED", added, "7"}},
      {"object first",
       R"({"object":{"metadata":{"name":"dash","namespace":"a","uid":"u","resourceVersion":"7"},"data":{"x.json":"{}"}},"type":"MODIFIED"})",
       {"MODIFIED", added, "7"}},
      {"bookmark: a version and nothing else",
       R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","apiVersion":"v1","metadata":{"resourceVersion":"12345","creationTimestamp":null}}})",
       {"BOOKMARK", {}, "12345"}},
      {"expired",
       R"j({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 253 (264)","reason":"Expired","code":410}})j",
       {"ERROR", {}, "", {410, "Expired", "too old resource version: 253 (264)"}}},
      {"an error that is no Status", R"({"type":"ERROR","object":"boom"})", {"ERROR", {}, ""}},
      {"an unknown type", R"({"type":"SYNC","object":[1,2]})", {"SYNC", {}, ""}},
      {"no type", R"({"object":{}})", {}, "watch event without type"},
      {"no object", R"({"type":"ADDED"})", {}, "watch event without object"},
      {"an added object without a name", R"({"type":"ADDED","object":{"metadata":{}}})", {},
       "ConfigMap without metadata.name"},
      {"a deleted object that is no object", R"({"type":"DELETED","object":5})", {}, "ConfigMap: a number, not an object"},
      {"a line cut short", R"({"type":"ADDED","object":{"metadata":{"name":)", {}, "unexpected EOF"},
      {"not an object", "[]", {}, "watch event: an array, not an object"},
  };
  for (const Case& c : cases) {
    // The type decides how strictly the object is read, and it may come second. ADDED and DELETED
    // need a real ConfigMap, so a missing name or a bare 5 is an error. A BOOKMARK without a name,
    // an ERROR holding just a string and an unknown type holding an array all decode, the last two
    // with nothing but their type.
    auto decoded = DecodeWatchEvent(c.line);
    if (*c.error != '\0') {
      ASSERT_FALSE(decoded) << c.description;
      EXPECT_EQ(decoded.error().Message(), c.error) << c.description;
      // A failed Expected holds no event, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(decoded) << c.description << ": " << decoded.error().Message();
    // Compares the whole event, so a member filled by mistake fails as well, such as a version on
    // an unknown type.
    EXPECT_EQ(*decoded, c.event) << c.description;
  }
}

TEST(ConfigMapTest, StatusIsReadLeniently) {
  EXPECT_EQ(DecodeStatus(R"({"code":403,"reason":"Forbidden","message":"no"})"), (Status{403, "Forbidden", "no"}));
  // Members of the wrong type are dropped, not converted: the string "403" leaves the code at its
  // default, and the 7 leaves the message empty.
  EXPECT_EQ(DecodeStatus(R"({"code":"403","message":7})"), Status{});
  // Returns a plain Status, not an Expected, so even a body that is no JSON yields an empty one
  // and no error.
  EXPECT_EQ(DecodeStatus("<html>"), Status{});
}

TEST(ConfigMapTest, FolderAnnotationTakesTheFolderRule) {
  struct Case {
    const char* value;
    std::vector<std::string> titles;
    // False for the values that must be refused; their titles are left empty and not looked at.
    bool valid = true;
  } cases[] = {
      {"Team A", {"Team A"}},
      {"Team A/Nodes/Disks", {"Team A", "Nodes", "Disks"}},
      {"", {}},
      {" spaced / out ", {" spaced ", " out "}},
      {"a//b", {}, false},
      {"/a", {}, false},
      {"a/", {}, false},
      {"/", {}, false},
      {"a\nb", {}, false},
      {"a\x7f", {}, false},
  };
  for (const Case& c : cases) {
    // The value is split at each '/' and no part may be empty: "a//b" gives "a", "" and "b" and is
    // refused, as are "/a", "a/" and "/". The empty value is the exception and means no folder.
    // Spaces are kept as they are, while control characters such as a newline or 0x7f are refused.
    auto parsed = ParseFolderAnnotation("grafana_folder", c.value);
    // Validity is asserted first because the titles can be read only from a value that parsed.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.value;
    if (parsed) {
      EXPECT_EQ(*parsed, c.titles) << c.value;
    }
  }
  auto invalid = ParseFolderAnnotation("grafana_folder", "a//b");
  EXPECT_EQ(invalid.error().Message(), R"(annotation grafana_folder "a//b": want TITLE or TITLE/TITLE..., no level empty)");
  // The expected text is a raw string, so it holds a backslash and an 'n': the message escapes the
  // newline and stays on one line. The annotation's name comes from the first argument.
  EXPECT_EQ(ParseFolderAnnotation("f", "x\ny").error().Message(),
            R"(annotation f "x\ny": want TITLE or TITLE/TITLE..., no level empty)");
}

TEST(ConfigMapTest, FilesAreTheJsonKeysOfDataAndBinaryData) {
  ConfigMap configMap;
  configMap.namespaceName = "team-a";
  configMap.name = "dash";
  // One valid and one invalid folder value, so the same ConfigMap serves both calls below, which
  // differ only in the annotation they name.
  configMap.annotations = {{"grafana_folder", "Team A/Nodes"}, {"other", "a//b"}};
  // The key must end in ".json": "x.json.bak" contains it and is still left out.
  configMap.data = {{"z.json", "Z"}, {"readme.md", "no"}, {"a-dashboard.json", "A"}, {"both.json", "from data"},
                    {"x.json.bak", "no"}};
  configMap.binaryData.insert_or_assign("m.json", support::Expected<std::string>("M"));
  // The key is in data too. The data value wins, and the expected list has "both.json" once.
  configMap.binaryData.insert_or_assign("both.json", support::Expected<std::string>("from binaryData"));
  configMap.binaryData.insert_or_assign("logo.png", support::Expected<std::string>("png"));
  configMap.binaryData.insert_or_assign("bad.json", support::Expected<std::string>(support::Fail("illegal base64 data at input byte 4")));
  const std::vector<std::string> folder = {"Team A", "Nodes"};
  // Six .json entries make five files, sorted by name across both maps. The key that failed to
  // decode is listed rather than dropped, with empty bytes, no folder and an error that names the
  // key.
  EXPECT_EQ(FilesOf(configMap, "grafana_folder"),
            (std::vector<ConfigMapFile>{
                {"team-a/dash/a-dashboard.json", "a-dashboard.json", "A", folder},
                {"team-a/dash/bad.json", "bad.json", "", {}, R"(binaryData "bad.json": illegal base64 data at input byte 4)"},
                {"team-a/dash/both.json", "both.json", "from data", folder},
                {"team-a/dash/m.json", "m.json", "M", folder},
                {"team-a/dash/z.json", "z.json", "Z", folder},
            }));
  auto refused = FilesOf(configMap, "other");
  // A refused annotation drops no file: all five are still listed and carry the reason.
  ASSERT_EQ(refused.size(), 5u);
  for (const ConfigMapFile& file : refused) {
    // This key has an error of its own already, so the loop leaves open which of the two messages
    // it carries.
    if (file.key == "bad.json") continue;
    EXPECT_TRUE(file.folder.empty()) << file.name;
    EXPECT_EQ(file.error, R"(annotation other "a//b": want TITLE or TITLE/TITLE..., no level empty)") << file.name;
  }
  // An empty folder alone does not tell a missing annotation from a refused one; only the file's
  // error does. Index 0 is "a-dashboard.json", the first by name.
  EXPECT_TRUE(FilesOf(configMap, "absent")[0].folder.empty()) << "no annotation: no folder";
}

}  // namespace
}  // namespace kubernetes
