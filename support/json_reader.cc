// Our own reader rather than a library's: no library keeps these decoding rules and messages.
#include "support/json_reader.h"

#include <bit>
#include <cstring>
#include <span>
#include <utility>

namespace support {

namespace {

constexpr size_t kStreamBufferSize = 64 * 1024;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return static_cast<unsigned>(c - '0') < 10; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that a string scan passes over without a closer look: everything but the quote, the
// backslash and control characters, and, when decoding, the bytes of multi-byte UTF-8.
struct PlainTable {
  bool decode[256];
  bool skip[256];
  constexpr PlainTable() : decode(), skip() {
    for (int c = 0; c < 256; ++c) {
      skip[c] = c >= 0x20 && c != '"' && c != '\\';
      decode[c] = skip[c] && c < 0x80;
    }
  }
};
constexpr PlainTable kPlain;

// A mask with the top bit set in each of the eight bytes that needs a closer look (see
// PlainTable), else 0. Above the first such byte, bits may be set for bytes that need none.
template <bool kDecode>
uint64_t specialBytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t special = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  if constexpr (kDecode) {
    special |= (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh);
  } else {
    // A byte below 0x20 has its top three bits clear; a high byte is fine here.
    special |= hasZero(w & (kOnes * 0xE0));
  }
  return special;
}

// The first byte from `p` on that needs a closer look, or `end`.
template <bool kDecode>
[[gnu::always_inline]] inline const char* skipPlain(const char* p, const char* end) {
  const bool* plain = kDecode ? kPlain.decode : kPlain.skip;
  while (end - p >= 8) {
    uint64_t special = specialBytes<kDecode>(p);
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(special) / 8;  // the lowest set bit is exact
      } else {
        break;
      }
    }
    p += 8;
  }
  while (p != end && plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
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
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// The length of the UTF-8 sequence that `lead` begins, and the range its second byte must be
// in; 0 for a byte that begins none.
struct Utf8Lead {
  int length;
  unsigned char low, high;
};

Utf8Lead utf8Lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no encoded surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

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

JsonReader::JsonReader(Reader& source) : source_(&source), buffer_(kStreamBufferSize) {
  cur_ = end_ = buffer_.data();
}

JsonReader::JsonReader(std::string_view bytes)
    : cur_(bytes.data()), end_(bytes.data() + bytes.size()), eof_(true) {}

bool JsonReader::refill(size_t n) {
  while (static_cast<size_t>(end_ - cur_) < n) {
    if (source_ == nullptr || eof_ || readError_) return false;
    // Move the bytes still needed to the front, growing the buffer when they fill it.
    char* base = buffer_.data();
    const char* from = keep_ != nullptr ? keep_ : cur_;
    size_t live = static_cast<size_t>(end_ - from);
    size_t curOffset = static_cast<size_t>(cur_ - from);
    std::memmove(base, from, live);
    if (live == buffer_.size()) {
      buffer_.resize(buffer_.size() * 2);
      base = buffer_.data();
    }
    if (keep_ != nullptr) keep_ = base;
    cur_ = base + curOffset;
    end_ = base + live;
    Expected<size_t> got = source_->Read(std::span<char>(base + live, buffer_.size() - live));
    if (!got) {
      readError_ = got.error();
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    end_ += *got;
  }
  return true;
}

Error JsonReader::eofError() const { return readError_ ? *readError_ : Error("unexpected EOF"); }

Error JsonReader::syntaxError(char c, const char* context) {
  return Error("invalid character " + quoteChar(c) + " " + context);
}

bool JsonReader::skipWhiteSpaceSlow() {
  for (;;) {
    const char* p = cur_;
    while (p != end_ && isSpace(*p)) ++p;
    cur_ = p;
    if (p != end_) return true;
    if (!refill(1)) return false;
  }
}

Expected<JsonKind> JsonReader::peekKindSlow() {
  if (!skipWhiteSpace()) {
    if (readError_) return std::unexpected(*readError_);
    return Fail(open_.empty() ? "EOF" : "unexpected EOF");
  }
  int kind = kindOf(*cur_);
  if (kind < 0) return std::unexpected(syntaxError(*cur_, "looking for beginning of value"));
  return static_cast<JsonKind>(kind);
}

Expected<void> JsonReader::expectKind(JsonKind want) {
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
  for (size_t i = 1; i < word.size(); ++i) {
    if (!fill(1)) return std::unexpected(eofError());
    if (*cur_ != word[i]) {
      std::string context =
          "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")";
      return std::unexpected(syntaxError(*cur_, context.c_str()));
    }
    ++cur_;
  }
  return {};
}

int JsonReader::digits() {
  for (;;) {
    const char* p = cur_;
    while (p != end_ && isDigit(*p)) ++p;
    cur_ = p;
    if (p != end_) return static_cast<unsigned char>(*p);
    if (!refill(1)) return -1;
  }
}

Expected<void> JsonReader::scanNumber() {
  keep_ = cur_;
  auto next = [this]() -> int { return fill(1) ? static_cast<unsigned char>(*cur_) : -1; };
  auto fail = [this](int c, const char* context) -> std::unexpected<Error> {
    keep_ = nullptr;
    return std::unexpected(c < 0 ? eofError() : syntaxError(static_cast<char>(c), context));
  };
  int c = *cur_;
  if (c == '-') {
    ++cur_;
    c = next();
    if (!isDigit(c)) return fail(c, "in numeric literal");
  }
  ++cur_;
  c = c == '0' ? next() : digits();
  if (c == '.') {
    ++cur_;
    c = next();
    if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
    c = digits();
  }
  if (c == 'e' || c == 'E') {
    ++cur_;
    c = next();
    if (c == '+' || c == '-') {
      ++cur_;
      c = next();
    }
    if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
    c = digits();
  }
  // The end of input ends a number; a failed read does not.
  if (c < 0 && readError_) return fail(c, "");
  text_ = std::string_view(keep_, static_cast<size_t>(cur_ - keep_));
  keep_ = nullptr;
  return {};
}

Expected<uint32_t> JsonReader::hexEscape() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (!fill(1)) return std::unexpected(eofError());
    int digit = hexValue(*cur_);
    if (digit < 0)
      return std::unexpected(syntaxError(*cur_, "in \\u hexadecimal character escape"));
    value = value << 4 | static_cast<uint32_t>(digit);
    ++cur_;
  }
  return value;
}

