/*
 * Turns the body of an import request into the text of the stored model, in two steps. ReadImport
 * goes over the request and keeps the model as an unparsed slice, next to the inputs, the folder
 * and the uid it finds. StoredModel then parses that slice and rebuilds its top level, passing
 * each member it keeps to writeValue, which recurses through arrays and objects and hands strings
 * to replaceInputs and appendQuoted. Members are held as pairs of key and finished text, so they
 * can be sorted before anything is joined.
 */
#pragma once

// What a dashboard server before 12 stores from an import request, for the benchmark tools: the
// request's model with each "${NAME}" of the request's inputs replaced in its strings, without
// "__inputs", "__requires" and "__elements", with the id, uid and version the server sets; written
// as it writes a stored model: keys sorted, no white space, "<", ">", "&", U+2028 and U+2029
// escaped, numbers in the shortest form of their double (1.10 as 1.1, 1e3 as 1000).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_reader.h"

namespace bench {

using support::JsonKind;
using support::JsonReader;

// An import request as the server reads it.
struct Import {
  // A view into the body given to ReadImport, so that buffer must outlive the Import and each
  // StoredModel call on it.
  std::string_view model;                     // the "dashboard" object, as sent
  std::map<std::string, std::string> inputs;  // name -> value
  std::string folderUid;
  std::string uid;  // the model's own, when a non-empty string
};

inline void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative and pass
    // the test for control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; the mask 0xFE drops the one bit in which
      // they differ. The loop's own step passes the first byte, the line below the other two.
      out += (static_cast<unsigned char>(text[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Each "${NAME}" of an input replaced: a match runs from "${" to the first "}" after at least one
// character, within a line.
inline std::string replaceInputs(std::string_view text, const std::map<std::string, std::string>& inputs) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find("${", i);
    if (at == std::string_view::npos) break;
    // Searching from the third character on keeps a name from being empty: in "${}}" the name is
    // "}", and "${}" alone is no match.
    const size_t close = at + 3 <= text.size() ? text.find('}', at + 3) : std::string_view::npos;
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(at + 2, close - at - 2);
    if (name.find('\n') != std::string_view::npos) {
      // Only the "$" and what precedes it are copied, so a later "${" before the same "}" still
      // gets its chance: in "${a", a line break, "${B}", the input B is replaced.
      out.append(text.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    auto input = inputs.find(std::string(name));
    out.append(text.substr(i, at - i));
    // An unknown name stays as written. The scan goes on after the "}", so a "${" within an
    // inserted value is not expanded.
    out.append(input != inputs.end() ? std::string_view(input->second) : text.substr(at, close + 1 - at));
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Writes the value the reader stands at; false on a syntax error.
inline bool writeValue(JsonReader& json, const std::map<std::string, std::string>& inputs, std::string& out,
                       int depth = 0) {
  // Bounds the recursion, and with it the stack, on deeply nested input.
  if (depth > 512) return false;
  auto kind = json.PeekKind();
  if (!kind) return false;
  switch (*kind) {
    case JsonKind::Null:
      out += "null";
      return json.ReadNull().has_value();
    case JsonKind::Bool: {
      auto value = json.ReadBool();
      out += value && *value ? "true" : "false";
      return value.has_value();
    }
    case JsonKind::Number: {
      auto text = json.ReadNumber();
      if (!text) return false;
      double value = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      // A number outside the range of a double, such as 1e999, keeps its original text.
      if (ec != std::errc()) {
        out.append(*text);
        return true;
      }
      // The shortest form of a double takes at most 24 characters, so the buffer suffices and the
      // result's error code needs no test.
      char buf[32];
      auto written = std::to_chars(buf, buf + sizeof buf, value);
      out.append(buf, written.ptr);
      return true;
    }
    case JsonKind::String: {
      auto text = json.ReadString();
      if (!text) return false;
      appendQuoted(out, inputs.empty() ? std::string(*text) : replaceInputs(*text, inputs));
      return true;
    }
    case JsonKind::Array: {
      if (!json.BeginArray()) return false;
      out += '[';
      for (bool first = true;; first = false) {
        auto more = json.NextElement();
        if (!more) return false;
        if (!*more) break;
        if (!first) out += ',';
        if (!writeValue(json, inputs, out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case JsonKind::Object: {
      if (!json.BeginObject()) return false;
      std::vector<std::pair<std::string, std::string>> members;
      for (;;) {
        std::string_view name;
        auto more = json.NextMember(name);
        if (!more) return false;
        if (!*more) break;
        // Keys are kept as read; inputs are replaced in string values only.
        std::string key(name), value;
        if (!writeValue(json, inputs, value, depth + 1)) return false;
        members.emplace_back(std::move(key), std::move(value));
      }
      // Stable, so that equal keys stay in reading order: b:1, a:2, b:3 becomes a:2, b:1, b:3, and
      // skipping all but the last of a run leaves a:2, b:3.
      std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // the last counts
        // A flag rather than i > 0, since the entry at index 0 may have been skipped as a
        // duplicate.
        if (!first) out += ',';
        first = false;
        appendQuoted(out, members[i].first);
        out += ':';
        out += members[i].second;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// Reads an import request; none when it holds no "dashboard" object.
inline std::optional<Import> ReadImport(std::string_view body) {
  Import import;
  JsonReader json(body);
  if (!json.BeginObject()) return std::nullopt;
  for (;;) {
    std::string_view name;
    auto more = json.NextMember(name);
    if (!more) return std::nullopt;
    if (!*more) break;
    const std::string key(name);
    auto kind = json.PeekKind();
    if (!kind) return std::nullopt;
    const size_t begin = json.Offset();
    if (key == "inputs" && *kind == JsonKind::Array) {
      if (!json.BeginArray()) return std::nullopt;
      while (json.NextElement().value_or(false)) {
        if (!json.BeginObject()) return std::nullopt;
        // Fresh for each element, so a missing or non-string value is stored as empty text; a
        // later element of the same name replaces an earlier one.
        std::string inputName, value;
        for (;;) {
          std::string_view field;
          auto next = json.NextMember(field);
          if (!next) return std::nullopt;
          if (!*next) break;
          const std::string fieldName(field);
          if ((fieldName == "name" || fieldName == "value") && json.PeekKind().value_or(JsonKind::Null) == JsonKind::String) {
            (fieldName == "name" ? inputName : value) = std::string(*json.ReadString());
          } else if (!json.Skip()) {
            return std::nullopt;
          }
        }
        import.inputs[inputName] = value;
      }
      continue;
    }
    if (key == "folderUid" && *kind == JsonKind::String) {
      import.folderUid = std::string(*json.ReadString());
      continue;
    }
    // Also passes over "inputs" or "folderUid" of another type, which are then ignored.
    if (!json.Skip()) return std::nullopt;
    // The last "dashboard" counts: if it is not an object it clears an earlier one, and the
    // request is refused below. An empty object "{}" is still two characters long and is accepted.
    if (key == "dashboard") import.model = *kind == JsonKind::Object ? body.substr(begin, json.Offset() - begin) : "";
  }
  if (import.model.empty()) return std::nullopt;
  // A second reader over the slice, looking only for a top-level uid; the last string one wins.
  JsonReader model(import.model);
  (void)model.BeginObject();
  for (;;) {
    std::string_view name;
    if (!model.NextMember(name).value_or(false)) break;
    if (name == "uid" && model.PeekKind().value_or(JsonKind::Null) == JsonKind::String) {
      import.uid = std::string(*model.ReadString());
    } else if (!model.Skip()) {
      return std::nullopt;
    }
  }
  return import;
}

// The model as the server stores it under `uid`, with its `id` and `version`; none on a syntax error.
inline std::optional<std::string> StoredModel(const Import& import, const std::string& uid, int64_t id,
                                              int64_t version) {
  JsonReader json(import.model);
  if (!json.BeginObject()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", std::to_string(id)}, {"uid", ""}, {"version", std::to_string(version)}};
  // Index 1 is the uid in the list above, so this must run before the sort. Quoting here escapes
  // the uid like other strings.
  appendQuoted(members[1].second, uid);
  for (;;) {
    std::string_view name;
    auto more = json.NextMember(name);
    if (!more) return std::nullopt;
    if (!*more) break;
    const std::string key(name);
    // Only top-level members are dropped; an "id" or "uid" nested deeper goes through writeValue
    // and stays.
    if (key == "__inputs" || key == "__requires" || key == "__elements" || key == "id" || key == "uid" ||
        key == "version") {
      if (!json.Skip()) return std::nullopt;
      continue;
    }
    std::string value;
    if (!writeValue(json, import.inputs, value)) return std::nullopt;
    members.emplace_back(key, std::move(value));
  }
  // Puts the server's members among the model's: with id 7, uid x and version 1,
  // {"title":"A","id":3} becomes {"id":7,"title":"A","uid":"x","version":1}.
  std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out = "{";
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out += ',';
    first = false;
    appendQuoted(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  return out + "}";
}

}  // namespace bench
