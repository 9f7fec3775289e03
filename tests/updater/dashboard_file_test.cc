/*
 * Tests the way of a dashboard file from disk to request: reading it (plain or gzip), telling its
 * shape, building the body to send and deriving a uid from the file name. Nearly all tests walk a
 * table of cases, each with a description that is printed on failure. Expected results are
 * compared as exact bytes, because the file's own spelling has to survive. Where a case can fail,
 * its expected text is "!" followed by the error message, so that one string column covers success
 * and failure alike.
 */
#include "updater/dashboard_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>

#include "testlib/temp_dir.h"

namespace updater {
namespace {

using Shape = DashboardBody::Shape;

// Lets a failed comparison print the shape's name rather than a number. The switch has no default,
// so a compiler can warn when a new shape is not handled; "?" is left for a value outside the
// enumeration.
const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::ImportRequest: return "ImportRequest";
    case Shape::Resource: return "Resource";
    case Shape::BareModel: return "BareModel";
    case Shape::Other: return "Other";
  }
  return "?";
}

// Shapes `content` as the file node-health-dashboard.json; the body's bytes, or "!" and the error.
std::string shaped(const std::string& content, ShapeOptions options = {}) {
  // Cases that name no file get this one, which is why an added uid reads "node-health" in the
  // expected bytes.
  if (options.fileName.empty()) options.fileName = "node-health-dashboard.json";
  auto body = ShapeDashboardFile(content, options);
  return body ? body->bytes : "!" + body.error().Message();
}

// The cases fix the order of the decision. Anything but exactly one JSON object, with white space
// around it at most, is Other. An object with a "dashboard" member is an import request, even when
// that member is null. A resource needs the dashboard.grafana.app group, the kind "Dashboard" and
// an object as "spec"; if one of them is off, as with "spec":1, the object counts as a bare model.
// Case is ignored in "Dashboard" and "OVERWRITE", but not in the model's "UID", which therefore
// yields no uid.
TEST(DashboardFileTest, ShapeDecision) {
  struct Case {
    const char* description;
    std::string content;
    Shape shape;
    // Empty where an import request names no uid: its bytes are not changed, so none is derived
    // from the file name as it is for a bare model.
    std::string uid = "";
    // True for the built bodies, which carry "overwrite":true, and also for Other. An import
    // request has it only when its last "overwrite" is the literal true; the string "true" does
    // not count.
    bool overwrite = true;
  } cases[] = {
      {"import request", R"({"dashboard":{"uid":"a","title":"T"},"overwrite":true})", Shape::ImportRequest, "a"},
      {"import request without overwrite", R"({"dashboard":{"title":"T"}})", Shape::ImportRequest, "", false},
      {"overwrite not the literal true", R"({"dashboard":{},"overwrite":"true"})", Shape::ImportRequest, "", false},
      {"the last overwrite counts", R"({"overwrite":true,"dashboard":{},"overwrite":false})", Shape::ImportRequest,
       "", false},
      {"names matched as the server matches them", R"({"Dashboard":{"uid":"b"},"OVERWRITE":true})",
       Shape::ImportRequest, "b"},
      {"the model's uid names are exact", R"({"dashboard":{"UID":"b"},"overwrite":true})", Shape::ImportRequest},
      {"empty uid", R"({"dashboard":{"uid":""},"overwrite":true})", Shape::ImportRequest},
      {"dashboard of another kind", R"({"dashboard":null,"overwrite":true})", Shape::ImportRequest},
      {"resource v1",
       R"({"apiVersion":"dashboard.grafana.app/v1beta1","kind":"Dashboard","metadata":{"name":"r"},"spec":{}})",
       Shape::Resource, "r"},
      {"resource v0", R"({"apiVersion":"dashboard.grafana.app/v0alpha1","kind":"Dashboard","spec":{"uid":"s"}})",
       Shape::Resource, "s"},
      {"resource of another group", R"({"apiVersion":"apps/v1","kind":"Dashboard","spec":{}})", Shape::BareModel,
       "node-health"},
      {"resource of another kind", R"({"apiVersion":"dashboard.grafana.app/v1","kind":"Folder","spec":{}})",
       Shape::BareModel, "node-health"},
      {"resource whose spec is no object", R"({"apiVersion":"dashboard.grafana.app/v2","kind":"Dashboard","spec":1})",
       Shape::BareModel, "node-health"},
      {"bare model", R"({"title":"T","panels":[]})", Shape::BareModel, "node-health"},
      {"empty object", "{}", Shape::BareModel, "node-health"},
      {"white space around", " \n{\"uid\":\"w\"}\r\n\t", Shape::BareModel, "w"},
      {"empty file", "", Shape::Other},
      {"white space only", " \n", Shape::Other},
      {"not JSON", "title: T\n", Shape::Other},
      {"array", R"([{"dashboard":{}}])", Shape::Other},
      {"scalar", "42", Shape::Other},
      {"string", R"("{}")", Shape::Other},
      {"cut short", R"({"dashboard":{"title":)", Shape::Other},
      {"garbage after the object", R"({"dashboard":{}} x)", Shape::Other},
      {"two objects", "{}{}", Shape::Other},
      {"byte order mark", "\xEF\xBB\xBF{}", Shape::Other},
      {"syntax error deep inside", R"({"title":"T","panels":[{"a":[1,2,]}]})", Shape::Other},
  };
  for (const Case& c : cases) {
    auto body = ShapeDashboardFile(c.content, {.fileName = "node-health-dashboard.json"});
    // Content that is not JSON is no error at this point: it comes back as a body of shape Other.
    ASSERT_TRUE(body.has_value()) << c.description << ": " << body.error().Message();
    EXPECT_STREQ(shapeName(body->shape), shapeName(c.shape)) << c.description;
    EXPECT_EQ(body->uid, c.uid) << c.description;
    EXPECT_EQ(body->overwrite, c.overwrite) << c.description;
    // For the other two shapes the bytes are built anew; BuiltBodies checks those.
    if (c.shape == Shape::ImportRequest || c.shape == Shape::Other) {
      EXPECT_EQ(body->bytes, c.content) << c.description << ": sent as it stands";
    }
  }
}

