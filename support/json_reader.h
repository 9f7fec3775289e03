#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/reader.h"

namespace support {

// The kinds of JSON value, as type mismatch messages name them.
enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array" or "object".
const char* JsonKindName(JsonKind kind);

// A pull reader of one JSON value, from a byte stream or from bytes in memory.
//
// The caller walks the value: PeekKind tells what comes next, and one of the Read, Begin or
// Skip calls consumes it. After an error the reader is done. Errors: "EOF" when the input ends
// before a value begins, "unexpected EOF" when it ends inside one, the stream's own error when a
// read fails, and "invalid character 'X' ..." for a byte that JSON does not allow where it stands.
// Bytes after the end of the value are never asked for or examined, except the one byte that shows
// where a top-level number ends. Nesting deeper than kMaxDepth arrays and objects is an error.
class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 10000;

  // Reads from `source` through a buffer of its own; `source` must outlive the reader.
  explicit JsonReader(Reader& source);
  // Reads the bytes in place; they must outlive the reader and every view it hands out.
  explicit JsonReader(std::string_view bytes);

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips white space and tells the kind of the value that begins there, consuming nothing.
  Expected<JsonKind> PeekKind() {
    if (cur_ != end_) {
      if (int kind = kindOf(*cur_); kind >= 0) return static_cast<JsonKind>(kind);
    }
    return peekKindSlow();
  }

  // Consumes a null.
  Expected<void> ReadNull();
  // Consumes true or false.
  Expected<bool> ReadBool();
  // Consumes a number and gives its text as written; valid until the next call.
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

 private:
  enum Container : uint8_t { kArray, kObject };

  // The JsonKind of the value that `lead` begins, or -1 when none begins with it.
  static int kindOf(char lead) {
    switch (lead) {
      case 'n': return static_cast<int>(JsonKind::Null);
      case 't':
      case 'f': return static_cast<int>(JsonKind::Bool);
      case '"': return static_cast<int>(JsonKind::String);
      case '[': return static_cast<int>(JsonKind::Array);
      case '{': return static_cast<int>(JsonKind::Object);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return static_cast<int>(JsonKind::Number);
      default: return -1;
    }
  }
  // PeekKind after white space, at the end, or at a byte that begins no value.
  Expected<JsonKind> peekKindSlow();

  // Makes `n` bytes available at cur_, reading more when needed; false at the end or on a
  // failed read. Bytes from keep_ on (else from cur_ on) stay in the buffer.
  bool fill(size_t n) { return static_cast<size_t>(end_ - cur_) >= n || refill(n); }
  bool refill(size_t n);
  Error eofError() const;
  static Error syntaxError(char c, const char* context);

  // Moves cur_ to the next byte that is not white space; false at the end or on a failed read.
  bool skipWhiteSpace() {
    return (cur_ != end_ && static_cast<unsigned char>(*cur_) > ' ') || skipWhiteSpaceSlow();
  }
  bool skipWhiteSpaceSlow();
  // True when the next value begins with `lead` and no white space comes before it.
  bool at(char lead) const { return cur_ != end_ && *cur_ == lead; }
  Expected<void> expectKind(JsonKind want);
  Expected<void> literal(std::string_view word);
  int digits();
  Expected<void> scanNumber();
  // Consumes the string that begins at cur_, from `p` on, the first byte after the opening quote
  // that needs a closer look; when decoding, text_ gets its text.
  template <bool kDecode>
  Expected<void> scanStringRest(const char* p);
  template <bool kDecode>
  Expected<void> escape(uint32_t& pendingHigh);
  Expected<uint32_t> hexEscape();
  Expected<void> pushContainer(Container kind);
  Expected<bool> nextElement();
  // Walks to the next member, its name decoded into `name` when kDecode.
  template <bool kDecode>
  Expected<bool> nextMember(std::string_view& name);

  Reader* source_ = nullptr;
  std::vector<char> buffer_;  // streaming only
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  const char* keep_ = nullptr;  // start of a token that a refill must keep contiguous
  bool eof_ = false;
  std::optional<Error> readError_;

  std::vector<Container> open_;  // containers entered and not yet closed
  bool first_ = false;           // no element or member of the innermost container yet

  std::string scratch_;    // decoded text when it cannot be a view of the input
  std::string_view text_;  // the last string or number read
};

}  // namespace support
