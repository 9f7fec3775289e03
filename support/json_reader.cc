// Our own reader rather than a library's: no library keeps these decoding rules and messages.
#include "support/json_reader.h"

#include <array>
#include <cstdint>
#include <optional>

#include "support/utf8.h"

namespace support {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the -1 with which number() marks the end of the input can be passed; it is
// no digit.
bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What each byte means to the reader, looked up once per value or string byte rather than
// tested case by case: the kind of value it begins (kind + 1; 0 for none), and whether it stands
// in a string as itself (printable ASCII other than the quote and the backslash).
struct ByteClass {
  uint8_t kind = 0;
  bool plain = false;
};

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  auto kind = [&](char c, JsonKind k) { classes[static_cast<unsigned char>(c)].kind = static_cast<uint8_t>(k) + 1; };
  kind('n', JsonKind::Null);
  kind('t', JsonKind::Bool);
  kind('f', JsonKind::Bool);
  kind('"', JsonKind::String);
  kind('[', JsonKind::Array);
  kind('{', JsonKind::Object);
  kind('-', JsonKind::Number);
  for (char c = '0'; c <= '9'; ++c) kind(c, JsonKind::Number);
  for (int c = 0x20; c < 0x80; ++c) classes[c].plain = c != '"' && c != '\\';
  return classes;
}();

const ByteClass& classOf(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

std::optional<JsonKind> kindOf(char lead) {
  const uint8_t kind = classOf(lead).kind;
  if (kind == 0) return std::nullopt;
  return static_cast<JsonKind>(kind - 1);
}

}  // namespace

std::optional<JsonKind> JsonKindOf(char lead) { return kindOf(lead); }

namespace {

// Each byte after the lead carries six bits under the 0x80 marker, and the lead byte holds the
// rest: U+20AC becomes E2 82 AC. Nothing is checked here, so the caller must pass no surrogate and
// nothing beyond U+10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character as error messages show it: in single quotes, with control characters, the
// quote, the backslash and bytes beyond ASCII escaped.
std::string quoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Bytes with a short escape have returned above; others outside 0x20 to 0x7E are shown in hex,
  // such as '\x00' or '\xff'.
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

std::unexpected<Error> syntaxError(char c, std::string_view context) {
  return Fail("invalid character " + quoteChar(c) + " " + std::string(context));
}

std::unexpected<Error> unexpectedEof() { return Fail("unexpected EOF"); }

}  // namespace

const char* JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "bool";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "value";
}

bool JsonReader::skipWhiteSpace() {
  while (cur_ != end_ && isSpace(*cur_)) ++cur_;
  return cur_ != end_;
}

Expected<JsonKind> JsonReader::PeekKind() {
  // The stack of open containers tells a value that never began from one cut short.
  if (!skipWhiteSpace()) return Fail(open_.empty() ? "EOF" : "unexpected EOF");
  std::optional<JsonKind> kind = kindOf(*cur_);
  if (!kind) return syntaxError(*cur_, "looking for beginning of value");
  return *kind;
}

Expected<void> JsonReader::expectKind(JsonKind want) {
  // Mostly the caller has just peeked: the value's first byte is where the reader stands.
  if (cur_ != end_ && kindOf(*cur_) == want) return {};
  Expected<JsonKind> kind = PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != want) {
    return Fail(std::string("json: ") + JsonKindName(*kind) + " found where " + JsonKindName(want) +
                " was asked for");
  }
  return {};
}

Expected<void> JsonReader::literal(std::string_view word) {
  ++cur_;  // the first letter is known
  for (char want : word.substr(1)) {
    if (cur_ == end_) return unexpectedEof();
    if (*cur_ != want) {
      return syntaxError(*cur_,
                         "in literal " + std::string(word) + " (expecting " + quoteChar(want) + ")");
    }
    ++cur_;
  }
  // The byte after the word is not looked at: in "nullx" the x is left for the next call.
  return {};
}