// A built body is the model's own text inside {"dashboard":...,"overwrite":true,"inputs":[]}, with
// small splices. Each top-level id becomes null, and a uid that is null, empty or no string is
// replaced where it stands. A missing uid goes straight after the last member, ahead of any white
// space: "{ }" becomes {"uid":"node-health" }. Nested ids and uids stay. The number 1e400 shows
// why the text is not parsed and written again: it does not fit a double.
TEST(DashboardFileTest, BuiltBodies) {
  // The quote in the uid shows that values put into the body are escaped: f"1 has to appear as
  // f\"1.
  const grafana::Folder folder{"f\"1", 7, "Team"};
  struct Case {
    const char* description;
    std::string content;
    std::string want;
    // Null stands for a service without a folder of its own; then a resource's folder annotation
    // is used. When both are there, the service's folder wins. The uid has a similar order: the
    // spec's own, then the resource's name, then the one from the file name.
    const grafana::Folder* folder = nullptr;
  } cases[] = {
      {"own uid kept", R"({"uid":"abc","title":"T"})",
       R"({"dashboard":{"uid":"abc","title":"T"},"overwrite":true,"inputs":[]})"},
      {"uid added after the last member", R"({"title":"T"})",
       R"({"dashboard":{"title":"T","uid":"node-health"},"overwrite":true,"inputs":[]})"},
      {"uid added to an empty model", "{ }", R"({"dashboard":{"uid":"node-health" },"overwrite":true,"inputs":[]})"},
      {"null, empty or non-string uids replaced where they stand", R"({"uid":null,"a":{"uid":1},"uid":"" })",
       R"({"dashboard":{"uid":"node-health","a":{"uid":1},"uid":"node-health" },"overwrite":true,"inputs":[]})"},
      {"numeric uid replaced", R"({"uid":12})", R"({"dashboard":{"uid":"node-health"},"overwrite":true,"inputs":[]})"},
      {"every top-level id nulled, nested ones kept", R"({"id":17,"panels":[{"id":2}],"id":"x","uid":"u"})",
       R"({"dashboard":{"id":null,"panels":[{"id":2}],"id":null,"uid":"u"},"overwrite":true,"inputs":[]})"},
      {"the file's bytes kept: numbers, escapes, order, white space",
       "{ \"z\" : 1e400 ,\n \"id\" :12, \"a\":[-0, 1.10, 1E+2],\"s\":\"\\u00e9\\/\\\"x\",\n"
       "  \"\\u0041\": {\"id\" : 3 ,\"uid\":null}\t}",
       "{\"dashboard\":{ \"z\" : 1e400 ,\n \"id\" :null, \"a\":[-0, 1.10, 1E+2],\"s\":\"\\u00e9\\/\\\"x\",\n"
       "  \"\\u0041\": {\"id\" : 3 ,\"uid\":null},\"uid\":\"node-health\"\t},\"overwrite\":true,\"inputs\":[]}"},
      {"an escaped uid name counts", R"({"\u0075id":"esc"})",
       R"({"dashboard":{"\u0075id":"esc"},"overwrite":true,"inputs":[]})"},
      {"bare model into the service's folder", R"({"uid":"u"})",
       R"({"dashboard":{"uid":"u"},"overwrite":true,"inputs":[],"folderUid":"f\"1","folderId":7})", &folder},
      {"resource: the name as uid, the annotation as folder",
       R"({"apiVersion":"dashboard.grafana.app/v1beta1","kind":"Dashboard",)"
       R"("metadata":{"name":"res\"1","annotations":{"grafana.app/folder":"team-a"}},"spec":{"title":"T","id":4}})",
       R"({"dashboard":{"title":"T","id":null,"uid":"res\"1"},"overwrite":true,"inputs":[],"folderUid":"team-a"})"},
      {"resource: the spec's own uid wins over the name",
       R"({"apiVersion":"dashboard.grafana.app/v0alpha1","kind":"Dashboard","metadata":{"name":"n"},)"
       R"("spec":{"uid":"own"}})",
       R"({"dashboard":{"uid":"own"},"overwrite":true,"inputs":[]})"},
      {"resource: no name, the file's uid",
       R"({"kind":"Dashboard","spec":{},"apiVersion":"dashboard.grafana.app/v1","metadata":{"name":""}})",
       R"({"dashboard":{"uid":"node-health"},"overwrite":true,"inputs":[]})"},
      {"resource: the service's folder wins over the annotation",
       R"({"apiVersion":"dashboard.grafana.app/v1","kind":"Dashboard",)"
       R"("metadata":{"name":"r","annotations":{"grafana.app/folder":"team-a"}},"spec":{}})",
       R"({"dashboard":{"uid":"r"},"overwrite":true,"inputs":[],"folderUid":"f\"1","folderId":7})", &folder},
      {"resource: a control byte in the name is escaped",
       "{\"apiVersion\":\"dashboard.grafana.app/v1\",\"kind\":\"Dashboard\",\"metadata\":{\"name\":\"a\\u0001\\\\\"},"
       "\"spec\":{}}",
       R"({"dashboard":{"uid":"a\u0001\\"},"overwrite":true,"inputs":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shaped(c.content, {.folder = c.folder}), c.want) << c.description;
  }
}

