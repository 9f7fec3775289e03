#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

// Writes the value as compact text, walking it with the reader; errors come out as "!message".
std::string echo(JsonReader& json) {
  auto kind = json.PeekKind();
  if (!kind) return "!" + kind.error().Message();
  switch (*kind) {
    case JsonKind::Null: {
      auto ok = json.ReadNull();
      return ok ? "null" : "!" + ok.error().Message();
    }
    case JsonKind::Bool: {
      auto value = json.ReadBool();
      return value ? (*value ? "true" : "false") : "!" + value.error().Message();
    }
    case JsonKind::Number: {
      auto value = json.ReadNumber();
      return value ? std::string(*value) : "!" + value.error().Message();
    }
    case JsonKind::String: {
      auto value = json.ReadString();
      return value ? "<" + std::string(*value) + ">" : "!" + value.error().Message();
    }
    case JsonKind::Array: {
      if (auto ok = json.BeginArray(); !ok) return "!" + ok.error().Message();
      std::string out = "[";
      for (bool first = true;; first = false) {
        auto more = json.NextElement();
        if (!more) return out + "!" + more.error().Message();
        if (!*more) return out + "]";
        if (!first) out += ",";
        std::string element = echo(json);
        out += element;
        if (element.find('!') != std::string::npos) return out;
      }
    }
    case JsonKind::Object: {
      if (auto ok = json.BeginObject(); !ok) return "!" + ok.error().Message();
      std::string out = "{";
      for (bool first = true;; first = false) {
        std::string_view name;
        auto more = json.NextMember(name);
        if (!more) return out + "!" + more.error().Message();
        if (!*more) return out + "}";
        if (!first) out += ",";
        out += "<" + std::string(name) + ">:";
        std::string value = echo(json);
        out += value;
        if (value.find('!') != std::string::npos) return out;
      }
    }
  }
  return "?";
}

std::string echo(std::string_view text) {
  JsonReader json(text);
  return echo(json);
}

TEST(JsonReaderTest, Walk) {
  struct Case {
    const char* description;
    const char* text;
    const char* want;
  } cases[] = {
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"numbers as written", "[0,-0,12,-3.25,1e5,1E+5,2.5e-07,18446744073709551616]",
       "[0,-0,12,-3.25,1e5,1E+5,2.5e-07,18446744073709551616]"},
      {"strings", R"(["","a b","\u00e9\t","\"\\"])", "[<>,<a b>,<\xC3\xA9\t>,<\"\\>]"},
      {"names", R"({"a":1,"":{},"\u0041b":[]})", "{<a>:1,<>:{},<Ab>:[]}"},
      {"white space around names", "{\"id\"   :\n 1, \"title\"\t: \"x\"}", "{<id>:1,<title>:<x>}"},
      {"nested", R"([[[]],{"x":[{"y":{}}]}])", "[[[]],{<x>:[{<y>:{}}]}]"},
      {"top-level number ends at the end", "-12.5e3", "-12.5e3"},
      {"top-level number ends at a non-digit", "0123", "0"},
      {"top-level literal, rest unexamined", "nullnull", "null"},
      {"top-level string, rest unexamined", R"("a"})", "<a>"},
      {"empty", "", "!EOF"},
      {"white space only", " \n", "!EOF"},
      {"inside a literal", "tr", "!unexpected EOF"},
      {"after a minus", "-", "!unexpected EOF"},
      {"after a decimal point", "1.", "!unexpected EOF"},
      {"after an exponent sign", "1e-", "!unexpected EOF"},
      {"inside a string", "\"ab", "!unexpected EOF"},
      {"inside an escape", "\"\\u00", "!unexpected EOF"},
      {"after a high surrogate", "\"\\ud800", "!unexpected EOF"},
      {"inside a UTF-8 sequence", "\"\xE2\x82", "!unexpected EOF"},
      {"after a name", "{\"a\"", "{!unexpected EOF"},
      {"after an element", "[1", "[1!unexpected EOF"},
      {"control character shown escaped", "[1\x1f]",
       "[1!invalid character '\\x1f' after array element"},
      {"quote shown plain", "{\"a\":1\"",
       "{<a>:1!invalid character '\"' after object key:value pair"},
      {"backslash shown escaped", "[\\]",
       "[!invalid character '\\\\' looking for beginning of value"},
      {"high byte shown escaped", "{\xC3\xA9}",
       "{!invalid character '\\xc3' looking for beginning of object key string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(echo(c.text), c.want) << c.description;
}

