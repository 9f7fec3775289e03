// Compares a stored text with a model text. Checked against a plain reference: both texts read
// into whole trees (objects as maps where a later name replaces an earlier one, numbers written
// out as sign, digits and exponent), the inputs replaced by trying every end of every "${", the
// model's "__inputs" dropped from every object, the trees compared as values; and the comparison
// is undecidable exactly where the reference finds invalid UTF-8, a syntax error or an exponent
// of more than 15 digits. Also: the same answer twice, and a valid text compared with itself is
// the same unless it holds "__inputs" below the top.
//
// Input: one control byte (bit 0: the input X is "v}", bit 1: the input "" is "e"), then the
// stored text, a NUL, the model text. The uid asked for is "u".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "support/json_reader.h"
#include "updater/stored_model.h"

namespace {

using support::JsonKind;
using support::JsonReader;
using updater::StoredComparison;

const updater::InputValues noInputs;

constexpr int kMaxDepth = 64;  // the reference recurses; deeper inputs are left to the comparison alone

struct Value {
  JsonKind kind = JsonKind::Null;
  bool flag = false;
  std::string text;  // a string's characters, or a number's value in one normal form
  std::vector<Value> elements;
  std::map<std::string, Value> members;
  bool operator==(const Value&) const = default;
};

enum class Read { Ok, Undecidable, TooDeep };

bool dropped(std::string_view name) {
  return name == "__inputs" || name == "__requires" || name == "__elements" || name == "id" || name == "version" ||
         name == "uid";
}

// Replaces each "${NAME}" of an input: from each "${", the shortest run of at least one character
// without a line break that a "}" ends; the search goes on after a match.
std::string replaced(const std::string& text, const updater::InputValues& inputs) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") == 0) {
      size_t end = std::string::npos;
      for (size_t j = i + 3; j < text.size(); ++j) {
        if (text[j - 1] == '\n') break;
        if (text[j] == '}') {
          end = j;
          break;
        }
      }
      if (end != std::string::npos) {
        const std::string name = text.substr(i + 2, end - i - 2);
        auto input = inputs.find(name);
        out += input != inputs.end() ? input->second : text.substr(i, end - i + 1);
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// A number as "SIGN DIGITS e EXPONENT" for DIGITS x 10^EXPONENT, DIGITS without leading or
// trailing zeros; a zero as its sign and "0". None for an exponent of more than 15 digits.
std::optional<std::string> normalNumber(std::string text) {
  std::string sign = "+";
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  long long exponent = 0;
  if (size_t e = text.find_first_of("eE"); e != std::string::npos) {
    std::string written = text.substr(e + 1);
    text.resize(e);
    const bool negative = written[0] == '-';
    if (written[0] == '-' || written[0] == '+') written.erase(0, 1);
    while (written.size() > 1 && written[0] == '0') written.erase(0, 1);
    if (written.size() > 15) return std::nullopt;
    exponent = std::stoll(written) * (negative ? -1 : 1);
  }
  std::string digits = text;
  if (size_t point = text.find('.'); point != std::string::npos) {
    digits = text.substr(0, point) + text.substr(point + 1);
    exponent -= static_cast<long long>(text.size() - point - 1);
  }
  while (!digits.empty() && digits[0] == '0') digits.erase(0, 1);
  if (digits.empty()) return sign + "0";
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return sign + digits + "e" + std::to_string(exponent);
}

Read readValue(JsonReader& json, Value& value, int depth, const updater::InputValues* inputs) {
  if (depth > kMaxDepth) return Read::TooDeep;
  auto kind = json.PeekKind();
  if (!kind) return Read::Undecidable;
  value.kind = *kind;
  switch (*kind) {
    case JsonKind::Null: return json.ReadNull() ? Read::Ok : Read::Undecidable;
    case JsonKind::Bool: {
      auto b = json.ReadBool();
      if (!b) return Read::Undecidable;
      value.flag = *b;
      return Read::Ok;
    }
    case JsonKind::Number: {
      auto text = json.ReadNumber();
      if (!text) return Read::Undecidable;
      std::optional<std::string> normal = normalNumber(std::string(*text));
      if (!normal) return Read::Undecidable;
      value.text = std::move(*normal);
      return Read::Ok;
    }
    case JsonKind::String: {
      auto text = json.ReadString();
      if (!text) return Read::Undecidable;
      value.text = inputs != nullptr ? replaced(std::string(*text), *inputs) : std::string(*text);
      return Read::Ok;
    }
    case JsonKind::Array: {
      if (!json.BeginArray()) return Read::Undecidable;
      for (;;) {
        auto more = json.NextElement();
        if (!more) return Read::Undecidable;
        if (!*more) return Read::Ok;
        if (Read r = readValue(json, value.elements.emplace_back(), depth + 1, inputs); r != Read::Ok) return r;
      }
    }
    case JsonKind::Object: {
      if (!json.BeginObject()) return Read::Undecidable;
      for (;;) {
        std::string_view name;
        auto more = json.NextMember(name);
        if (!more) return Read::Undecidable;
        if (!*more) return Read::Ok;
        const std::string key(name);
        if (inputs != nullptr && key == "__inputs") {
          if (!json.Skip()) return Read::Undecidable;
          continue;
        }
        if (depth == 0 && dropped(key)) {
          if (key == "uid" && json.PeekKind().value_or(JsonKind::Null) == JsonKind::String) {
            Value uid;
            if (readValue(json, uid, depth + 1, nullptr) != Read::Ok) return Read::Undecidable;
            value.members[key] = uid;
          } else if (!json.Skip()) {
            return Read::Undecidable;
          } else if (key == "uid") {
            value.members.erase(key);
          }
          continue;
        }
        Value member;
        if (Read r = readValue(json, member, depth + 1, inputs); r != Read::Ok) return r;
        value.members[key] = std::move(member);
      }
    }
  }
  return Read::Undecidable;
}

// The text as a tree, its top-level uid kept apart; nothing when undecidable.
Read readText(std::string_view text, Value& value, std::optional<std::string>& uid,
              const updater::InputValues* inputs) {
  if (!fuzz::IsValidUtf8(text)) return Read::Undecidable;
  JsonReader json(text);
  if (json.PeekKind().value_or(JsonKind::Null) != JsonKind::Object) return Read::Undecidable;
  Read r = readValue(json, value, 0, inputs);
  if (r != Read::Ok) return r;
  if (text.find_first_not_of(" \t\r\n", json.Offset()) != std::string_view::npos) return Read::Undecidable;
  if (auto it = value.members.find("uid"); it != value.members.end()) {
    uid = it->second.text;
    value.members.erase(it);
  }
  return Read::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  auto [stored, model] = fuzz::SplitOnce(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');
  updater::InputValues inputs;
  if ((control & 1) != 0) inputs.emplace("X", "v}");
  if ((control & 2) != 0) inputs.emplace("", "e");

  const StoredComparison got = updater::CompareStoredModel(stored, model, "u", inputs);
  FUZZ_CHECK(updater::CompareStoredModel(stored, model, "u", inputs) == got);

  Value storedTree, modelTree;
  std::optional<std::string> storedUid, modelUid;
  const Read storedRead = readText(stored, storedTree, storedUid, nullptr);
  const Read modelRead = readText(model, modelTree, modelUid, &inputs);
  if (storedRead == Read::TooDeep || modelRead == Read::TooDeep) return 0;
  if (storedRead == Read::Undecidable || modelRead == Read::Undecidable) {
    FUZZ_CHECK(got == StoredComparison::Undecidable);
    return 0;
  }
  const bool same = storedUid == "u" && storedTree == modelTree;
  FUZZ_CHECK(got == (same ? StoredComparison::Same : StoredComparison::Different));

  // A text is what it holds: compared with itself, uid and all, it is the same, but for the
  // "__inputs" below the top, which an import of it would drop.
  Value storedAsModel;
  std::optional<std::string> uidAsModel;
  if (storedUid && readText(stored, storedAsModel, uidAsModel, &noInputs) == Read::Ok) {
    FUZZ_CHECK(updater::CompareStoredModel(stored, stored, *storedUid, {}) ==
               (storedAsModel == storedTree ? StoredComparison::Same : StoredComparison::Different));
  }
  return 0;
}
