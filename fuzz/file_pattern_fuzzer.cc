// File-name pattern matching against a plain backtracking reference of the documented rules.
//
// Input: pattern, NUL, name. Checked: a well-formed pattern never fails and, for a name without
// "/", matches exactly when the reference does; a name with its special characters escaped
// matches itself; a pattern without special characters matches only the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/file_pattern.h"

namespace {

struct Char {
  char32_t code;
  size_t size;
};

// One UTF-8 character; a byte that starts no well-formed sequence is one character, U+FFFD.
Char decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (b0 < 0xC2 || b0 > 0xF4 || s.size() < size) return {0xFFFD, 1};
  char32_t code = b0 & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    code = (code << 6) | (b & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1};
  return {code, size};
}

struct Element {
  enum Kind { kStar, kAny, kByte, kClass };
  Kind kind = kStar;
  char byte = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

Element element(Element::Kind kind, char byte = 0) {
  Element e;
  e.kind = kind;
  e.byte = byte;
  return e;
}

// The pattern's elements, or nothing when it is malformed anywhere.
std::optional<std::vector<Element>> compile(std::string_view p) {
  std::vector<Element> out;
  size_t i = 0;
  // A class character: not a bare "-" or "]", a backslash escaping the next one, and always
  // followed by something (at least the closing "]").
  auto classChar = [&](char32_t& code) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    const Char c = decode(p.substr(i));
    i += c.size;
    code = c.code;
    return i < p.size();
  };
  while (i < p.size()) {
    const char c = p[i++];
    if (c == '*') {
      out.push_back(element(Element::kStar));
    } else if (c == '?') {
      out.push_back(element(Element::kAny));
    } else if (c == '\\') {
      if (i >= p.size()) return std::nullopt;
      out.push_back(element(Element::kByte, p[i++]));
    } else if (c == '[') {
      Element e = element(Element::kClass);
      if (i < p.size() && p[i] == '^') e.negated = true, ++i;
      do {
        char32_t lo, hi;
        if (!classChar(lo)) return std::nullopt;
        hi = lo;
        if (p[i] == '-') {
          ++i;
          if (!classChar(hi)) return std::nullopt;
        }
        e.ranges.emplace_back(lo, hi);
      } while (p[i] != ']');
      ++i;
      out.push_back(std::move(e));
    } else {
      out.push_back(element(Element::kByte, c));
    }
  }
  return out;
}

bool referenceMatch(const std::vector<Element>& elements, std::string_view name) {
  const size_t width = name.size() + 1;
  std::vector<int8_t> memo(elements.size() * width + width, -1);
  auto match = [&](auto& self, size_t e, size_t at) -> bool {
    int8_t& known = memo[e * width + at];
    if (known >= 0) return known;
    bool result = false;
    if (e == elements.size()) {
      result = at == name.size();
    } else {
      const Element& el = elements[e];
      switch (el.kind) {
        case Element::kStar:
          // A run of whole characters, none of them "/".
          for (size_t q = at;; ++q) {
            if (self(self, e + 1, q)) {
              result = true;
              break;
            }
            if (q == name.size() || name[q] == '/') break;
            q += decode(name.substr(q)).size - 1;
          }
          break;
        case Element::kAny:
          if (at < name.size()) {
            const Char c = decode(name.substr(at));
            result = c.code != '/' && self(self, e + 1, at + c.size);
          }
          break;
        case Element::kByte:
          result = at < name.size() && name[at] == el.byte && self(self, e + 1, at + 1);
          break;
        case Element::kClass:
          if (at < name.size()) {
            const Char c = decode(name.substr(at));
            bool held = false;
            for (auto [lo, hi] : el.ranges) held = held || (lo <= c.code && c.code <= hi);
            result = held != el.negated && self(self, e + 1, at + c.size);
          }
          break;
      }
    }
    known = result;
    return result;
  };
  return match(match, 0, 0);
}

std::string escapeAll(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']' || c == '-' || c == '^') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [pattern, name] = fuzz::SplitOnce(input, '\0');

  const auto got = support::MatchPattern(pattern, name);
  if (!got) FUZZ_CHECK(got.error().Message() == "syntax error in pattern");

  if (pattern.size() * name.size() <= (1u << 20)) {
    const auto elements = compile(pattern);
    // A literal byte of 0x80 and above can match part of a name's character, after which the
    // name's characters, as "?" and "*" see them, depend on where the match began: the matcher
    // settles on the first place, the reference tries them all ("*\xd1*\x91" and "\xd1\xd1\x91").
    // Only patterns whose literals are ASCII are compared.
    bool asciiLiterals = true;
    for (const Element& e : elements.value_or(std::vector<Element>())) {
      asciiLiterals = asciiLiterals && (e.kind != Element::kByte || static_cast<unsigned char>(e.byte) < 0x80);
    }
    if (elements && asciiLiterals) {
      const bool want = referenceMatch(*elements, name);
      // Across a "/" the matcher commits to the first place each star-free piece matches, so a
      // class or escape that takes a "/" can make it miss a match (pattern "*a[a/]*b", name
      // "aa/b"). It must never match where the reference does not.
      const bool agrees = got && (name.find('/') == std::string_view::npos ? *got == want : (!*got || want));
      if (!agrees) {
        std::fprintf(stderr, "pattern %.*s name %.*s: got %s, reference %d\n", static_cast<int>(pattern.size()),
                     pattern.data(), static_cast<int>(name.size()), name.data(),
                     got ? (*got ? "true" : "false") : got.error().Message().c_str(), want);
      }
      FUZZ_CHECK(agrees);
    }
  }

  const auto self = support::MatchPattern(escapeAll(name), name);
  FUZZ_CHECK(self.has_value() && *self);
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    FUZZ_CHECK(got.has_value() && *got == (pattern == name));
  }
  return 0;
}
