/*
 * Makes text fit for a single log line. EscapeControlBytes goes through the bytes once, asks
 * UnicodeControlAt about the two lead bytes that can begin a multi-byte control, and copies or
 * escapes the rest.
 */
#include "support/printable.h"

namespace support {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

UnicodeControl UnicodeControlAt(std::string_view text) {
  // Past the end this gives 0, which no test below accepts, so a sequence cut off by the end of
  // the text counts as none.
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return {static_cast<char32_t>(byte(1)), 2};
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    return {byte(2) == 0xA8 ? U'\u2028' : U'\u2029', 3};
  }
  return {};
}

void AppendUnicodeEscape(std::string& out, char32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 0xF];
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 || c == 0xE2) {
      if (const UnicodeControl control = UnicodeControlAt(text.substr(i)); control.size != 0) {
        AppendUnicodeEscape(out, control.codePoint);
        // The loop's own ++i takes the last step: for C2 9B, size is 2, so i moves by 1 here and
        // by 1 there.
        i += control.size - 1;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7f) {
      out += text[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace support
