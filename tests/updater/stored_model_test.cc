/*
 * Checks, table by table, how a model stored on a server is compared with the model an import
 * would send. The rows hold both JSON texts and the expected verdict: Same, Different or
 * Undecidable. Each test builds its own table and hands the rows one by one to a shared helper,
 * which calls CompareStoredModel and compares verdicts as text. The tests share no state, so their
 * order doesn't matter. Together they fix what counts as equal, what counts as a change, and when
 * the comparison must decline to answer.
 */
#include "updater/stored_model.h"

#include <gtest/gtest.h>

#include <string>

namespace updater {
namespace {

using R = StoredComparison;

// Failures print a word instead of an enum number. A new enumerator needs its own case here: two
// verdicts without one would both become "?" and compare as equal in check().
const char* name(R r) {
  switch (r) {
    case R::Same: return "Same";
    case R::Different: return "Different";
    case R::Undecidable: return "Undecidable";
  }
  return "?";
}

struct Case {
  const char* description;
  std::string stored;  // as the server answers it; its uid must be "u" to be the one asked for
  std::string model;   // as the import sends it
  R want;
  // Rows that leave this out compare with no inputs, so a "${DS}" in the model stays literal text.
  InputValues inputs = {};
};

// The uid asked for is fixed to "u", so a row whose stored text lacks that uid tests the uid check
// itself. The expectation is non-fatal: a failing row reports its description and both texts, and
// the rows after it still run.
void check(const Case& c) {
  EXPECT_STREQ(name(CompareStoredModel(c.stored, c.model, "u", c.inputs)), name(c.want))
      << c.description << "\n stored: " << c.stored << "\n model:  " << c.model;
}

// What the servers do to a model when they store it, none of which is a change.
TEST(StoredModelTest, TheServersOwnFormsAreTheSame) {
  const Case cases[] = {
      {"byte for byte", R"({"uid":"u","title":"A"})", R"({"uid":"u","title":"A"})", R::Same},
      {"keys sorted, compact",
       R"({"panels":[{"gridPos":{"h":8,"w":12},"id":1,"type":"graph"}],"title":"A","uid":"u"})",
       R"({ "title": "A", "uid": "u",
            "panels": [ { "type": "graph", "id": 1, "gridPos": { "w": 12, "h": 8 } } ] })",
       R::Same},
      {"escapes of the older servers", R"({"uid":"u","q":"a \u003c b \u0026\u0026 c \u003e d"})",
       R"({"uid":"u","q":"a < b && c > d"})", R::Same},
      {"other escapes and raw characters", R"({"uid":"u","s":"\u00e9\/\ud83d\ude00\t\"\\"})",
       "{\"uid\":\"u\",\"s\":\"\xC3\xA9/\xF0\x9F\x98\x80\\t\\u0022\\u005c\"}", R::Same},
      {"escaped names", R"({"uid":"u","\u0061b":1})", R"({"uid":"u","ab":1})", R::Same},
      {"ids and versions the server sets, inputs it drops",
       R"({"id":42,"uid":"u","version":7,"title":"A"})",
       R"({"__inputs":[{"name":"DS","type":"datasource"}],"__requires":[],"__elements":{},"id":null,"uid":"u",
           "version":0,"title":"A"})",
       R::Same},
      {"__inputs the import drops from every object of the model",
       R"({"uid":"u","p":{"a":1},"q":[{"b":[{}]}]})",
       R"({"uid":"u","p":{"__inputs":[{"name":"DS"}],"a":1},"q":[{"b":[{"\u005f_inputs":1}],"__inputs":{}}]})",
       R::Same},
      {"the model's own uid is not the one compared", R"({"uid":"u"})", R"({"uid":"other"})", R::Same},
      {"empty containers", R"({"uid":"u","a":{},"b":[],"c":[{}]})", R"({"uid":"u","a":{},"b":[],"c":[{}]})",
       R::Same},
  };
  for (const auto& c : cases) check(c);
}

