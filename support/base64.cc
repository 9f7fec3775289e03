/*
 * Converts between raw bytes and base64 text, three bytes to four characters, through a 24-bit
 * number whose top bits come from the first byte or character. Both directions rest on one
 * alphabet string: the decoder's reverse table is computed from it at compile time, so the two
 * cannot disagree.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, or -1.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t left = in.size() - i;
  if (left > 0) {
    // The absent low bytes stay zero. "M" gives n = 0x4D0000, whose top two sextets are 19 and 16,
    // hence "TQ==".
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Expected<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    if (text.size() - i < 4) {
      // The input ends inside a quantum: at the first byte that is wrong anyway, else at its end.
      for (size_t j = i; j < text.size(); ++j) {
        if (kValues[static_cast<unsigned char>(text[j])] < 0) return illegal(j);
      }
      return illegal(text.size());
    }
    // Padding may stand only in the last quantum: "xx==" or "xxx=".
    bool last = i + 4 == text.size();
    // With pad 0 a "=" is looked up like other bytes and fails on its -1: "ab=c" is illegal at
    // byte 2.
    int pad = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      // Padded places shift in zeros, so the byte positions below hold for a short quantum too.
      int8_t value = j >= 4 - pad ? 0 : kValues[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return illegal(i + j);
      n = (n << 6) | static_cast<uint32_t>(value);
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace support
