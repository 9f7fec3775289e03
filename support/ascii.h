#pragma once

#include <string_view>

namespace support {

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case (header
// field names, host names, JSON member names); other bytes compare as they are, whatever the
// locale.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace support
