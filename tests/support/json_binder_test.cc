#include "support/json_binder.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace support {
namespace {

// A record with a field of every kind, each bound leniently and strictly, and a nested one.
struct Record {
  std::string text = "-";
  int64_t number = -1;
  bool flag = false;
  std::string strictText = "-";
  int64_t strictNumber = -1;
  bool strictFlag = false;
  int64_t innerNumber = -1;
  bool textSeen = false;
  bool innerSeen = false;
  bool operator==(const Record&) const = default;
};

// "text" etc. are lenient, "sText" etc. strict, "inner" an object holding "n".
struct Bound {
  std::vector<Record> records;
  std::string error;  // "" for none
};

Bound bindRecords(std::string_view body) {
  Bound bound;
  JsonBinder json(body);
  auto ok = json.List("a list of records", [&]() -> Expected<void> {
    Record& r = bound.records.emplace_back();
    const auto inner = std::to_array<JsonField>({{.name = "n", .field = &r.innerNumber, .seen = &r.innerSeen}});
    const auto fields = std::to_array<JsonField>({
        {.name = "text", .field = &r.text, .seen = &r.textSeen},
        {"number", &r.number},
        {"flag", &r.flag},
        {"sText", &r.strictText, JsonMatch::Strict},
        {"sNumber", &r.strictNumber, JsonMatch::Strict},
        {"sFlag", &r.strictFlag, JsonMatch::Strict},
        {"inner", std::span<const JsonField>(inner)},
    });
    return json.Object(fields, "record");
  });
  if (ok) ok = json.Mismatch();
  if (!ok) bound.error = ok.error().Message();
  return bound;
}

Record with(auto change) {
  Record r;
  change(r);
  return r;
}

TEST(JsonBinderTest, BindsEachKind) {
  struct Case {
    const char* description;
    std::string body;
    std::vector<Record> want;
  } cases[] = {
      {"null list", "null", {}},
      {"null element: the record untouched", "[null]", {Record{}}},
      {"every field",
       R"([{"text":"a","number":-9223372036854775808,"flag":true,"sText":"b","sNumber":7,"sFlag":true,)"
       R"("inner":{"n":3}}])",
       {with([](Record& r) {
         r.text = "a", r.number = INT64_MIN, r.flag = true, r.strictText = "b", r.strictNumber = 7;
         r.strictFlag = true, r.innerNumber = 3, r.textSeen = true, r.innerSeen = true;
       })}},
      {"names in any case; the last value counts", R"([{"TEXT":"a","Text":"b","SNUMBER":1,"snumber":2}])",
       {with([](Record& r) { r.text = "b", r.strictNumber = 2, r.textSeen = true; })}},
      {"null leaves every field", R"([{"text":null,"sText":null,"sNumber":null,"sFlag":null,"inner":null}])",
       {Record{}}},
      {"lenient fields skip other kinds",
       R"([{"text":1,"number":"1","flag":"true","inner":[{"n":1}]},{"number":1.5,"text":{}},{"number":1e2}])",
       {Record{}, Record{}, Record{}}},
      {"members not in the table are skipped, nested too",
       R"([{"other":{"text":"x"},"inner":{"n":4,"m":[1,{"n":5}]}}])",
       {with([](Record& r) { r.innerNumber = 4, r.innerSeen = true; })}},
      {"a nested field is read only inside its object", R"([{"n":9}])", {Record{}}},
  };
  for (const auto& c : cases) {
    Bound got = bindRecords(c.body);
    EXPECT_EQ(got.error, "") << c.description;
    EXPECT_EQ(got.records, c.want) << c.description;
  }
}

TEST(JsonBinderTest, KeepsTheFirstMismatchAndReadsOn) {
  struct Case {
    const char* description;
    std::string body;
    const char* want;
    size_t records;  // read before the walk ended
  } cases[] = {
      {"list of another kind", R"({"text":"a"})", "json: cannot unmarshal object into a list of records", 0},
      {"element of another kind", "[1,{}]", "json: cannot unmarshal number into a record", 2},
      {"strict string", R"([{"sText":true}])", "json: cannot unmarshal bool into record field sText (string)", 1},
      {"strict int64", R"([{"sNumber":"1"}])", "json: cannot unmarshal string into record field sNumber (int64)",
       1},
      {"strict int64 out of range", R"([{"sNumber":9223372036854775808}])",
       "json: cannot unmarshal number 9223372036854775808 into record field sNumber (int64)", 1},
      {"strict bool", R"([{"sFlag":0}])", "json: cannot unmarshal number into record field sFlag (bool)", 1},
      {"the first of several", R"([{"sFlag":0},{"sText":1},2,{}])",
       "json: cannot unmarshal number into record field sFlag (bool)", 4},
      {"a syntax error after a mismatch wins", R"([{"sFlag":0},{"text" 1}])",
       "invalid character '1' after object key", 2},
      {"syntax checked in a skipped value", R"([{"text":[1 2]}])", "invalid character '2' after array element", 1},
  };
  for (const auto& c : cases) {
    Bound got = bindRecords(c.body);
    EXPECT_EQ(got.error, c.want) << c.description;
    EXPECT_EQ(got.records.size(), c.records) << c.description;
  }
  // Values before the mismatch and after it are bound all the same.
  Bound got = bindRecords(R"([{"text":"a","sText":1,"number":2}])");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].text, "a");
  EXPECT_EQ(got.records[0].number, 2);
}

TEST(JsonBinderTest, JsonQuote) {
  EXPECT_EQ(JsonQuote(""), R"("")");
  EXPECT_EQ(JsonQuote("Team \"A\"\\B"), R"("Team \"A\"\\B")");
  EXPECT_EQ(JsonQuote(std::string("a\nb\t\0\x1f\x7f\xc3\xa9", 9)), "\"a\\u000ab\\u0009\\u0000\\u001f\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace support