// Of the versions tried in these tests, the v0 and v1 ones are accepted, while v2, v3 and an empty
// version give the same refusal. The refusal applies only to what was recognised as a resource: in
// ShapeDecision a v2 file whose spec is the number 1 passes as a bare model.
TEST(DashboardFileTest, SchemaV2IsRefused) {
  for (const std::string version : {"v2alpha1", "v2beta1", "v3", ""}) {
    const std::string apiVersion = "dashboard.grafana.app/" + version;
    const std::string content = R"({"apiVersion":")" + apiVersion +
                                R"(","kind":"Dashboard","metadata":{"name":"r"},"spec":{"elements":{}}})";
    EXPECT_EQ(shaped(content), "!schema v2 dashboards cannot be imported (apiVersion " + apiVersion + ")");
  }
}

// Here the service's folder is put into a body that otherwise goes out as it stands. Top-level
// members are overwritten in place, in any mix of upper and lower case, and missing ones are
// appended. In the second case "old" turns into "team" with the blanks around it kept,
// "folderId":12 is added at the end, and the "folderUid" inside the dashboard keeps "inner".
TEST(DashboardFileTest, FolderIntoImportRequest) {
  const grafana::Folder folder{"team", 12, "Team"};
  struct Case {
    const char* description;
    std::string content;
    std::string want;
  } cases[] = {
      {"both added", R"({"dashboard":{},"overwrite":true})",
       R"({"dashboard":{},"overwrite":true,"folderUid":"team","folderId":12})"},
      {"one replaced, the other added", R"({"folderUid": "old" ,"dashboard":{"folderUid":"inner"}})",
       R"({"folderUid": "team" ,"dashboard":{"folderUid":"inner"},"folderId":12})"},
      {"every spelling replaced", R"({"FolderId":1,"dashboard":{},"folderuid":null,"folderId":"2"})",
       R"({"FolderId":12,"dashboard":{},"folderuid":"team","folderId":12})"},
      {"white space around kept", "\n{\n  \"dashboard\": {}\n}\n",
       "\n{\n  \"dashboard\": {},\"folderUid\":\"team\",\"folderId\":12\n}\n"},
  };
  for (const Case& c : cases) {
    auto body = ShapeDashboardFile(c.content, {.fileName = "x-dashboard.json", .folder = &folder});
    ASSERT_TRUE(body.has_value()) << c.description;
    // The shape remains ImportRequest after the splice, so the shape alone does not say that the
    // bytes equal the file's.
    EXPECT_EQ(body->shape, Shape::ImportRequest) << c.description;
    EXPECT_EQ(body->bytes, c.want) << c.description;
  }
}

