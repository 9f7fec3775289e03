#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// Decompresses one gzip stream (RFC 1952) fed in pieces, appending the output to a string.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `input`, appending at most `limit` bytes in all to `out` (the rest is dropped).
  // Bytes after the end of the gzip stream are ignored.
  Expected<void> Feed(std::string_view input, std::string& out, size_t limit);
  // Checks that the stream ended: "unexpected EOF" when the input stopped inside it.
  Expected<void> Finish() const;

 private:
  z_stream stream_{};
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace support
