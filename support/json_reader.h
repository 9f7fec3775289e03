#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support {

// The kinds of JSON value, as type mismatch messages name them.
enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array" or "object".
const char* JsonKindName(JsonKind kind);

// The kind of the value that `lead` begins, if any.
std::optional<JsonKind> JsonKindOf(char lead);

// A pull reader of one JSON value held in memory.
//
// The caller walks the value: PeekKind tells what comes next, and one of the Read, Begin or
// Skip calls consumes it. After an error the reader is done. Errors: "EOF" when the input ends
// before a value begins, "unexpected EOF" when it ends inside one, and "invalid character 'X' ..."
// for a byte that JSON does not allow where it stands. Bytes after the end of the value are never
// examined, except the one byte that shows where a top-level number ends. Nesting deeper than
// kMaxDepth arrays and objects is an error.
class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 10000;

  // Reads the bytes in place; they must outlive the reader and every view it hands out.
  explicit JsonReader(std::string_view bytes)
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space and tells the kind of the value that begins there, consuming nothing.
  Expected<JsonKind> PeekKind();

  // Consumes a null.
  Expected<void> ReadNull();
  // Consumes true or false.
  Expected<bool> ReadBool();
  // Consumes a number and gives its text as written.
  Expected<std::string_view> ReadNumber();
  // Consumes a string and gives its decoded text; valid until the next call. Invalid UTF-8
  // bytes and unpaired surrogate escapes become U+FFFD, one for each byte or escape.
  Expected<std::string_view> ReadString();

  // Consumes the "[" of an array; NextElement then walks its elements.
  Expected<void> BeginArray();
  // True when another element follows (read it next); false once the "]" has been consumed.
  Expected<bool> NextElement();

  // Consumes the "{" of an object; NextMember then walks its members.
  Expected<void> BeginObject();
  // True when another member follows: `name` gets its decoded name (valid until the next call)
  // and its value is to be read next. False once the "}" has been consumed.
  Expected<bool> NextMember(std::string_view& name);

  // Consumes one value of any kind, checking its syntax; nested values are walked without
  // recursion.
  Expected<void> Skip();

  // The offset in the bytes of the next byte to examine: just past what the last call consumed
  // (after PeekKind, the first byte of the value). A value's span is the offset after PeekKind to
  // the offset after the call that consumed it; an object's, from its "{" to just past its "}".
  size_t Offset() const { return static_cast<size_t>(cur_ - begin_); }

 private:
  enum Container : uint8_t { kArray, kObject };

  bool skipWhiteSpace();  // false at the end of the input
  Expected<void> expectKind(JsonKind want);
  Expected<void> literal(std::string_view word);
  Expected<std::string_view> number();
  bool plainString(std::string_view& text);
  Expected<std::string_view> string();
  Expected<void> escape(uint32_t& pendingHigh);
  Expected<void> open(Container kind);
  Expected<bool> next(Container kind, std::string_view& name);

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::vector<Container> open_;  // containers entered and not yet closed
  bool first_ = false;           // no element or member of the innermost container yet
  std::string scratch_;          // decoded text when it cannot be a view of the input
};

}  // namespace support
