/*
 * Feeds literal JSON bodies to four decoders and compares what comes back: the records, or the
 * error message word for word. The hit-list tests go through expectRecords and expectError, which
 * both call DecodeDashboards; the other decoders are called directly. Bodies are tables of cases
 * or built in loops, and the tests share no state, so they run in any order. Together they fix
 * rules that callers see: names match in any letter case, the last usable duplicate counts, and
 * broken syntax in the part read is reported ahead of a value of the wrong kind.
 */
#include "grafana/dashboard_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace grafana {
namespace {

using Records = std::vector<GrafanaDashboard>;
using namespace std::string_literals;

// The ASSERT must come before the dereference, since a failed result holds no records. It leaves
// only this helper, which has to return void for that, so a table loop goes on with its next case.
// The error text is streamed, and so read, only when the assertion fails.
void expectRecords(std::string_view body, const Records& want, const std::string& description) {
  support::Expected<Records> got = DecodeDashboards(body);
  ASSERT_TRUE(got.has_value()) << description << ": " << got.error().Message();
  EXPECT_EQ(*got, want) << description;
}

// The mirror of expectRecords: the message may be read only once the result is known to hold no
// value. It is compared whole, so any change of wording in the decoder, even of a quoted
// character, has to be made in the tables too.
void expectError(std::string_view body, const std::string& want, const std::string& description) {
  support::Expected<Records> got = DecodeDashboards(body);
  ASSERT_FALSE(got.has_value()) << description;
  EXPECT_EQ(got.error().Message(), want) << description;
}

// A null member leaves its field as it was, so id 5 followed by "id":null stays 5, while a second
// real value replaces the first. Unknown members are skipped whatever they hold, including
// brackets inside their strings. Decoding ends at the bracket that closes the array, and what
// follows it may be any bytes.
TEST(DashboardDecoderTest, Records) {
  struct Case {
    const char* description;
    std::string body;
    Records want;
  } cases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"white space before", " \t\r\n[ ]", {}},
      {"two hits",
       R"([{"id":1,"title":"A","uri":"db/a"},{"id":2,"title":"B","uri":"db/b"}])",
       {{1, "A", "db/a"}, {2, "B", "db/b"}}},
      {"text after the array is never examined",
       "[{\"id\":1},{\"id\":2}] <html>{\x01\"",
       {{1, "", ""}, {2, "", ""}}},
      {"null element", "[null]", {{}}},
      {"white space everywhere",
       "[ {\n\"id\" : 3 ,\t\"uri\" :\r\"db/c\" } , null ]",
       {{3, "", "db/c"}, {}}},
      {"names in other cases", R"([{"ID":7,"URI":"db/x","Title":"t"}])", {{7, "t", "db/x"}}},
      {"escaped name", R"([{"\u0069d":8,"ur\u0069":"u"}])", {{8, "", "u"}}},
      {"near names are not fields",
       R"([{"idx":1,"i d":2,"titles":"t","urI ":"u","uids":"x","typ":"t"}])", {{}}},
      {"other names as long as the fields'",
       R"([{"ix":1,"1D":2,"url":"u","uik":"x","items":"t","tITLF":"t","typo":"t","_ype":"t"}])", {{}}},
      {"duplicate id keeps the last", R"([{"id":1,"id":2}])", {{2, "", ""}}},
      {"exact and folded name: the last counts", R"([{"uri":"a","URI":"b"}])", {{0, "", "b"}}},
      {"null members leave fields unchanged",
       R"([{"id":5,"title":"x","uri":"db/y","id":null,"title":null,"uri":null}])",
       {{5, "x", "db/y"}}},
      {"null members alone", R"([{"id":null,"title":null}])", {{}}},
      {"unknown members of every kind skipped",
       R"([{"tags":[1,{"a":[[],{}]},"s\"]"],"meta":{"x":{"y":null,"z":[true,false]}},)"
       R"("isStarred":false,"score":-1.5e+3,"folderId":0,"url":"/d/a","uri":"db/a"}])",
       {{0, "", "db/a"}}},
      {"id limits",
       R"([{"id":-9223372036854775808},{"id":9223372036854775807},{"id":-0}])",
       {{INT64_MIN, "", ""}, {INT64_MAX, "", ""}, {0, "", ""}}},
      {"escapes decoded",
       R"([{"title":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000."}])",
       {{0, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0."s, ""}}},
      {"valid UTF-8 kept",
       "[{\"title\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"}]",
       {{0, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", ""}}},
      {"each invalid UTF-8 byte becomes U+FFFD",
       "[{\"title\":\"a\xFF"
       "b\xC3\" ,\"uri\":\"\xC0\xAF|\xED\xA0\x80|\xF0\x9F\x98|\x80|\xF5\x80\"}]",
       {{0,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"unpaired surrogate escapes become U+FFFD",
       R"([{"title":"\ud800|\udc00|\ud800x|\ud800\n|\ud800\ud800\udc00|\ud800\u0041|\udbff"}])",
       {{0,
         "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD\n|\xEF\xBF\xBD\xF0\x90\x80\x80|"
         "\xEF\xBF\xBD"
         "A|\xEF\xBF\xBD",
         ""}}},
  };
  for (const auto& c : cases) expectRecords(c.body, c.want, c.description);
}

// "uid" and "type" are taken from strings alone: any other kind is skipped as if absent, so that
// the search fails no more often than it does without them.
TEST(DashboardDecoderTest, UidAndType) {
  // Skipping keeps what was there: "uid":"a" followed by "uid":5 and "Uid":{} still gives "a", and
  // "uid":7 followed by "uid":"c" gives "c". A number such as 1e999 passes because a skipped value
  // is checked for its form only, not converted.
  struct Case {
    const char* description;
    std::string body;
    Records want;
  } cases[] = {
      {"a current server's hit",
       R"([{"id":7,"uid":"k8s-nodes","title":"Nodes","uri":"db/nodes","url":"/d/k8s-nodes/nodes",)"
       R"("type":"dash-db","tags":[]}])",
       {{7, "Nodes", "db/nodes", "k8s-nodes", "dash-db"}}},
      {"a folder", R"([{"id":3,"uid":"f1","title":"Team","uri":"db/team","type":"dash-folder"}])",
       {{3, "Team", "db/team", "f1", "dash-folder"}}},
      {"escapes and UTF-8 decoded",
       "[{\"uid\":\"a\\/b\\u00e9\\ud800\xC3\xA9\",\"type\":\"d\\u0061sh\xFF\\\"\"}]",
       {{0, "", "", "a/b\xC3\xA9\xEF\xBF\xBD\xC3\xA9", "dash\xEF\xBF\xBD\""}}},
      {"names in other cases", R"([{"UID":"u","Type":"dash-db"},{"uId":"v","TYPE":"t"}])",
       {{0, "", "", "u", "dash-db"}, {0, "", "", "v", "t"}}},
      {"escaped names", R"([{"u\u0069d":"u","\u0074ype":"t"}])", {{0, "", "", "u", "t"}}},
      {"other kinds leave the fields empty",
       R"([{"uid":7,"type":true},{"uid":{"a":[1,"]"]},"type":[null,"x"]},)"
       R"({"uid":null,"type":null},{"uid":-1.5e3,"type":false},{"uid":1e999,"type":-0}])",
       {{}, {}, {}, {}, {}}},
      {"other kinds and null leave an earlier string",
       R"([{"uid":"a","uid":5,"type":"t","TYPE":null,"Uid":{}}])", {{0, "", "", "a", "t"}}},
      {"the last string counts, exact or folded name",
       R"([{"uid":"a","UID":"b","Type":"x","type":"y"},{"uid":7,"uid":"c"}])",
       {{0, "", "", "b", "y"}, {0, "", "", "c", ""}}},
      {"empty strings", R"([{"uid":"","type":""}])", {{}}},
      {"other fields unaffected",
       R"([{"uid":[],"id":4,"type":{},"title":"T","uri":"db/t"}])", {{4, "T", "db/t"}}},
  };
  for (const auto& c : cases) expectRecords(c.body, c.want, c.description);

  // Being skipped does not excuse a value from the JSON grammar, so a broken uid or type still
  // fails the whole answer. A mismatch in a strict field is also still found after a skipped one.
  struct ErrorCase {
    const char* description;
    std::string body;
    const char* want;
  } errors[] = {
      {"syntax checked in a skipped uid", R"([{"uid":[1 2]}])", "invalid character '2' after array element"},
      {"syntax checked in a skipped type", R"([{"type":tru}])",
       "invalid character '}' in literal true (expecting 'e')"},
      {"bad escape in a uid", R"([{"uid":"\x"}])", "invalid character 'x' in string escape code"},
      {"control character in a type", "[{\"type\":\"a\tb\"}]", "invalid character '\\t' in string literal"},
      {"the end inside a uid", R"([{"uid":"k8s)", "unexpected EOF"},
      {"a skipped uid does not hide a mismatch", R"([{"uid":1,"title":2}])",
       "json: cannot unmarshal number into dashboard field title (string)"},
  };
  for (const auto& c : errors) expectError(c.body, c.want, c.description);
}

// "folderUid" and "folderId" name the folder of a hit in one; other kinds are skipped as for uid.
TEST(DashboardDecoderTest, HitFolder) {
  // Sets the two folder fields by name and leaves the others at their defaults, where the tables
  // above fill the leading fields by position.
  auto inFolder = [](std::string uid, int64_t id) {
    GrafanaDashboard hit;
    hit.FolderUid = std::move(uid);
    hit.FolderId = id;
    return hit;
  };
  // The same values that fail a search when they stand in "id" are harmless in "folderId": 1.5, a
  // string, and 9223372036854775808, one above the int64 maximum, all leave it at its default.
  // Negative numbers are taken as they are.
  struct Case {
    const char* description;
    std::string body;
    Records want;
  } cases[] = {
      {"in a folder", R"([{"folderUid":"f1","folderId":12,"folderTitle":"Team"}])", {inFolder("f1", 12)}},
      {"names in other cases", R"([{"FOLDERUID":"f2","FolderId":-3}])", {inFolder("f2", -3)}},
      {"in General: absent", R"([{"uid":"a"}])", {{0, "", "", "a"}}},
      {"other kinds and numbers out of range skipped",
       R"([{"folderUid":5,"folderId":"7"},{"folderId":1.5},{"folderId":9223372036854775808,"folderUid":[]}])",
       {{}, {}, {}}},
  };
  for (const auto& c : cases) expectRecords(c.body, c.want, c.description);
}

// These two lists are lenient with fields but strict with elements: a datasource whose uid is a
// number, name null and isDefault a string still yields a record of defaults, while an element
// that is no object fails the list.
TEST(DashboardDecoderTest, DatasourcesAndFolders) {
  auto datasources = DecodeDatasources(
      R"([{"id":1,"uid":"P1","orgId":1,"name":"Prometheus","type":"prometheus","isDefault":true,"jsonData":{}},)"
      R"({"uid":"L","name":"Loki","type":"loki","isDefault":false},{"uid":7,"name":null,"isDefault":"yes"}])");
  ASSERT_TRUE(datasources) << datasources.error().Message();
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(*datasources, (std::vector<Datasource>{
                              {"P1", "Prometheus", "prometheus", true}, {"L", "Loki", "loki", false}, {}}));
  auto folders = DecodeFolders(R"([{"id":3,"uid":"f","title":"Team"},{"uid":"g","title":"Sub","parentUid":"f"}])");
  ASSERT_TRUE(folders) << folders.error().Message();
  EXPECT_EQ(*folders, (std::vector<Folder>{{"f", 3, "Team", ""}, {"g", 0, "Sub", "f"}}));

  auto errorOf = [](const auto& decoded) { return decoded ? std::string("(decodes)") : decoded.error().Message(); };
  EXPECT_EQ(errorOf(DecodeDatasources(R"({"message":"Unauthorized"})")),
            "json: cannot unmarshal object into a list of datasources");
  EXPECT_EQ(errorOf(DecodeDatasources("[1]")), "json: cannot unmarshal number into a datasource");
  EXPECT_EQ(errorOf(DecodeFolders("<html>")), "invalid character '<' looking for beginning of value");
  EXPECT_EQ(errorOf(DecodeFolders(R"(["Team"])")), "json: cannot unmarshal string into a folder");
}

// The model is reported as a position and a size within the body, not as a parsed copy. In the
// first case it begins at byte 14 and is 36 bytes long, without the blanks around it, and the
// "folderUid" in its own nested "meta" is not confused with the answer's. A complete model is not
// enough: when the body breaks off later, there is no answer.
TEST(DashboardDecoderTest, DashboardAnswer) {
  struct Case {
    const char* description;
    std::string body;
    std::optional<std::string> model;  // none: no answer to read
    // None and "" differ: "" is the General folder, none means the answer gave no usable uid.
    // Unlike in a search hit, a later null or a later "meta" without the member clears an earlier
    // value, so "f" followed by null gives none.
    std::optional<std::string> folderUid = std::nullopt;
  } cases[] = {
      {"a dashboard answer", R"({"dashboard": {"uid":"a","meta":{"folderUid":"x"}} ,"meta":{"slug":"a","folderUid":"f"}})",
       R"({"uid":"a","meta":{"folderUid":"x"}})", "f"},
      {"General", R"({"meta":{"folderUid":""},"dashboard":{}})", "{}", ""},
      {"no folder uid", R"({"dashboard":{},"meta":{"folderId":0}})", "{}"},
      {"a folder uid of another kind", R"({"dashboard":{},"meta":{"folderUid":7}})", "{}"},
      {"names in another case", R"({"Dashboard":{"a":1},"META":{"FolderUID":"f"}})", R"({"a":1})", "f"},
      {"the last ones count", R"({"dashboard":{"a":1},"meta":{"folderUid":"f"},"dashboard":{"a":2},"meta":{}})",
       R"({"a":2})"},
      {"the last folder uid counts", R"({"dashboard":{},"meta":{"folderUid":"f","folderUid":null}})", "{}"},
      {"meta of another kind", R"({"dashboard":{},"meta":[{"folderUid":"f"}]})", "{}"},
      {"a model that is no object", R"({"dashboard":[],"meta":{"folderUid":""}})", std::nullopt},
      {"no model", R"({"meta":{"folderUid":""}})", std::nullopt},
      {"not an object", R"([{"dashboard":{}}])", std::nullopt},
      {"broken off after the model", R"({"dashboard":{},"meta":{"folderUid":)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<DashboardAnswer> got = ReadDashboardAnswer(c.body);
    // Both sides must agree on having a value before either is dereferenced below. This ASSERT
    // stands in the test itself, so the first disagreement ends the whole table.
    ASSERT_EQ(got.has_value(), c.model.has_value()) << c.description;
    if (!got) continue;
    // The offsets mean something only against the very body that was passed in, so the text is cut
    // from c.body.
    EXPECT_EQ(std::string_view(c.body).substr(got->modelBegin, got->modelSize), *c.model) << c.description;
    EXPECT_EQ(got->folderUid, c.folderUid) << c.description;
  }
}

// An answer holds at most kMaxSearchHits hits; the next element fails the search as soon as it
// begins, before it is read.
TEST(DashboardDecoderTest, HitsBound) {
  // Leaves the array open on purpose, so that each check can add its own ending.
  auto elements = [](size_t count, std::string_view element) {
    std::string body = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) body += ',';
      body += element;
    }
    return body;
  };
  const std::string atBound = elements(kMaxSearchHits, "{}");
  auto got = DecodeDashboards(atBound + " ]");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxSearchHits);

  // The limit is spelled out here while the bodies are sized by kMaxSearchHits, so a new limit has
  // to be entered in this text as well.
  const std::string want = "search answer holds more than 100000 dashboards";
  expectError(elements(kMaxSearchHits + 1, "null") + "]", want, "one null more");
  expectError(atBound + ",{}]", want, "one object more");
  expectError(atBound + ",{", want, "the end inside the next element");
  // Without the bound this would be a syntax error at '<', and the case before it "unexpected
  // EOF". The bound's message shows that the count is checked before the element is looked at.
  expectError(atBound + ",<", want, "a syntax error in the next element");
  // The leading number is already a mismatch, yet the bound is what gets reported. The body has
  // 100002 elements, still 100001 without the number, so it is over the limit however that element
  // is counted.
  expectError("[1," + atBound.substr(1) + ",{}]", want, "after a mismatch");
  expectError(atBound + ",]", want, "a comma that announces one more");
}

