/*
 * Runs one zlib inflate stream: Feed pushes input through a stack buffer into the sink, and Finish
 * judges whether it was complete. The ended, stopped and failed flags carry the outcome from one
 * call to the next.
 */
#include "support/gzip_decoder.h"

#include "support/logger.h"

namespace support {

GzipDecoder::GzipDecoder() {
  // 16 + MAX_WBITS: accept the gzip wrapper only.
  if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) Fatal("inflateInit2 failed");
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

Expected<void> GzipDecoder::Feed(std::string_view input, const Sink& sink) {
  if (failed_) return Fail("gzip: invalid data");
  char buffer[16384];
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  // Set even when the loop below does not run, so that Unused then counts this whole input.
  stream_.avail_in = static_cast<uInt>(input.size());
  // A full buffer may leave output pending even when all input is taken.
  bool full = false;
  while (!ended_ && !stopped_ && (stream_.avail_in > 0 || full)) {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof buffer;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    size_t produced = sizeof buffer - stream_.avail_out;
    full = stream_.avail_out == 0;
    if (produced > 0 && !sink({buffer, produced})) stopped_ = true;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR && produced == 0) {
      // Also reached when the previous round filled the buffer exactly and left nothing pending,
      // which is no error.
      break;  // no progress possible until more input comes
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return Fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
    }
  }
  return {};
}

Expected<void> GzipDecoder::Finish() const {
  if (failed_) return Fail("gzip: invalid data");
  if (!ended_ && !stopped_) return Fail("unexpected EOF");
  return {};
}

}  // namespace support
