#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace support {
namespace {

// The sequence at the start of a non-empty text: its length when whole, else the length of its
// longest well-formed start (at least 1), to be taken as one ill-formed unit.
struct Unit {
  size_t size;
  bool whole;
};

Unit unitAt(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  // The sequence's length and the range of its second byte, which rules out overlong forms,
  // surrogates and code points past U+10FFFF; later bytes are 80..BF.
  size_t size = 0;
  unsigned char least = 0x80, most = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) least = 0xA0;
    if (lead == 0xED) most = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) least = 0x90;
    if (lead == 0xF4) most = 0x8F;
  } else {
    return {1, false};
  }
  size_t n = 1;
  while (n < size && n < text.size()) {
    const auto b = static_cast<unsigned char>(text[n]);
    if (b < (n == 1 ? least : 0x80) || b > (n == 1 ? most : 0xBF)) break;
    ++n;
  }
  return {n, n == size};
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  Unit unit = unitAt(text);
  return unit.whole ? unit.size : 0;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    // Mostly ASCII: eight bytes at a time while they are.
    uint64_t word = 0;
    while (text.size() >= 8 && (std::memcpy(&word, text.data(), 8), (word & 0x8080808080808080ULL) == 0)) {
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Unit unit = unitAt(text);
    if (unit.whole) {
      out.append(text.substr(0, unit.size));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    text.remove_prefix(unit.size);
  }
  return out;
}

}  // namespace support