TEST(StoredModelTest, AnyOtherDifferenceIsOne) {
  // Several rows mark where the tolerance ends. Only the top-level id is ignored, and a nested
  // "__inputs" is dropped from the model but still counts when the server holds it. [[1,2],[3]]
  // and [[1],[2,3]] hold the same numbers in the same order, so array boundaries must count as
  // well. In the row with escaped quotes, the model's "a" is the single string x","b, which must
  // not match a stored "x" followed by a name. The last row expects Same: a number directly before
  // the closing brace is read whole.
  const Case cases[] = {
      {"a string", R"({"uid":"u","title":"A"})", R"({"uid":"u","title":"B"})", R::Different},
      {"a number", R"({"uid":"u","n":1})", R"({"uid":"u","n":1.0000001})", R::Different},
      {"a member more in the model", R"({"uid":"u"})", R"({"uid":"u","a":1})", R::Different},
      {"a member more on the server", R"({"uid":"u","a":1})", R"({"uid":"u"})", R::Different},
      {"a name", R"({"uid":"u","a":1})", R"({"uid":"u","A":1})", R::Different},
      {"kinds: null and false", R"({"uid":"u","a":null})", R"({"uid":"u","a":false})", R::Different},
      {"kinds: a string and a number", R"({"uid":"u","a":"1"})", R"({"uid":"u","a":1})", R::Different},
      {"kinds: an object and an array", R"({"uid":"u","a":{}})", R"({"uid":"u","a":[]})", R::Different},
      {"true and false", R"({"uid":"u","a":true})", R"({"uid":"u","a":false})", R::Different},
      {"arrays are ordered", R"({"uid":"u","a":[1,2]})", R"({"uid":"u","a":[2,1]})", R::Different},
      {"an element more in the model", R"({"uid":"u","a":[1]})", R"({"uid":"u","a":[1,1]})", R::Different},
      {"an element more on the server", R"({"uid":"u","a":[1,1]})", R"({"uid":"u","a":[1]})", R::Different},
      {"nested arrays, same elements cut otherwise", R"({"uid":"u","a":[[1,2],[3]]})",
       R"({"uid":"u","a":[[1],[2,3]]})", R::Different},
      {"deep inside", R"({"uid":"u","p":[{"t":[{"e":"x"}]}]})", R"({"uid":"u","p":[{"t":[{"e":"y"}]}]})",
       R::Different},
      {"an id below the top is compared", R"({"uid":"u","p":[{"id":1}]})", R"({"uid":"u","p":[{"id":2}]})",
       R::Different},
      {"__inputs below the top, stored", R"({"uid":"u","p":{"__inputs":[]}})", R"({"uid":"u","p":{}})",
       R::Different},
      {"__requires below the top is compared", R"({"uid":"u","p":{}})", R"({"uid":"u","p":{"__requires":[]}})",
       R::Different},
      {"the stored uid is another", R"({"uid":"v"})", R"({"uid":"u"})", R::Different},
      {"the stored model has no uid", R"({"title":"A"})", R"({"uid":"u","title":"A"})", R::Different},
      {"the stored uid is no string", R"({"uid":1})", R"({"uid":"u"})", R::Different},
      {"an escape that differs", R"({"uid":"u","s":"\u003c"})", R"({"uid":"u","s":">"})", R::Different},
      {"a model string running into the next stored one", R"({"uid":"u","a":"x","b":"y"})",
       R"({"uid":"u","a":"x\",\"b","b":"y"})", R::Different},
      {"a number written as the start of another", R"({"uid":"u","n":12})", R"({"uid":"u","n":1})", R::Different},
      {"a number beside the end of the text", R"({"uid":"u","n":1.5})", R"({"uid":"u","n":1.5})", R::Same},
  };
  for (const auto& c : cases) check(c);
}

// Numbers are one when their decimal values are exactly one, however written; any other two
// differ, also where a double holds both as one.
TEST(StoredModelTest, NumbersCompareByTheirExactDecimalValues) {
  // Values are compared as decimals, not through double. 1005e-2 is 10.05, so those are the same,
  // while 9007199254740992 and 9007199254740993 differ although a double rounds the second to the
  // first. Likewise 1e400 and 1e401 would both overflow to infinity, and 1e-400 would underflow to
  // zero.
  struct {
    const char* stored;
    const char* model;
    // Zero ignores its exponent but keeps its sign: 0 equals 0.0e99 and differs from -0. An
    // exponent of 999999999999999 is still compared, also after shifting digits, as
    // 10e999999999999998 shows; 1000000000000000 gives Undecidable on either side, even against a
    // plain 1.
    R want;
  } cases[] = {
      {"1", "1.0", R::Same},
      {"1", "1e0", R::Same},
      {"1", "10e-1", R::Same},
      {"1", "0.01E+2", R::Same},
      {"1000", "1e3", R::Same},
      {"1.1", "1.10", R::Same},
      {"-2.5", "-25E-1", R::Same},
      {"1e-7", "0.0000001", R::Same},
      {"100000000000000000000", "1e20", R::Same},
      {"10.05", "1005e-2", R::Same},
      {"0", "0.0e99", R::Same},
      {"-0", "-0.000", R::Same},
      {"1e999999999999999", "10e999999999999998", R::Same},
      {"9007199254740992", "9007199254740993", R::Different},
      {"0.1", "0.1000000000000000055511151231257827", R::Different},
      {"1e400", "1e401", R::Different},
      {"1e-400", "0", R::Different},
      {"1", "-1", R::Different},
      {"10", "1", R::Different},
      {"1.5", "15", R::Different},
      {"105", "1.05e2", R::Same},
      {"105", "1.5e2", R::Different},
      {"0", "-0", R::Different},
      {"-0.0", "0e5", R::Different},
      {"1", "1e1000000000000000", R::Undecidable},
      {"1e1000000000000000", "1", R::Undecidable},
  };
  for (const auto& c : cases) {
    // The number is spliced in unquoted, so its exact spelling reaches the parser: "1e0" becomes
    // {"uid":"u","n":1e0}. The stored spelling doubles as the row's description.
    const std::string member = R"({"uid":"u","n":)";
    check({c.stored, member + c.stored + "}", member + c.model + "}", c.want});
  }
}

