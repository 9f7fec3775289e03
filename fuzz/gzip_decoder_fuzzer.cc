// The gzip decoder over arbitrary bytes and over real gzip streams of arbitrary content.
//
// Input: one control byte (low nibble: piece size - 1; high nibble picks an output limit), then
// the bytes. Checked: feeding in pieces gives what one feed gives; output kept up to a limit never
// passes it, is a prefix of the unlimited output, and is cut exactly when that output is longer;
// the bytes gzip-compressed decode to themselves.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/gzip_decoder.h"

namespace {

struct Decoded {
  std::string out;
  bool truncated = false;  // more output came than the limit let in
  std::string error;  // empty when every feed and the finish succeeded
  bool operator==(const Decoded&) const = default;
};

Decoded decode(std::string_view input, size_t piece, size_t limit) {
  Decoded d;
  support::GzipDecoder decoder;
  auto keep = [&d, limit](std::string_view bytes) {
    FUZZ_CHECK(!d.truncated);
    const size_t taken = std::min(bytes.size(), limit - d.out.size());
    d.out.append(bytes.substr(0, taken));
    d.truncated = taken < bytes.size();
    return !d.truncated;
  };
  while (!input.empty()) {
    const size_t n = std::min(piece, input.size());
    if (auto r = decoder.Feed(input.substr(0, n), keep); !r) {
      d.error = r.error().Message();
      FUZZ_CHECK(!d.error.empty());
      return d;
    }
    input.remove_prefix(n);
  }
  if (auto r = decoder.Finish(); !r) d.error = r.error().Message();
  return d;
}

std::string gzip(std::string_view bytes) {
  z_stream s{};
  FUZZ_CHECK(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&s, bytes.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&s, Z_FINISH) == Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x0F) + 1;
  const size_t limits[] = {0, 1, 7, 100, 4096, 1 << 20};
  const size_t limit = limits[(data[0] >> 4) % 6];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kUnlimited = 64u << 20;

  const Decoded whole = decode(bytes, bytes.size() + 1, kUnlimited);
  FUZZ_CHECK(decode(bytes, piece, kUnlimited) == whole);
  const Decoded limited = decode(bytes, piece, limit);
  FUZZ_CHECK(limited.out.size() <= limit);
  FUZZ_CHECK(whole.out.starts_with(limited.out));
  FUZZ_CHECK(limited.truncated == (whole.out.size() > limit));

  const std::string packed = gzip(bytes);
  const Decoded unpacked = decode(packed, piece * 7, kUnlimited);
  FUZZ_CHECK(unpacked.error.empty());
  FUZZ_CHECK(unpacked.out == bytes);
  return 0;
}