// A mismatch is remembered while reading goes on: the first one is reported, but only if the rest
// is well formed, so a later syntax error or early end replaces it. Only a number refused for "id"
// is quoted in the message; elsewhere the kind alone is named. A body with no value at all gives
// "EOF", one that ends within a value "unexpected EOF". The field is named in lower case even
// where the body writes "ID" or "Uri".
TEST(DashboardDecoderTest, Errors) {
  struct Case {
    const char* description;
    std::string body;
    const char* want;
  } cases[] = {
      {"empty body", "", "EOF"},
      {"white space only", " \r\n\t ", "EOF"},
      {"HTML page", "<html><body>Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value"},
      {"error object", R"({"message":"Unauthorized","status":401})",
       "json: cannot unmarshal object into a list of dashboards"},
      {"string", R"("x")", "json: cannot unmarshal string into a list of dashboards"},
      {"number", "12", "json: cannot unmarshal number into a list of dashboards"},
      {"bool", "true", "json: cannot unmarshal bool into a list of dashboards"},
      {"number element", "[1]", "json: cannot unmarshal number into a dashboard"},
      {"string element", R"([null,"a"])", "json: cannot unmarshal string into a dashboard"},
      {"array element", "[[]]", "json: cannot unmarshal array into a dashboard"},
      {"bool element", "[false]", "json: cannot unmarshal bool into a dashboard"},
      {"id as string", R"([{"id":"1"}])",
       "json: cannot unmarshal string into dashboard field id (int64)"},
      {"id with fraction", R"([{"id":1.5}])",
       "json: cannot unmarshal number 1.5 into dashboard field id (int64)"},
      {"id with zero fraction", R"([{"id":1.0}])",
       "json: cannot unmarshal number 1.0 into dashboard field id (int64)"},
      {"id with exponent", R"([{"id":1e3}])",
       "json: cannot unmarshal number 1e3 into dashboard field id (int64)"},
      {"id with capital exponent", R"([{"id":-2E+0}])",
       "json: cannot unmarshal number -2E+0 into dashboard field id (int64)"},
      {"id of 2^63", R"([{"id":9223372036854775808}])",
       "json: cannot unmarshal number 9223372036854775808 into dashboard field id (int64)"},
      {"id below the range", R"([{"id":-9223372036854775809}])",
       "json: cannot unmarshal number -9223372036854775809 into dashboard field id (int64)"},
      {"id far out of range", R"([{"id":99999999999999999999}])",
       "json: cannot unmarshal number 99999999999999999999 into dashboard field id (int64)"},
      {"id as bool", R"([{"ID":true}])",
       "json: cannot unmarshal bool into dashboard field id (int64)"},
      {"id as object", R"([{"id":{"a":1}}])",
       "json: cannot unmarshal object into dashboard field id (int64)"},
      {"title as number", R"([{"title":5}])",
       "json: cannot unmarshal number into dashboard field title (string)"},
      {"uri as array", R"([{"Uri":["db/a"]}])",
       "json: cannot unmarshal array into dashboard field uri (string)"},
      {"a mismatch fails the whole search", R"([{"id":1,"uri":"db/a"},{"title":false},{"id":2}])",
       "json: cannot unmarshal bool into dashboard field title (string)"},
      {"the first mismatch is reported", R"([{"id":"x"},{"title":1},7])",
       "json: cannot unmarshal string into dashboard field id (int64)"},
      {"a syntax error after a mismatch wins", R"([{"id":"x"},{])",
       "invalid character ']' looking for beginning of object key string"},
      {"the end after a mismatch", R"([{"id":1.5})", "unexpected EOF"},
      {"syntax checked inside a mismatched value", R"({"a":[1 2]})",
       "invalid character '2' after array element"},

      {"comma before the end of an array", "[null,]",
       "invalid character ']' looking for beginning of value"},
      {"missing comma between elements", "[{}{}]", "invalid character '{' after array element"},
      {"missing colon", R"([{"id" 1}])", "invalid character '1' after object key"},
      {"missing comma between members", R"([{"id":1 "uri":""}])",
       "invalid character '\"' after object key:value pair"},
      {"unquoted name", "[{id:1}]",
       "invalid character 'i' looking for beginning of object key string"},
      {"comma before the end of an object", R"([{"id":1,}])",
       "invalid character '}' looking for beginning of object key string"},
      {"wrong closer in a skipped value", R"([{"x":[1}]}])",
       "invalid character '}' after array element"},
      {"syntax error deep in a skipped value", R"([{"x":[1,{"a" 2}]}])",
       "invalid character '2' after object key"},
      {"new line in a string", "[{\"title\":\"a\nb\"}]",
       "invalid character '\\n' in string literal"},
      {"control character in a skipped name", "[{\"a\x01\":1}]",
       "invalid character '\\x01' in string literal"},
      {"bad escape", R"([{"title":"\x"}])", "invalid character 'x' in string escape code"},
      {"bad escape in a skipped string", R"([{"other":"\'"}])",
       "invalid character '\\'' in string escape code"},
      {"bad hex escape", R"([{"uri":"\u12G4"}])",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"short hex escape", R"([{"x":"\u12"}])",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"bad hex escape after a high surrogate", R"([{"title":"\ud800\u12x4"}])",
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"minus alone", R"([{"id":-}])", "invalid character '}' in numeric literal"},
      {"plus sign", "[+1]", "invalid character '+' looking for beginning of value"},
      {"leading zero", R"([{"id":01}])", "invalid character '1' after object key:value pair"},
      {"no digit after the point", R"([{"id":1.}])",
       "invalid character '}' after decimal point in numeric literal"},
      {"no digit in the exponent", R"([{"id":1e+}])",
       "invalid character '}' in exponent of numeric literal"},
      {"broken null", "[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"broken true", R"([{"x":trUe}])", "invalid character 'U' in literal true (expecting 'u')"},
      {"broken false", "[fals3]", "invalid character '3' in literal false (expecting 'e')"},
      {"letters after a literal", "[truex]", "invalid character 'x' after array element"},
      {"byte order mark", "\xEF\xBB\xBF[]",
       "invalid character '\\xef' looking for beginning of value"},
      {"form feed is not white space", "\f[]",
       "invalid character '\\f' looking for beginning of value"},
      {"single quotes", "['a']", "invalid character '\\'' looking for beginning of value"},
      {"DEL", "\x7f", "invalid character '\\x7f' looking for beginning of value"},
  };
  for (const auto& c : cases) expectError(c.body, c.want, c.description);
}

// Every proper prefix of a well-formed answer ends inside the value.
TEST(DashboardDecoderTest, TruncatedAnywhere) {
  const std::string body =
      R"( [{"id":12,"title":"A \"q\" \u00e9\ud83d\ude00 )"
      "\xE2\x82\xAC"
      R"(","uri":"db/a",)"
      R"("tags":["x",{"n":-1.25e-3,"t":true,"f":false,"z":null}],"ID":-0},null,{}] )";
  // The uncut text has to decode, or the failures below would not be due to the cut.
  ASSERT_TRUE(DecodeDashboards(body).has_value());
  // Starts at 2 because the body opens with a blank and '[': shorter prefixes hold no value and
  // give "EOF" instead. It stops before size - 1, the prefix that already includes the closing
  // bracket. In between, the cuts fall inside escapes, a surrogate pair, a multi-byte character,
  // numbers and literals.
  for (size_t n = 2; n < body.size() - 1; ++n) {
    expectError(body.substr(0, n), "unexpected EOF", "prefix of " + std::to_string(n) + " bytes");
  }
}