template <bool kDecode>
Expected<void> JsonReader::escape(uint32_t& pendingHigh) {
  if (!fill(2)) return std::unexpected(eofError());
  char code = cur_[1];
  uint32_t cp;
  switch (code) {
    case '"':
    case '\\':
    case '/': cp = static_cast<unsigned char>(code); break;
    case 'b': cp = '\b'; break;
    case 'f': cp = '\f'; break;
    case 'n': cp = '\n'; break;
    case 'r': cp = '\r'; break;
    case 't': cp = '\t'; break;
    case 'u': {
      cur_ += 2;
      Expected<uint32_t> value = hexEscape();
      if (!value) return std::unexpected(value.error());
      if constexpr (kDecode) {
        cp = *value;
        bool low = cp >= 0xDC00 && cp <= 0xDFFF;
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
          pendingHigh = cp;  // its partner may follow
        } else if (low) {
          scratch_.append(kReplacement);
        } else {
          appendUtf8(scratch_, cp);
        }
      }
      return {};
    }
    default: ++cur_; return std::unexpected(syntaxError(code, "in string escape code"));
  }
  cur_ += 2;
  if constexpr (kDecode) {
    if (pendingHigh != 0) {
      scratch_.append(kReplacement);
      pendingHigh = 0;
    }
    scratch_.push_back(static_cast<char>(cp));
  }
  return {};
}

// Each string scan first looks for the common case, with skipPlain from past the opening quote:
// the whole string is in the buffer, without escapes and, when decoding, in ASCII; its text is
// then a view of the input. Otherwise scanStringRest goes on from the byte where that look stopped.

