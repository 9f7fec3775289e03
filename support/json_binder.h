#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"
#include "support/json_reader.h"

namespace support {

// How a member whose value has another kind than its field is taken.
enum class JsonMatch : uint8_t {
  Lenient,  // skipped as if absent
  Strict,   // kept as the walk's type mismatch, then skipped
};

// One member of a record: its name (ASCII letters compared without regard to case), the field
// its value goes to, and how a value of another kind is taken. A string field takes a string, an
// int64 field a decimal integer within range, a bool field true or false, a nested table an
// object. Null always leaves the field as it is.
struct JsonField {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*, std::span<const JsonField>> field;
  JsonMatch match = JsonMatch::Lenient;
  bool* seen = nullptr;  // when set, made true once a value of the field's kind was taken
};

// Binds JSON held in memory to records over one walk of a JsonReader: a record is a short table
// of JsonFields. The first type mismatch is kept while the walk goes on; a syntax error ends it.
// Mismatch texts: "json: cannot unmarshal KIND into a RECORD" for a record or list of another
// kind, "json: cannot unmarshal KIND into RECORD field NAME (string|int64|bool|object)" for a
// strict field, and "json: cannot unmarshal number TEXT into RECORD field NAME (int64)" for a
// number that is no int64.
class JsonBinder {
 public:
  // Reads the bytes in place; they must outlive the binder.
  explicit JsonBinder(std::string_view bytes) : json_(bytes) {}

  // Reads one object into `fields`; members not in the table are skipped. Null leaves the fields
  // as they are; another kind is a mismatch into "a RECORD".
  Expected<void> Object(std::span<const JsonField> fields, std::string_view record);

  // Reads one array, calling `element()` as each element begins: it reads that element (or
  // fails). Null gives no element; another kind is a mismatch into `into` (e.g. "a list of
  // dashboards").
  template <class Element>
  Expected<void> List(std::string_view into, Element&& element) {
    auto kind = json_.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) return json_.ReadNull();
    if (*kind != JsonKind::Array) return mismatch(*kind, into);
    if (auto ok = json_.BeginArray(); !ok) return ok;
    for (;;) {
      auto more = json_.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto ok = element(); !ok) return ok;
    }
  }

  // The first type mismatch of the walk so far, as an error; none, success.
  Expected<void> Mismatch() const;

 private:
  Expected<void> member(const JsonField& field, std::string_view record);
  Expected<void> text(std::string& target, const JsonField& field, std::string_view record);
  Expected<void> integer(int64_t& target, const JsonField& field, std::string_view record);
  Expected<void> boolean(bool& target, const JsonField& field, std::string_view record);
  Expected<void> nested(std::span<const JsonField> fields, const JsonField& field, std::string_view record);
  // A value of the wrong kind: kept as the mismatch when the field is strict, then skipped.
  Expected<void> wrongKind(JsonKind kind, const JsonField& field, std::string_view record, const char* type);
  Expected<void> mismatch(JsonKind kind, std::string_view into);
  void note(std::string_view found, std::string_view into);

  JsonReader json_;
  std::optional<Error> mismatch_;
};

// The text as a JSON string: in double quotes, with '"', '\\' and control bytes escaped.
std::string JsonQuote(std::string_view text);

}  // namespace support