Expected<std::string_view> JsonReader::number() {
  const char* start = cur_;
  // The -1 at the end equals no character tested below, so the grammar steps need no separate end
  // test.
  auto at = [this] { return cur_ != end_ ? static_cast<unsigned char>(*cur_) : -1; };
  auto digits = [&] {
    while (isDigit(at())) ++cur_;
  };
  auto fail = [this](const char* context) {
    return cur_ == end_ ? unexpectedEof() : syntaxError(*cur_, context);
  };
  if (*cur_ == '-') {
    ++cur_;
    if (!isDigit(at())) return fail("in numeric literal");
  }
  // A leading zero stands alone: in [012] the number is 0, and the next NextElement call then
  // fails on the 1 with "after array element".
  if (*cur_ == '0') {
    ++cur_;
  } else {
    digits();
  }
  if (at() == '.') {
    ++cur_;
    if (!isDigit(at())) return fail("after decimal point in numeric literal");
    digits();
  }
  if (at() == 'e' || at() == 'E') {
    ++cur_;
    if (at() == '+' || at() == '-') ++cur_;
    if (!isDigit(at())) return fail("in exponent of numeric literal");
    digits();
  }
  // A view of the input and not of scratch_, so later calls do not disturb it.
  return std::string_view(start, static_cast<size_t>(cur_ - start));
}

// A high surrogate escape waits in `pendingHigh` for a low one that follows at once; the caller
// turns it into U+FFFD when anything else comes.
Expected<void> JsonReader::escape(uint32_t& pendingHigh) {
  if (end_ - cur_ < 2) return unexpectedEof();
  const char code = cur_[1];
  cur_ += 2;
  switch (code) {
    case '"':
    case '\\':
    case '/': scratch_.push_back(code); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return syntaxError(code, "in string escape code");
  }
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i, ++cur_) {
    if (cur_ == end_) return unexpectedEof();
    int digit = hexValue(*cur_);
    if (digit < 0) return syntaxError(*cur_, "in \\u hexadecimal character escape");
    cp = cp << 4 | static_cast<uint32_t>(digit);
  }
  const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
  // Zero can stand for "none waiting" because a high surrogate is at least 0xD800.
  if (pendingHigh != 0) {
    if (low) {
      appendUtf8(scratch_, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
      pendingHigh = 0;
      return {};
    }
    scratch_.append(kReplacement);
    pendingHigh = 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    pendingHigh = cp;
  } else {
    // A low half that gets here had no high one before it.
    appendUtf8(scratch_, low ? 0xFFFD : cp);
  }
  return {};
}

// The common string, of plain bytes only, read in place: true with `text` its view; false, having
// consumed nothing, when it holds anything else (string() then reads it).
inline bool JsonReader::plainString(std::string_view& text) {
  const char* at = cur_ + 1;
  while (at != end_ && classOf(*at).plain) ++at;
  if (at == end_ || *at != '"') return false;
  text = std::string_view(cur_ + 1, static_cast<size_t>(at - cur_ - 1));
  cur_ = at + 1;
  return true;
}

// Gives a view of the input when the string holds no escape and only valid UTF-8, else the
// decoded text gathered in scratch_.
Expected<std::string_view> JsonReader::string() {
  ++cur_;  // the opening quote
  const char* run = cur_;  // start of the bytes not yet copied into scratch_
  bool gathering = false;
  auto gather = [&] {
    if (!gathering) scratch_.clear();
    gathering = true;
    scratch_.append(run, static_cast<size_t>(cur_ - run));
  };
  uint32_t pendingHigh = 0;
  for (;;) {
    // Most bytes stand for themselves: passed over in one tight loop.
    if (pendingHigh == 0) {
      while (cur_ != end_ && classOf(*cur_).plain) ++cur_;
    }
    if (cur_ == end_) return unexpectedEof();
    const auto c = static_cast<unsigned char>(*cur_);
    if (pendingHigh != 0 && !(c == '\\' && end_ - cur_ >= 2 && cur_[1] == 'u')) {
      scratch_.append(kReplacement);
      pendingHigh = 0;
    }
    if (c == '"') {
      std::string_view text(run, static_cast<size_t>(cur_ - run));
      if (gathering) {
        gather();
        text = scratch_;
      }
      ++cur_;
      return text;
    }
    if (c == '\\') {
      gather();
      if (auto ok = escape(pendingHigh); !ok) return std::unexpected(ok.error());
      run = cur_;
    } else if (c < 0x20) {
      return syntaxError(static_cast<char>(c), "in string literal");
    } else if (c < 0x80) {
      ++cur_;
    } else if (size_t length = Utf8SequenceLength({cur_, end_}); length != 0) {
      cur_ += length;
    } else {
      gather();
      scratch_.append(kReplacement);
      run = ++cur_;
    }
  }
}