template <bool kDecode>
Expected<void> JsonReader::scanStringRest(const char* p) {
  bool inScratch = false;  // the text is being gathered in scratch_
  if constexpr (kDecode) scratch_.clear();
  ++cur_;  // the opening quote
  const char* run = cur_;  // start of the bytes not yet copied into scratch_
  auto flush = [&](const char* upTo) {
    if constexpr (kDecode) scratch_.append(run, static_cast<size_t>(upTo - run));
    inScratch = true;
  };
  // `p` stands at the first byte that the plain scan stopped at.
  for (;;) {
    if (p == end_) {
      flush(p);
      cur_ = p;
      if (!refill(1)) return std::unexpected(eofError());
      p = run = cur_;
    } else {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if constexpr (kDecode) {
          if (inScratch) {
            flush(p);
            text_ = scratch_;
          } else {
            text_ = std::string_view(run, static_cast<size_t>(p - run));
          }
        }
        cur_ = p + 1;
        return {};
      }
      if (c == '\\') {
        flush(p);
        cur_ = p;
        uint32_t pendingHigh = 0;
        for (;;) {
          Expected<void> done = escape<kDecode>(pendingHigh);
          if (!done) return done;
          if (pendingHigh == 0) break;
          // A high surrogate pairs only with an escape that follows at once.
          if (!fill(1)) return std::unexpected(eofError());
          if (*cur_ != '\\') {
            if constexpr (kDecode) scratch_.append(kReplacement);
            break;
          }
        }
        p = run = cur_;
      } else if (c < 0x20) {
        cur_ = p;
        return std::unexpected(syntaxError(static_cast<char>(c), "in string literal"));
      } else if constexpr (kDecode) {
        // A byte beyond ASCII, met only when decoding: a valid sequence stays in the run, and
        // each byte that begins none becomes U+FFFD.
        Utf8Lead lead = utf8Lead(c);
        int length = 0;
        for (int i = 1; i < lead.length; ++i) {
          if (end_ - p <= i) {
            // More bytes are needed; keep the sequence's lead in the buffer.
            flush(p);
            cur_ = p;
            if (!refill(static_cast<size_t>(i) + 1)) return std::unexpected(eofError());
            p = run = cur_;
          }
          unsigned char b = static_cast<unsigned char>(p[i]);
          if (i == 1 ? (b < lead.low || b > lead.high) : (b < 0x80 || b > 0xBF)) break;
          if (i == lead.length - 1) length = lead.length;
        }
        if (length != 0) {
          p += length;
        } else {
          flush(p);
          scratch_.append(kReplacement);
          run = ++p;
        }
      }
    }
    p = skipPlain<kDecode>(p, end_);
  }
}

// Each Read and Begin call first checks its lead byte in place, the common case after
// PeekKind, and otherwise lets expectKind skip white space and check the kind.

Expected<void> JsonReader::ReadNull() {
  if (!at('n')) {
    if (auto ok = expectKind(JsonKind::Null); !ok) return ok;
  }
  return literal("null");
}