TEST(JsonReaderTest, NulInsideStringIsAnError) {
  // The table above cannot hold a NUL in its C strings.
  std::string text("[\"\0\"]", 5);
  EXPECT_EQ(echo(text), "[!invalid character '\\x00' in string literal");
}

// One byte that needs a closer look (an escape, UTF-8, a stray byte) at each position of strings
// of up to 19 bytes, read as values and names and skipped.
TEST(JsonReaderTest, CloserLookAtEveryPosition) {
  struct Case {
    const char* description;
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"plain", "", ""},
      {"escape", "\\n", "\n"},
      {"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"surrogates parted by a byte", "\\ud800x\\udc00", "\xEF\xBF\xBD" "x" "\xEF\xBF\xBD"},
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    for (size_t length = 0; length <= 19; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string raw = std::string(at, 'a') + c.raw + std::string(length - at, 'b');
        std::string want = std::string(at, 'a') + c.decoded + std::string(length - at, 'b');
        std::string text = "[\"" + raw + "\",{\"" + raw + "\":\"" + raw + "\"},7]";
        std::string description = std::string(c.description) + " at " + std::to_string(at) +
                                  " of " + std::to_string(length);
        EXPECT_EQ(echo(text), "[<" + want + ">,{<" + want + ">:<" + want + ">},7]")
            << description;

        JsonReader skipped(text);
        ASSERT_TRUE(skipped.BeginArray().has_value()) << description;
        for (int i = 0; i < 2; ++i) {
          ASSERT_TRUE(*skipped.NextElement()) << description;
          EXPECT_TRUE(skipped.Skip().has_value()) << description;
        }
        ASSERT_TRUE(*skipped.NextElement()) << description;
        auto seven = skipped.ReadNumber();
        ASSERT_TRUE(seven.has_value()) << description;
        EXPECT_EQ(*seven, "7") << description;
      }
      // A control byte ends every scan with an error.
      std::string text = "[{\"" + std::string(length, 'a') + "\x01\":1}]";
      std::string description = "control byte after " + std::to_string(length);
      EXPECT_EQ(echo(text), "[{!invalid character '\\x01' in string literal")
          << description;
      JsonReader skipped(text);
      auto failed = skipped.Skip();
      ASSERT_FALSE(failed.has_value()) << description;
      EXPECT_EQ(failed.error().Message(), "invalid character '\\x01' in string literal");
    }
  }
}

TEST(JsonReaderTest, DepthLimit) {
  std::string atLimit =
      std::string(JsonReader::kMaxDepth, '[') + std::string(JsonReader::kMaxDepth, ']');
  JsonReader skipped(atLimit);
  EXPECT_TRUE(skipped.Skip().has_value());

  // Containers entered by the caller count as well.
  std::string deeper = "[" + atLimit + "]";
  JsonReader walked(deeper);
  ASSERT_TRUE(walked.BeginArray().has_value());
  ASSERT_TRUE(*walked.NextElement());
  auto tooDeep = walked.Skip();
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().Message(), "invalid character '[' exceeded max depth");

  std::string objects;
  for (size_t i = 0; i <= JsonReader::kMaxDepth; ++i) objects += "{\"a\":";
  JsonReader deepObjects(objects);
  auto failed = deepObjects.Skip();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "invalid character '{' exceeded max depth");
}

TEST(JsonReaderTest, WrongKindAsked) {
  JsonReader json(std::string_view("\"x\""));
  EXPECT_FALSE(json.ReadNumber().has_value());
  EXPECT_FALSE(json.BeginArray().has_value());
  auto text = json.ReadString();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "x");
}

}  // namespace
}  // namespace support