// Each entry of the model's "__inputs" needs a value. The plugin id "__expr__" comes first and
// beats even a mapping; then the mapping decides; then the server's list, by plugin type. From
// that list the only datasource of a type is taken, or else the default one: "prometheus" gives
// prom-a although it is not marked as default, "loki" gives loki-2, and "tempo", with two and no
// default, is an error that names the setting to use.
TEST(DashboardFileTest, Inputs) {
  const std::vector<grafana::Datasource> server = {
      {"prom-a", "Prometheus", "prometheus", false}, {"loki-1", "Loki", "loki", false},
      {"loki-2", "Loki 2", "loki", true},            {"tempo-1", "Tempo", "tempo", false},
      {"tempo-2", "Tempo 2", "tempo", false},
  };
  // The mapped input has the type "prometheus", for which the server would offer prom-a; getting
  // "mapped-uid" with no fetch shows that the mapping is asked first.
  const std::map<std::string, std::string, std::less<>> mapping = {{"DS_MAPPED", "mapped-uid"}};
  struct Case {
    const char* description;
    std::string inputs;  // the model's "__inputs"
    std::string want;    // the request's "inputs", or "!" and the error
    // Zero where the answer needs no server: mapped inputs, constants, expressions, and entries
    // refused for their form. A file with two unmapped datasources still expects 1, as the list is
    // fetched once and used again.
    int fetches = 0;     // calls of serverDatasources
    std::string serverError = "";
  } cases[] = {
      {"mapped", R"([{"name":"DS_MAPPED","type":"datasource","pluginId":"prometheus","label":"P"}])",
       R"([{"name":"DS_MAPPED","type":"datasource","pluginId":"prometheus","value":"mapped-uid"}])"},
      {"mapped, no plugin id", R"([{"name":"DS_MAPPED","type":"datasource"}])",
       R"([{"name":"DS_MAPPED","type":"datasource","value":"mapped-uid"}])"},
      {"the only one of the type", R"([{"name":"DS_P","type":"datasource","pluginId":"prometheus"}])",
       R"([{"name":"DS_P","type":"datasource","pluginId":"prometheus","value":"prom-a"}])", 1},
      {"the default of the type", R"([{"name":"DS_L","type":"datasource","pluginId":"loki"}])",
       R"([{"name":"DS_L","type":"datasource","pluginId":"loki","value":"loki-2"}])", 1},
      {"none of the type", R"([{"name":"DS_G","type":"datasource","pluginId":"graphite"}])",
       R"(!input DS_G: no datasource of type "graphite" on the server; map it with DASHSYNC_DATASOURCES=DS_G=UID)",
       1},
      {"several, none the default", R"([{"name":"DS_T","type":"datasource","pluginId":"tempo"}])",
       "!input DS_T: 2 datasources of type \"tempo\" and none is the default; map it with "
       "DASHSYNC_DATASOURCES=DS_T=UID",
       1},
      {"the server's list failed", R"([{"name":"DS_P","type":"datasource","pluginId":"prometheus"}])",
       "!input DS_P: Get http://localhost:3000/api/datasources: server answered 403 Forbidden", 1,
       "Get http://localhost:3000/api/datasources: server answered 403 Forbidden"},
      {"no plugin id", R"([{"name":"DS_P","type":"datasource","pluginId":3}])",
       R"(!input DS_P: "pluginId" is a number, not a string; map it with DASHSYNC_DATASOURCES=DS_P=UID)"},
      {"constant, its bytes as they stand", R"([{"name":"VAR_X","type":"constant","value":"a\u00e9\/"}])",
       R"([{"name":"VAR_X","type":"constant","value":"a\u00e9\/"}])"},
      {"constant that is no string", R"([{"name":"VAR_X","type":"constant","value":5}])",
       R"(!input VAR_X: "value" is a number, not a string)"},
      {"constant without value", R"([{"name":"VAR_X","type":"constant"}])", R"(!input VAR_X: "value" is missing)"},
      {"another type", R"([{"name":"P","type":"panel","pluginId":"text"}])",
       R"(!input P: type "panel" cannot be resolved (only "datasource" and "constant" can))"},
      {"no type", R"([{"name":"P"}])", R"(!input P: "type" is missing)"},
      // The server gives every input of expressions "__expr__", whatever the request says.
      {"expressions", R"([{"name":"DS_EXPRESSION","label":"Expression","type":"datasource","pluginId":"__expr__"}])",
       R"([{"name":"DS_EXPRESSION","type":"datasource","pluginId":"__expr__","value":"__expr__"}])"},
      {"expressions, mapped", R"([{"name":"DS_MAPPED","type":"datasource","pluginId":"__expr__"}])",
       R"([{"name":"DS_MAPPED","type":"datasource","pluginId":"__expr__","value":"__expr__"}])"},
      {"expressions of another type", R"([{"name":"E","type":"panel","pluginId":"__expr__"}])",
       R"([{"name":"E","type":"panel","pluginId":"__expr__","value":"__expr__"}])"},
      {"in order, the server's list fetched once",
       R"([{"name":"DS_L","type":"datasource","pluginId":"loki"},{"name":"C","type":"constant","value":"v"},)"
       R"({"name":"DS_P","type":"datasource","pluginId":"prometheus"}])",
       R"([{"name":"DS_L","type":"datasource","pluginId":"loki","value":"loki-2"},)"
       R"({"name":"C","type":"constant","value":"v"},)"
       R"({"name":"DS_P","type":"datasource","pluginId":"prometheus","value":"prom-a"}])",
       1},
      {"none", "[]", "[]"},
      {"not an array", R"({"name":"DS_P"})", "!__inputs is an object, not an array"},
      {"an entry that is no object", R"([{"name":"C","type":"constant","value":""},[]])",
       "!__inputs[1] is an array, not an object"},
      {"no name", R"([{"type":"constant","value":""}])", R"(!__inputs[0]: "name" is missing)"},
      {"a name that is no string", R"([{"name":null,"type":"constant","value":""}])",
       R"(!__inputs[0]: "name" is null, not a string)"},
  };
  for (const Case& c : cases) {
    int fetches = 0;
    // Counts the calls and answers with a pointer to the list above, or with the case's error. It
    // captures the locals of this loop turn by reference, so `options` must not be kept beyond it.
    ShapeOptions options{.datasourceUids = &mapping, .serverDatasources = [&] {
                           ++fetches;
                           return c.serverError.empty()
                                      ? support::Expected<const std::vector<grafana::Datasource>*>(&server)
                                      : support::Fail(c.serverError);
                         }};
    // The model has a uid and no id, so nothing is spliced into it and its text can be pasted
    // unchanged into the expected body.
    const std::string model = R"({"uid":"u","__inputs":)" + c.inputs + "}";
    // An error stands alone; any other `want` is just the "inputs" array and is wrapped here. For
    // "[]" the whole expected body is
    // {"dashboard":{"uid":"u","__inputs":[]},"overwrite":true,"inputs":[]}.
    const std::string want =
        c.want.starts_with("!") ? c.want : R"({"dashboard":)" + model + R"(,"overwrite":true,"inputs":)" + c.want + "}";
    EXPECT_EQ(shaped(model, options), want) << c.description;
    EXPECT_EQ(fetches, c.fetches) << c.description;
  }
}