Expected<bool> JsonReader::ReadBool() {
  if (!at('t') && !at('f')) {
    if (auto ok = expectKind(JsonKind::Bool); !ok) return std::unexpected(ok.error());
  }
  bool value = *cur_ == 't';
  if (auto ok = literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return value;
}

Expected<std::string_view> JsonReader::ReadNumber() {
  if (!at('-') && !(cur_ != end_ && isDigit(*cur_))) {
    if (auto ok = expectKind(JsonKind::Number); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = scanNumber(); !ok) return std::unexpected(ok.error());
  return text_;
}

Expected<std::string_view> JsonReader::ReadString() {
  if (!at('"')) {
    if (auto ok = expectKind(JsonKind::String); !ok) return std::unexpected(ok.error());
  }
  const char* p = skipPlain<true>(cur_ + 1, end_);
  if (p != end_ && *p == '"') {
    std::string_view text(cur_ + 1, static_cast<size_t>(p - cur_ - 1));
    cur_ = p + 1;
    return text;
  }
  if (auto ok = scanStringRest<true>(p); !ok) return std::unexpected(ok.error());
  return text_;
}

Expected<void> JsonReader::pushContainer(Container kind) {
  if (open_.size() >= kMaxDepth) return std::unexpected(syntaxError(*cur_, "exceeded max depth"));
  open_.push_back(kind);
  first_ = true;
  ++cur_;
  return {};
}

Expected<void> JsonReader::BeginArray() {
  if (!at('[')) {
    if (auto ok = expectKind(JsonKind::Array); !ok) return ok;
  }
  return pushContainer(kArray);
}

Expected<void> JsonReader::BeginObject() {
  if (!at('{')) {
    if (auto ok = expectKind(JsonKind::Object); !ok) return ok;
  }
  return pushContainer(kObject);
}

Expected<bool> JsonReader::nextElement() {
  if (!skipWhiteSpace()) return std::unexpected(eofError());
  char c = *cur_;
  if (c == ']') {
    ++cur_;
    open_.pop_back();
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(syntaxError(c, "after array element"));
  ++cur_;
  return true;
}

template <bool kDecode>
Expected<bool> JsonReader::nextMember(std::string_view& name) {
  if (!skipWhiteSpace()) return std::unexpected(eofError());
  char c = *cur_;
  if (c == '}') {
    ++cur_;
    open_.pop_back();
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (c != ',') return std::unexpected(syntaxError(c, "after object key:value pair"));
    ++cur_;
    if (!skipWhiteSpace()) return std::unexpected(eofError());
    c = *cur_;
  }
  if (c != '"')
    return std::unexpected(syntaxError(c, "looking for beginning of object key string"));
  const char* p = skipPlain<kDecode>(cur_ + 1, end_);
  if (p != end_ && *p == '"') {
    std::string_view text(cur_ + 1, static_cast<size_t>(p - cur_ - 1));
    if (end_ - p >= 2 && p[1] == ':') {  // the colon follows at once
      if constexpr (kDecode) name = text;
      cur_ = p + 2;
      return true;
    }
    if constexpr (kDecode) text_ = text;
    cur_ = p + 1;
  } else if (auto ok = scanStringRest<kDecode>(p); !ok) {
    return std::unexpected(ok.error());
  }
  // A name read in place must survive a refill while the colon is sought.
  bool inBuffer = kDecode && source_ != nullptr && text_.data() != scratch_.data();
  if (inBuffer) keep_ = text_.data();
  bool more = skipWhiteSpace();
  if (inBuffer) {
    text_ = std::string_view(keep_, text_.size());
    keep_ = nullptr;
  }
  if (!more) return std::unexpected(eofError());
  if (*cur_ != ':') return std::unexpected(syntaxError(*cur_, "after object key"));
  ++cur_;
  if constexpr (kDecode) name = text_;
  return true;
}

Expected<bool> JsonReader::NextElement() {
  if (open_.empty() || open_.back() != kArray) return Fail("json: not inside an array");
  return nextElement();
}

Expected<bool> JsonReader::NextMember(std::string_view& name) {
  if (open_.empty() || open_.back() != kObject) return Fail("json: not inside an object");
  return nextMember<true>(name);
}

Expected<void> JsonReader::Skip() {
  const size_t base = open_.size();
  std::string_view name;  // not decoded
  for (;;) {
    Expected<JsonKind> kind = PeekKind();
    if (!kind) return std::unexpected(kind.error());
    Expected<void> done;
    switch (*kind) {
      case JsonKind::Null: done = literal("null"); break;
      case JsonKind::Bool: done = literal(*cur_ == 't' ? "true" : "false"); break;
      case JsonKind::Number: done = scanNumber(); break;
      case JsonKind::String: {
        const char* p = skipPlain<false>(cur_ + 1, end_);
        if (p != end_ && *p == '"') {
          cur_ = p + 1;
        } else {
          done = scanStringRest<false>(p);
        }
        break;
      }
      case JsonKind::Array: done = pushContainer(kArray); break;
      case JsonKind::Object: done = pushContainer(kObject); break;
    }
    if (!done) return done;
    // Close the containers that end here, up to the one where another value follows.
    for (;;) {
      if (open_.size() == base) return {};
      Expected<bool> more = open_.back() == kArray ? nextElement() : nextMember<false>(name);
      if (!more) return std::unexpected(more.error());
      if (*more) break;
    }
  }
}

}  // namespace support
