#include "support/printable.h"

#include <algorithm>

namespace support {

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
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

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out += text[i++];
      continue;
    }
    // The sequence's length and the range of its second byte, which rules out overlong forms,
    // surrogates and code points past U+10FFFF; later bytes are 80..BF.
    size_t size = 0;
    unsigned char least = 0x80, most = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      size = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      size = 3;
      if (b0 == 0xE0) least = 0xA0;
      if (b0 == 0xED) most = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      size = 4;
      if (b0 == 0xF0) least = 0x90;
      if (b0 == 0xF4) most = 0x8F;
    }
    size_t n = size == 0 ? 0 : 1;
    while (n > 0 && n < size && i + n < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + n]);
      if (b < (n == 1 ? least : 0x80) || b > (n == 1 ? most : 0xBF)) break;
      ++n;
    }
    if (n == size && size > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += std::max<size_t>(n, 1);
    }
  }
  return out;
}

}  // namespace support
