#include "support/gzip_decoder.h"

#include <algorithm>

#include "support/logger.h"

namespace support {

GzipDecoder::GzipDecoder() {
  // 16 + MAX_WBITS: accept the gzip wrapper only.
  if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) Fatal("inflateInit2 failed");
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

Expected<void> GzipDecoder::Feed(std::string_view input, std::string& out, size_t limit) {
  if (failed_) return Fail("gzip: invalid data");
  char buffer[16384];
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  while (!ended_ && stream_.avail_in > 0 && out.size() < limit) {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof buffer;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    size_t produced = sizeof buffer - stream_.avail_out;
    out.append(buffer, std::min(produced, limit - out.size()));
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return Fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
    }
  }
  return {};
}

Expected<void> GzipDecoder::Finish() const {
  if (failed_) return Fail("gzip: invalid data");
  if (!ended_) return Fail("unexpected EOF");
  return {};
}

}  // namespace support
