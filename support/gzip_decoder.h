#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "support/error.h"

namespace support {

// Decompresses one gzip stream (RFC 1952) fed in pieces.
class GzipDecoder {
 public:
  // Takes each piece of output (at most 16 KiB); false stops the decoding.
  using Sink = std::function<bool(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Inflates `input` into the sink; an error reads "gzip: " and zlib's text. Once the sink has said stop, nothing more is inflated, of
  // this input or any later one. Bytes after the end of the gzip stream are ignored.
  Expected<void> Feed(std::string_view input, const Sink& sink);
  // Checks that the stream ended, or that the sink stopped it: "unexpected EOF" when the input
  // stopped inside it.
  Expected<void> Finish() const;
  // True once the end of the gzip stream has been read.
  bool Ended() const { return ended_; }
  // How many bytes at the end of the last input were left unread: after the end of the stream,
  // or once the sink stopped. A further stream (a file of several members) begins there.
  size_t Unused() const { return stream_.avail_in; }

 private:
  z_stream stream_{};
  bool ended_ = false;
  bool stopped_ = false;
  bool failed_ = false;
};

}  // namespace support