TEST(StoredModelTest, NestedArraysCompareInOrder) {
  // The 4 that turns into 5 sits inside five arrays and an object, so a comparison that stopped
  // early would miss it. [[1]] against [[1],[]] shows that an empty array still counts as an
  // element.
  const Case cases[] = {
      {"same", R"({"uid":"u","m":[[1,[2,[3,{"a":[4]}]]],[]]})", R"({"uid":"u","m":[[1,[2,[3,{"a":[4]}]]],[]]})",
       R::Same},
      {"innermost differs", R"({"uid":"u","m":[[1,[2,[3,{"a":[4]}]]],[]]})",
       R"({"uid":"u","m":[[1,[2,[3,{"a":[5]}]]],[]]})", R::Different},
      {"an empty array more", R"({"uid":"u","m":[[1]]})", R"({"uid":"u","m":[[1],[]]})", R::Different},
  };
  for (const auto& c : cases) check(c);
}

// Of a repeated name the last member counts, on either side and at any depth.
TEST(StoredModelTest, TheLastOfARepeatedNameCounts) {
  // A later member replaces the earlier one whole; objects are not merged. With "p" given as
  // {"x":2,"y":1} and then {"x":2}, no "y" remains. The kind may change as well: "a":{} followed
  // by "a":1 leaves 1. In the row "nested", the last "p" does match, and the verdict is Different
  // because only the model has "q".
  const Case cases[] = {
      {"repeated on the server", R"({"uid":"u","a":1,"a":2})", R"({"uid":"u","a":2})", R::Same},
      {"repeated in the model", R"({"uid":"u","a":2})", R"({"uid":"u","a":1,"a":2})", R::Same},
      {"the first of the model's", R"({"uid":"u","a":1})", R"({"uid":"u","a":1,"a":2})", R::Different},
      {"nested", R"({"uid":"u","p":{"x":2}})", R"({"uid":"u","p":{"x":1},"q":0,"p":{"x":2}})", R::Different},
      {"nested, the object repeated", R"({"uid":"u","p":{"x":2},"q":0})", R"({"uid":"u","p":{"x":1},"q":0,"p":{"x":2}})",
       R::Same},
      {"an earlier member's name too many is undone by the last", R"({"uid":"u","p":{"x":2}})",
       R"({"uid":"u","p":{"x":2,"y":1},"p":{"x":2}})", R::Same},
      {"inside an element", R"({"uid":"u","p":[{"a":[1],"a":[2]}]})", R"({"uid":"u","p":[{"a":[2]}]})", R::Same},
      {"members of other kinds", R"({"uid":"u","a":{},"a":1,"b":2,"b":[]})", R"({"uid":"u","a":1,"b":[]})", R::Same},
      {"members of other kinds, the first of each", R"({"uid":"u","a":{},"a":1})", R"({"uid":"u","a":{}})",
       R::Different},
      {"the uid: the last counts", R"({"uid":"v","uid":"u"})", R"({"uid":"u"})", R::Same},
      {"the uid: the last is another", R"({"uid":"u","uid":"v"})", R"({"uid":"u"})", R::Different},
  };
  for (const auto& c : cases) check(c);
}

