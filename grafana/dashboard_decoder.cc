#include "grafana/dashboard_decoder.h"

#include <charconv>
#include <optional>
#include <string>

#include "support/json_reader.h"

namespace grafana {

namespace {

using support::JsonKind;
using support::JsonReader;

enum class Field { None, Id, Title, Uri };

bool equalsIgnoringAsciiCase(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A name that equals a field's name, or differs from it only in the case of ASCII letters. The
// fields' names differ in length, so the length picks the one candidate, and an exact match is
// one of the folded matches.
Field fieldNamed(std::string_view name) {
  std::string_view candidate;
  Field field;
  switch (name.size()) {
    case 2: candidate = "id", field = Field::Id; break;
    case 3: candidate = "uri", field = Field::Uri; break;
    case 5: candidate = "title", field = Field::Title; break;
    default: return Field::None;
  }
  return equalsIgnoringAsciiCase(name, candidate) ? field : Field::None;
}

// Only a decimal integer within the signed 64-bit range is an Id. The text is a JSON number,
// so a fraction or an exponent stops the conversion short of its end.
std::optional<int64_t> parseId(std::string_view number) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

class Decoder {
 public:
  explicit Decoder(JsonReader& json) : json_(json) {}

  support::Expected<std::vector<GrafanaDashboard>> Decode() {
    std::vector<GrafanaDashboard> records;
    if (auto ok = list(records); !ok) return std::unexpected(ok.error());
    if (mismatch_) return std::unexpected(*mismatch_);
    return records;
  }

 private:
  using Status = support::Expected<void>;

  Status list(std::vector<GrafanaDashboard>& records) {
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) return json_.ReadNull();
    if (*kind != JsonKind::Array) return mismatch(*kind, "a list of dashboards");
    if (auto ok = json_.BeginArray(); !ok) return ok;
    for (;;) {
      auto more = json_.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto ok = element(records.emplace_back()); !ok) return ok;
    }
  }

  Status element(GrafanaDashboard& record) {
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) return json_.ReadNull();
    if (*kind != JsonKind::Object) return mismatch(*kind, "a dashboard");
    if (auto ok = json_.BeginObject(); !ok) return ok;
    for (;;) {
      std::string_view name;
      auto more = json_.NextMember(name);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      Status ok;
      switch (fieldNamed(name)) {
        case Field::Id: ok = id(record.Id); break;
        case Field::Title: ok = text(record.Title, "dashboard field title (string)"); break;
        case Field::Uri: ok = text(record.Uri, "dashboard field uri (string)"); break;
        case Field::None: ok = json_.Skip(); break;
      }
      if (!ok) return ok;
    }
  }

  Status id(int64_t& field) {
    static constexpr char kInto[] = "dashboard field id (int64)";
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) return json_.ReadNull();
    if (*kind != JsonKind::Number) return mismatch(*kind, kInto);
    auto number = json_.ReadNumber();
    if (!number) return std::unexpected(number.error());
    if (std::optional<int64_t> value = parseId(*number)) {
      field = *value;
    } else {
      note("number " + std::string(*number), kInto);
    }
    return {};
  }

  Status text(std::string& field, const char* into) {
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) return json_.ReadNull();
    if (*kind != JsonKind::String) return mismatch(*kind, into);
    auto value = json_.ReadString();
    if (!value) return std::unexpected(value.error());
    if (value->size() <= field.capacity()) {
      field.assign(*value);
    } else {
      field = std::string(*value);  // one allocation of the exact size, nothing copied twice
    }
    return {};
  }

  // Keeps the first type mismatch and skips the value: the rest must still be read.
  Status mismatch(JsonKind kind, const char* into) {
    note(support::JsonKindName(kind), into);
    return json_.Skip();
  }

  void note(const std::string& found, const char* into) {
    if (!mismatch_) mismatch_.emplace("json: cannot unmarshal " + found + " into " + into);
  }

  JsonReader& json_;
  std::optional<support::Error> mismatch_;
};

}  // namespace

support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(support::Reader& body) {
  JsonReader json(body);
  return Decoder(json).Decode();
}

support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body) {
  JsonReader json(body);
  return Decoder(json).Decode();
}

}  // namespace grafana
