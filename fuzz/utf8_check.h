/*
 * Decodes a byte string one UTF-8 character at a time and rejects it at the first malformed one;
 * an empty string passes.
 */
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzz {

// Whether `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t size;
    char32_t code;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      size = 2, code = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      size = 3, code = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      size = 4, code = b0 & 0x07;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and up ends here.
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end on a character cut
    // short.
    if (s.size() - i < size) return false;
    for (size_t k = 1; k < size; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    // Indexed by sequence length; a smaller code had a shorter form. C0 80 decodes to 0, below
    // 0x80, and fails.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += size;
  }
  return true;
}

}  // namespace fuzz