// "${NAME}" of an input is replaced in the model's string values as the server replaces it.
TEST(StoredModelTest, InputsAreReplacedAsTheServerReplacesThem) {
  const InputValues ds = {{"DS", "prom-1"}, {"VAR", "x}y"}};
  const Case cases[] = {
      {"a whole string", R"({"uid":"u","d":"prom-1"})", R"({"uid":"u","d":"${DS}"})", R::Same, ds},
      {"inside a longer string, twice", R"({"uid":"u","d":"a prom-1 b prom-1"})", R"({"uid":"u","d":"a ${DS} b ${DS}"})",
       R::Same, ds},
      {"a value holding a brace", R"({"uid":"u","d":"x}y"})", R"({"uid":"u","d":"${VAR}"})", R::Same, ds},
      {"at any depth", R"({"uid":"u","p":[{"t":[{"d":{"uid":"prom-1"}}]}]})",
       R"({"uid":"u","p":[{"t":[{"d":{"uid":"${DS}"}}]}]})", R::Same, ds},
      {"an escaped dollar is a dollar", R"({"uid":"u","d":"prom-1"})", R"({"uid":"u","d":"\u0024{DS}"})", R::Same, ds},
      {"not replaced: stays as written", R"({"uid":"u","d":"prom-1"})", R"({"uid":"u","d":"${DS}"})", R::Different},
      {"not replaced: unknown name", R"({"uid":"u","d":"${OTHER}"})", R"({"uid":"u","d":"${OTHER}"})", R::Same, ds},
      {"not in names", R"({"uid":"u","${DS}":1})", R"({"uid":"u","${DS}":1})", R::Same, ds},
      {"not in names, so not this", R"({"uid":"u","prom-1":1})", R"({"uid":"u","${DS}":1})", R::Different, ds},
      {"nested braces stay", R"({"uid":"u","d":"${${DS}}"})", R"({"uid":"u","d":"${${DS}}"})", R::Same, ds},
      {"a format stays", R"({"uid":"u","d":"${DS:text}"})", R"({"uid":"u","d":"${DS:text}"})", R::Same, ds},
      {"blanks stay", R"({"uid":"u","d":"${ DS }"})", R"({"uid":"u","d":"${ DS }"})", R::Same, ds},
      {"a line break ends no match", R"({"uid":"u","d":"${D\nS} prom-1"})", R"({"uid":"u","d":"${D\nS} ${DS}"})",
       R::Same, ds},
      {"an empty name is none", R"({"uid":"u","d":"${}"})", R"({"uid":"u","d":"${}"})", R::Same, {{"", "e"}}},
      {"a match runs to the first brace", R"({"uid":"u","d":"prom-1}"})", R"({"uid":"u","d":"${DS}}"})", R::Same, ds},
      {"unclosed", R"({"uid":"u","d":"${DS"})", R"({"uid":"u","d":"${DS"})", R::Same, ds},
      {"numbers are no strings", R"({"uid":"u","n":1})", R"({"uid":"u","n":1})", R::Same, {{"1", "2"}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(StoredModelTest, WhatCannotBeDecidedIsSaid) {
  // Undecidable takes precedence over Different: the oversized exponent sits in a member the model
  // lacks, yet the verdict is not Different. The same number inside the dropped "__requires" does
  // no harm. The byte FF never occurs in UTF-8, a lone C3 lacks its second byte, and ED A0 80
  // encodes a surrogate. After the closing brace only white space may follow.
  const Case cases[] = {
      {"invalid UTF-8 on the server", "{\"uid\":\"u\",\"t\":\"\xFF\"}", R"({"uid":"u","t":"?"})", R::Undecidable},
      {"invalid UTF-8 in the model", R"({"uid":"u","t":"?"})", "{\"uid\":\"u\",\"t\":\"\xC3\"}", R::Undecidable},
      {"an encoded surrogate", R"({"uid":"u","t":"?"})", "{\"uid\":\"u\",\"t\":\"\xED\xA0\x80\"}", R::Undecidable},
      {"an exponent too long in a member the model lacks", R"({"uid":"u","n":-1e1000000000000000})", R"({"uid":"u"})",
       R::Undecidable},
      {"a dropped member is not read for numbers", R"({"uid":"u"})",
       R"({"uid":"u","__requires":[1e1000000000000000]})", R::Same},
      {"not an object on the server", R"([{"uid":"u"}])", R"({"uid":"u"})", R::Undecidable},
      {"not an object in the model", R"({"uid":"u"})", R"("u")", R::Undecidable},
      {"a syntax error", R"({"uid":"u","a":[1,]})", R"({"uid":"u","a":[1]})", R::Undecidable},
      {"cut short", R"({"uid":"u"})", R"({"uid":"u","a":[)", R::Undecidable},
      {"text after the object", R"({"uid":"u"})", R"({"uid":"u"} x)", R::Undecidable},
      {"white space after it is fine", "{\"uid\":\"u\"}\n", "{\"uid\":\"u\"} \r\n", R::Same},
      {"empty", "", R"({"uid":"u"})", R::Undecidable},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace updater
