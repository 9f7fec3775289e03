#include "grafana/dashboard_decoder.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "support/ascii.h"
#include "support/json_reader.h"

namespace grafana {

namespace {

using support::JsonKind;
using support::JsonReader;

enum class Field { None, Id, Title, Uri, Uid, Type };

// The field whose name equals `name` when ASCII letters are compared without regard to case. No
// two fields' names fold to the same text, so a name matches one field at most, and an exact
// match is one of the folded ones.
Field fieldNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"id", Field::Id},   {"title", Field::Title}, {"uri", Field::Uri},
      {"uid", Field::Uid}, {"type", Field::Type}};
  for (const auto& [fieldName, field] : kFields) {
    if (support::EqualFoldAscii(name, fieldName)) return field;
  }
  return Field::None;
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
  explicit Decoder(std::string_view body) : json_(body) {}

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
      if (records.size() == kMaxSearchHits) {
        return support::Fail("search answer holds more than " + std::to_string(kMaxSearchHits) +
                             " dashboards");
      }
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
        case Field::Uid: ok = text(record.Uid, nullptr); break;
        case Field::Type: ok = text(record.Type, nullptr); break;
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

  // A string sets the field; null leaves it as it is. Another kind is a mismatch, or, without
  // `into`, is skipped like null.
  Status text(std::string& field, const char* into) {
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonKind::String) {
      if (*kind == JsonKind::Null || into == nullptr) return json_.Skip();
      return mismatch(*kind, into);
    }
    auto value = json_.ReadString();
    if (!value) return std::unexpected(value.error());
    field.assign(*value);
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

  JsonReader json_;
  std::optional<support::Error> mismatch_;
};

}  // namespace

support::Expected<std::vector<GrafanaDashboard>> DecodeDashboards(std::string_view body) {
  return Decoder(body).Decode();
}

}  // namespace grafana
