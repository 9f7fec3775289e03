/*
 * Walks a JSON object once and stores its members through the pointers of a field table, in
 * document order. Each member's name is looked up in the table, the field's variant picks the
 * handler for its target type, and that handler peeks at the kind before it consumes the value. A
 * syntax error is returned at once and ends the walk, while a type mismatch is only remembered and
 * the walk goes on. Success from the walk therefore does not rule out a mismatch, and the caller
 * has to ask for it afterwards. JsonQuote stands apart and turns text into a JSON string literal.
 */
#include "support/json_binder.h"

#include <charconv>

#include "support/ascii.h"

namespace support {

namespace {

// Only a decimal integer within the signed 64-bit range is an int64. The text is a JSON number,
// so a fraction or an exponent stops the conversion short of its end.
std::optional<int64_t> parseInt64(std::string_view number) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Both tests are needed: 9223372036854775808 is reported through ec, but 1.5 converts without
  // error to 1 and only shows in `end` stopping at the point.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

void markSeen(const JsonField& field) {
  if (field.seen != nullptr) *field.seen = true;
}

}  // namespace

Expected<void> JsonBinder::Object(std::span<const JsonField> fields, std::string_view record) {
  auto kind = json_.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::Null) return json_.ReadNull();
  if (*kind != JsonKind::Object) return mismatch(*kind, "a " + std::string(record));
  if (auto ok = json_.BeginObject(); !ok) return ok;
  for (;;) {
    // This may be a view of the reader's scratch text, so it is matched before the value is read,
    // which can overwrite it.
    std::string_view name;
    auto more = json_.NextMember(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // The first field of the name; the tables hold no two names that fold to the same text.
    const JsonField* found = nullptr;
    for (const JsonField& field : fields) {
      if (EqualFoldAscii(name, field.name)) {
        found = &field;
        break;
      }
    }
    // A repeated member is bound again: for an int64 field, {"a":1,"a":2} leaves 2, and
    // {"a":1,"a":null} keeps 1.
    if (auto ok = found ? member(*found, record) : json_.Skip(); !ok) return ok;
  }
}

Expected<void> JsonBinder::member(const JsonField& field, std::string_view record) {
  // std::visit needs a call for each alternative of JsonField's variant, so a new target type
  // needs an overload here.
  struct Visit {
    JsonBinder& binder;
    const JsonField& field;
    std::string_view record;
    Expected<void> operator()(std::string* target) { return binder.text(*target, field, record); }
    Expected<void> operator()(int64_t* target) { return binder.integer(*target, field, record); }
    Expected<void> operator()(bool* target) { return binder.boolean(*target, field, record); }
    Expected<void> operator()(std::span<const JsonField> fields) { return binder.nested(fields, field, record); }
  };
  return std::visit(Visit{*this, field, record}, field.field);
}

Expected<void> JsonBinder::text(std::string& target, const JsonField& field, std::string_view record) {
  auto kind = json_.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::String) return wrongKind(*kind, field, record, "string");
  auto value = json_.ReadString();
  if (!value) return std::unexpected(value.error());
  target.assign(*value);
  markSeen(field);
  return {};
}

Expected<void> JsonBinder::integer(int64_t& target, const JsonField& field, std::string_view record) {
  auto kind = json_.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Number) return wrongKind(*kind, field, record, "int64");
  auto number = json_.ReadNumber();
  if (!number) return std::unexpected(number.error());
  // The number is already consumed, so there is nothing to skip: on 1.5 the target and `seen` stay
  // as they were and the walk goes on behind it.
  if (std::optional<int64_t> value = parseInt64(*number)) {
    target = *value;
    markSeen(field);
  } else if (field.match == JsonMatch::Strict) {
    note("number " + std::string(*number), std::string(record) + " field " + std::string(field.name) + " (int64)");
  }
  return {};
}

Expected<void> JsonBinder::boolean(bool& target, const JsonField& field, std::string_view record) {
  auto kind = json_.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Bool) return wrongKind(*kind, field, record, "bool");
  auto value = json_.ReadBool();
  if (!value) return std::unexpected(value.error());
  target = *value;
  markSeen(field);
  return {};
}

Expected<void> JsonBinder::nested(std::span<const JsonField> fields, const JsonField& field,
                                  std::string_view record) {
  auto kind = json_.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Object) return wrongKind(*kind, field, record, "object");
  // Set before the members are read, so an empty object counts as seen too.
  markSeen(field);
  // The field's name becomes the record in messages from inside it, so they name the innermost
  // table and not the whole path.
  return Object(fields, field.name);
}

Expected<void> JsonBinder::wrongKind(JsonKind kind, const JsonField& field, std::string_view record,
                                     const char* type) {
  // Null is tested along with leniency so that a strict field takes it without a mismatch.
  if (kind == JsonKind::Null || field.match == JsonMatch::Lenient) return json_.Skip();
  return mismatch(kind, std::string(record) + " field " + std::string(field.name) + " (" + type + ")");
}

// Skipping the value leaves the reader behind it, which is what lets the walk go on after a
// mismatch.
Expected<void> JsonBinder::mismatch(JsonKind kind, std::string_view into) {
  note(JsonKindName(kind), into);
  return json_.Skip();
}

void JsonBinder::note(std::string_view found, std::string_view into) {
  if (!mismatch_) {
    mismatch_.emplace("json: cannot unmarshal " + std::string(found) + " into " + std::string(into));
  }
}

Expected<void> JsonBinder::Mismatch() const {
  if (mismatch_) return std::unexpected(*mismatch_);
  return {};
}

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // test for control bytes; UTF-8 sequences are copied unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace support
