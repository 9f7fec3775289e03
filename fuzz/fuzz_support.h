#pragma once

// Helpers the fuzz targets share: a failed property aborts with a message, so that both the
// fuzzing engine and the corpus replay report it as a crash.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "support/reader.h"

namespace fuzz {

[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// Aborts when `cond` is false.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::PropertyFailed(__FILE__, __LINE__, #cond); \
  } while (0)

// Reads bytes held in memory at most `chunk` bytes at a time, to drive a streaming consumer
// across every buffer boundary.
class ChunkedReader final : public support::Reader {
 public:
  ChunkedReader(std::string_view bytes, size_t chunk) : rest_(bytes), chunk_(std::max<size_t>(chunk, 1)) {}

  support::Expected<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), chunk_, rest_.size()});
    std::copy_n(rest_.data(), n, buf.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

// Splits `bytes` at the first `separator`; the second part is empty when there is none.
inline std::pair<std::string_view, std::string_view> SplitOnce(std::string_view bytes, char separator) {
  const size_t at = bytes.find(separator);
  if (at == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, at), bytes.substr(at + 1)};
}

}  // namespace fuzz