Expected<void> JsonReader::ReadNull() {
  if (auto ok = expectKind(JsonKind::Null); !ok) return ok;
  return literal("null");
}

Expected<bool> JsonReader::ReadBool() {
  if (auto ok = expectKind(JsonKind::Bool); !ok) return std::unexpected(ok.error());
  // Taken now, because literal() moves cur_ off the deciding letter.
  const bool value = *cur_ == 't';
  if (auto ok = literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return value;
}

Expected<std::string_view> JsonReader::ReadNumber() {
  if (auto ok = expectKind(JsonKind::Number); !ok) return std::unexpected(ok.error());
  return number();
}

Expected<std::string_view> JsonReader::ReadString() {
  if (auto ok = expectKind(JsonKind::String); !ok) return std::unexpected(ok.error());
  if (std::string_view text; plainString(text)) return text;
  return string();
}

Expected<void> JsonReader::open(Container kind) {
  // Tested before the push, so kMaxDepth containers can be open at once and the next one fails.
  if (open_.size() >= kMaxDepth) return syntaxError(*cur_, "exceeded max depth");
  open_.push_back(kind);
  first_ = true;
  ++cur_;
  return {};
}

Expected<void> JsonReader::BeginArray() {
  if (auto ok = expectKind(JsonKind::Array); !ok) return ok;
  return open(kArray);
}

Expected<void> JsonReader::BeginObject() {
  if (auto ok = expectKind(JsonKind::Object); !ok) return ok;
  return open(kObject);
}

// Walks to the next element or member of the innermost container, which is of `kind`.
Expected<bool> JsonReader::next(Container kind, std::string_view& name) {
  if (!skipWhiteSpace()) return unexpectedEof();
  if (*cur_ == (kind == kArray ? ']' : '}')) {
    ++cur_;
    open_.pop_back();
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*cur_ != ',') {
      return syntaxError(*cur_, kind == kArray ? "after array element" : "after object key:value pair");
    }
    ++cur_;
  }
  first_ = false;
  if (kind == kArray) return true;
  if (!skipWhiteSpace()) return unexpectedEof();
  if (*cur_ != '"') return syntaxError(*cur_, "looking for beginning of object key string");
  if (!plainString(name)) {
    Expected<std::string_view> text = string();
    if (!text) return std::unexpected(text.error());
    name = *text;
  }
  if (!skipWhiteSpace()) return unexpectedEof();
  if (*cur_ != ':') return syntaxError(*cur_, "after object key");
  ++cur_;
  return true;
}

Expected<bool> JsonReader::NextElement() {
  // next() chooses the closing bracket by the kind it is given and pops open_ unasked, so the
  // innermost container is checked first.
  if (open_.empty() || open_.back() != kArray) return Fail("json: not inside an array");
  std::string_view unused;
  return next(kArray, unused);
}

Expected<bool> JsonReader::NextMember(std::string_view& name) {
  if (open_.empty() || open_.back() != kObject) return Fail("json: not inside an object");
  return next(kObject, name);
}

Expected<void> JsonReader::Skip() {
  const size_t base = open_.size();
  std::string_view name;
  for (;;) {
    Expected<JsonKind> kind = PeekKind();
    if (!kind) return std::unexpected(kind.error());
    Expected<void> done;
    switch (*kind) {
      case JsonKind::Null: done = literal("null"); break;
      case JsonKind::Bool: done = literal(*cur_ == 't' ? "true" : "false"); break;
      case JsonKind::Number:
        if (auto text = number(); !text) done = std::unexpected(text.error());
        break;
      case JsonKind::String:
        if (std::string_view text; plainString(text)) break;
        if (auto text = string(); !text) done = std::unexpected(text.error());
        break;
      case JsonKind::Array: done = open(kArray); break;
      case JsonKind::Object: done = open(kObject); break;
    }
    if (!done) return done;
    // Close the containers that end here, up to the one where another value follows.
    for (;;) {
      if (open_.size() == base) return {};
      Expected<bool> more = next(open_.back(), name);
      if (!more) return std::unexpected(more.error());
      if (*more) break;
    }
  }
}

}  // namespace support