TEST(DashboardDecoderTest, NestingLimit) {
  auto nested = [](int extra) {
    // The top array and the element object are two levels; `extra` arrays follow inside.
    return "[{\"x\":" + std::string(extra, '[') + std::string(extra, ']') + "}]";
  };
  // 9998 inner arrays and the two outer levels make exactly 10000, the deepest nesting accepted;
  // one more array is refused at its opening bracket.
  expectRecords(nested(9998), {{}}, "10000 levels");
  expectError(nested(9999), "invalid character '[' exceeded max depth", "10001 levels");
  // The second '[' is already a mismatch, an array where a dashboard belongs, but the depth error
  // takes precedence over it.
  expectError(std::string(200000, '['), "invalid character '[' exceeded max depth",
              "hostile depth");
  // Half the limit deep and one closer short, so this must fail for its end and not for its depth.
  expectError(std::string(5000, '[') + std::string(4999, ']'), "unexpected EOF", "unclosed");
}

TEST(DashboardDecoderTest, LongValues) {
  // Long texts full of escapes and multi-byte characters, and a long number.
  std::string title, want;
  // Each round adds 13 bytes of JSON that decode to 11: the two escapes shrink from 8 bytes to 4,
  // and the invalid FF grows from 1 to 3. The title is thus 390000 bytes long before decoding and
  // 330000 after.
  for (int i = 0; i < 30000; ++i) {
    title += "ab\xC3\xA9\\n\\u20ac\xFF";
    want += "ab\xC3\xA9\n\xE2\x82\xAC\xEF\xBF\xBD";
  }
  std::string digits(100000, '7');
  // The long number sits in an unknown member, where its size does not matter, and "uri" follows
  // to show that reading resumes at the right place.
  std::string body =
      R"([{"title":")" + title + R"(","skip":-)" + digits + ".5e1" + R"(,"uri":"db/long"}])";
  expectRecords(body, {{0, want, "db/long"}}, "long title and number");
  // The same digits as an id are out of range, and the message repeats all 100000 of them without
  // shortening.
  expectError("[{\"id\":" + digits + "}]",
              "json: cannot unmarshal number " + digits + " into dashboard field id (int64)",
              "long id");
}

}  // namespace
}  // namespace grafana