// What the server stores from a body: its model (a span of the body), the values of its inputs
// and its folder; nothing where that cannot be told.
TEST(DashboardFileTest, WhatTheServerStores) {
  const grafana::Folder folder{"team", 12, "Team"};
  const std::map<std::string, std::string, std::less<>> mapping = {{"DS", "mapped"}};
  // For an import request the first entry that fits an input by name and type supplies the value,
  // and the name "*" fits every name. So DS gets "any" from the "*" entry, although an entry named
  // DS with "late" follows. An input left without a fitting string value makes the whole result
  // unknown, except one of expressions, which is "__expr__" whatever is given.
  struct Case {
    const char* description;
    std::string content;
    std::optional<std::string> model;  // none: nothing stored can be told
    InputValues inputs = {};
    // Empty is the General folder, as with "folderId":0. A non-zero id without a uid, such as 9,
    // cannot be turned into a uid, so that case expects nothing at all.
    std::string folderUid = "";
    const grafana::Folder* folder = nullptr;
  } cases[] = {
      {"bare model, its uid added", R"({"id":3,"title":"T"})", R"({"id":null,"title":"T","uid":"node-health"})"},
      {"bare model into the service's folder", R"({"uid":"u"})", R"({"uid":"u"})", {}, "team", &folder},
      {"bare model's inputs", R"({"uid":"u","__inputs":[{"name":"DS","type":"datasource"},)"
                              R"({"name":"C","type":"constant","value":"a\u00e9"}]})",
       R"({"uid":"u","__inputs":[{"name":"DS","type":"datasource"},{"name":"C","type":"constant","value":"a\u00e9"}]})",
       {{"DS", "mapped"}, {"C", "a\xC3\xA9"}}},
      {"resource, the annotation's folder",
       R"({"apiVersion":"dashboard.grafana.app/v1","kind":"Dashboard",)"
       R"("metadata":{"name":"r","annotations":{"grafana.app/folder":"team-a"}},"spec":{"title":"T"}})",
       R"({"title":"T","uid":"r"})", {}, "team-a"},
      {"import request", R"({"dashboard": {"uid":"u"} ,"overwrite":true})", R"({"uid":"u"})"},
      {"import request, the folder spliced in before its model",
       R"({"folderUid":"old","folderId":3,"dashboard":{"uid":"u"},"overwrite":true})", R"({"uid":"u"})", {}, "team",
       &folder},
      {"import request, its own folder", R"({"dashboard":{"uid":"u"},"folderUid":"x","folderId":9})",
       R"({"uid":"u"})", {}, "x"},
      {"import request, folder id 0 is General", R"({"dashboard":{"uid":"u"},"folderUid":"","folderId":0})",
       R"({"uid":"u"})"},
      {"import request, a folder by id alone", R"({"dashboard":{"uid":"u"},"folderId":9})", std::nullopt},
      {"import request, a folder uid the server refuses", R"({"dashboard":{"uid":"u"},"folderUid":5})",
       std::nullopt},
      {"import request's inputs, names as the server matches them",
       R"({"dashboard":{"uid":"u","__inputs":[{"name":"DS","type":"datasource"},{"name":"C","type":"constant"}]},)"
       R"("Inputs":[{"Name":"C","TYPE":"constant","value":"c"},{"name":"*","type":"datasource","Value":"any"},)"
       R"({"name":"DS","type":"datasource","value":"late"}]})",
       R"({"uid":"u","__inputs":[{"name":"DS","type":"datasource"},{"name":"C","type":"constant"}]})",
       {{"DS", "any"}, {"C", "c"}}},
      {"import request, an input of another type is none",
       R"({"dashboard":{"uid":"u","__inputs":[{"name":"DS","type":"datasource"}]},)"
       R"("inputs":[{"name":"DS","type":"constant","value":"v"}]})",
       std::nullopt},
      {"import request, an input's value that is no string",
       R"({"dashboard":{"uid":"u","__inputs":[{"name":"DS","type":"datasource"}]},)"
       R"("inputs":[{"name":"DS","type":"datasource","value":1}]})",
       std::nullopt},
      {"bare model's input of expressions",
       R"({"uid":"u","__inputs":[{"name":"DS_EXPRESSION","type":"datasource","pluginId":"__expr__"}]})",
       R"({"uid":"u","__inputs":[{"name":"DS_EXPRESSION","type":"datasource","pluginId":"__expr__"}]})",
       {{"DS_EXPRESSION", "__expr__"}}},
      {"import request, an input of expressions needs none given, and takes no other",
       R"({"dashboard":{"uid":"u","__inputs":[{"name":"E","type":"datasource","pluginId":"__expr__"},)"
       R"({"name":"F","type":"constant","pluginId":"__expr__"}]},)"
       R"("inputs":[{"name":"F","type":"constant","value":"v"}]})",
       R"({"uid":"u","__inputs":[{"name":"E","type":"datasource","pluginId":"__expr__"},)"
       R"({"name":"F","type":"constant","pluginId":"__expr__"}]})",
       {{"E", "__expr__"}, {"F", "__expr__"}}},
      {"import request, inputs that are no list", R"({"dashboard":{"uid":"u"},"inputs":{}})", std::nullopt},
      {"import request, __inputs that is no list declares none", R"({"dashboard":{"uid":"u","__inputs":{}}})",
       R"({"uid":"u","__inputs":{}})"},
      {"import request whose model is no object", R"({"dashboard":[]})", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto body = ShapeDashboardFile(c.content, {.fileName = "node-health-dashboard.json", .datasourceUids = &mapping,
                                               .folder = c.folder});
    ASSERT_TRUE(body.has_value()) << c.description << ": " << body.error().Message();
    // Has to stop the test on a mismatch, since the checks below dereference `stored`.
    ASSERT_EQ(body->stored.has_value(), c.model.has_value()) << c.description;
    if (!c.model) continue;
    // The model is a span of the body, so edits ahead of it must move the span. In the case with
    // the folder before the model, "old" grows to "team" and 3 to 12, one byte each: the model
    // starts at offset 46 instead of 44.
    EXPECT_EQ(body->Model(), *c.model) << c.description;
    EXPECT_EQ(body->stored->inputs, c.inputs) << c.description;
    EXPECT_EQ(body->stored->folderUid, c.folderUid) << c.description;
  }
}

// The ending "-dashboard.json" is dropped. What is left is the uid if it is 1 to 40 characters
// long and holds only letters, digits, "_" and "-". Otherwise other characters become "-", the
// text is cut and ten hex digits follow. The name with 41 characters shows the cut: 29 characters,
// a dash and 10 digits make 40 again. With nothing left, the digits stand alone.
TEST(DashboardFileTest, DerivedUid) {
  struct Case {
    const char* fileName;
    std::string want;
  } cases[] = {
      {"node-health-dashboard.json", "node-health"},
      {"A_b-9-dashboard.json", "A_b-9"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD-dashboard.json", "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDE-dashboard.json", "abcdefghijklmnopqrstuvwxyz012-1d62a6b942"},
      {"my dash.v2-dashboard.json", "my-dash-v2-dfcd4a43c8"},
      {"-dashboard.json", "e3b0c44298"},
  };
  for (const Case& c : cases) EXPECT_EQ(DerivedUid(c.fileName), c.want) << c.fileName;

  // Names that map to the same readable text still get different uids.
  std::set<std::string> uids;
  // "a b" and "a.b" both read "a-b", which the third name is already; the two accented names
  // differ in a single byte; the last two differ only at character 61, far beyond the cut.
  const std::string names[] = {"a b-dashboard.json",        "a.b-dashboard.json", "a-b-dashboard.json",
                                "a\xC3\xA9-dashboard.json", "a\xC3\xA8-dashboard.json", "dashboard.json",
                                std::string(60, 'x') + "y",   std::string(60, 'x') + "z"};
  for (const std::string& name : names) {
    const std::string uid = DerivedUid(name);
    // The same name must give the same uid each time, or a file would turn into another dashboard
    // when it is sent again.
    EXPECT_EQ(uid, DerivedUid(name)) << name;
    EXPECT_LE(uid.size(), 40u) << name;
    EXPECT_EQ(uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos)
        << name;
    uids.insert(uid);
  }
  // The set drops duplicates, so its size equals the number of names only when no two of them
  // share a uid.
  EXPECT_EQ(uids.size(), std::size(names));
}

// zlib's gzip of `pieces` repetitions of `piece`, one member.
std::string gzipped(std::string_view piece, size_t pieces = 1) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format. The zeroed stream above leaves the allocator hooks null, which selects zlib's default
  // ones.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  char buffer[65536];
  for (size_t i = 0; i < pieces; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // Only the last piece finishes the stream, so that all pieces end up in one member. `pieces`
    // must be at least 1: with 0 the loop does not run and the result is empty.
    const int flush = i + 1 == pieces ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room. For the last piece the loop also needs Z_STREAM_END, without which the
    // trailer could be missing.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// Folds the three outcomes of a read into one string, so that a table can hold them in a single
// column.
std::string readResult(const std::string& path) {
  auto content = ReadDashboardFile(path);
  if (!content) return "!" + content.error().Message();
  return content->oversized ? "(oversized)" : content->bytes;
}

TEST(DashboardFileTest, ReadPlainAndGzip) {
  testlib::TempDir dir;
  const std::string model = R"({"title":"T","panels":[)" + std::string(5000, ' ') + "]}";
  const std::string gz = gzipped(model);
  const std::string mib(1024 * 1024, '\0');
  // Repeats the 1 MiB block until the decompressed size is the limit, which works because the
  // limit is a whole number of MiB. Zeros keep the compressed file tiny.
  const std::string limit = gzipped(mib, kMaxDashboardFileBytes / mib.size());
  const std::string bomb = gzipped(mib, 100);
  std::string badCheck = gz;
  // A gzip member ends in eight bytes, four of CRC and four of length, so the fifth from the end
  // is the last CRC byte. Flipping one bit there leaves the compressed data itself intact.
  badCheck[badCheck.size() - 5] ^= 1;  // the CRC
  // Two bytes, 1f 8b, mark a file as gzip; a lone 1f is read as plain. Members may follow each
  // other and their contents are joined, so bytes after the first are taken for another header,
  // and "x!" fails that check. The invalid block is a ten-byte header and then ff, whose low bits
  // ask for block type 3, which does not exist. Its length is given as 11 because the header
  // contains NUL bytes.
  struct Case {
    const char* description;
    std::string content;
    std::string want;  // the bytes read, "!" and the error, or "(oversized)"
  } cases[] = {
      {"plain", model, model},
      {"empty", "", ""},
      {"one byte of the magic", "\x1f", "\x1f"},
      {"gzip", gz, model},
      {"two members", gz + gzipped("tail"), model + "tail"},
      {"just the magic", "\x1f\x8b", "!corrupt gzip data: unexpected end of file"},
      {"cut short", gz.substr(0, gz.size() / 2), "!corrupt gzip data: unexpected end of file"},
      {"invalid block", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff", 11),
       "!corrupt gzip data: invalid block type"},
      {"bad check", badCheck, "!corrupt gzip data: incorrect data check"},
      {"garbage after the stream", gz + "x!", "!corrupt gzip data: incorrect header check"},
      {"gzip bomb", bomb, "!larger than 64 MiB once decompressed"},
  };
  for (const Case& c : cases) {
    dir.WriteFile("f", c.content);
    const std::string got = readResult(dir.Sub("f"));
    // Compared inside EXPECT_TRUE so that a failure prints the size and the first 80 bytes, not
    // two whole contents that may run to megabytes.
    EXPECT_TRUE(got == c.want) << c.description << ": got " << got.size() << " bytes: " << got.substr(0, 80);
  }

  // Exactly the limit, decompressed.
  dir.WriteFile("limit", limit);
  auto content = ReadDashboardFile(dir.Sub("limit"));
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  // The limit itself is still allowed; only a byte more is too large.
  EXPECT_EQ(content->bytes.size(), kMaxDashboardFileBytes);

  // Plain files up to the limit are read, larger ones left to be streamed.
  for (const size_t size : {kMaxDashboardFileBytes, kMaxDashboardFileBytes + 1}) {
    dir.WriteFile("big", "");
    // Stretches the empty file to the wanted size without writing that many bytes; the gap reads
    // as zeros.
    ASSERT_EQ(::truncate(dir.Sub("big").c_str(), static_cast<off_t>(size)), 0);
    auto big = ReadDashboardFile(dir.Sub("big"));
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    // Unlike gzip data that grows past the limit, a plain file that is too large is no error: the
    // flag is set and no bytes are returned.
    EXPECT_EQ(big->oversized, size > kMaxDashboardFileBytes) << size;
    EXPECT_EQ(big->bytes.size(), big->oversized ? 0 : size) << size;
  }

  // The messages hold only the reason and not the path.
  EXPECT_EQ(readResult(dir.Sub("missing")), "!no such file or directory");
  EXPECT_EQ(readResult(dir.Path()), "!is a directory");
}

// Joins the two halves: the decompressed bytes go straight into shaping. The uid "x" comes from
// the name in the options, not from the path that was read, and the id 3 is nulled as in a plain
// file.
TEST(DashboardFileTest, GzippedModelIsShaped) {
  testlib::TempDir dir;
  dir.WriteFile("x-dashboard.json", gzipped(R"({"title":"T","id":3})"));
  auto content = ReadDashboardFile(dir.Sub("x-dashboard.json"));
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  auto body = ShapeDashboardFile(std::move(content->bytes), {.fileName = "x-dashboard.json"});
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(body->shape, Shape::BareModel);
  EXPECT_EQ(body->bytes, R"({"dashboard":{"title":"T","id":null,"uid":"x"},"overwrite":true,"inputs":[]})");
}

}  // namespace
}  // namespace updater
