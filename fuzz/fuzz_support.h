#pragma once

// Helpers the fuzz targets share: a failed property aborts with a message, so that both the
// fuzzing engine and the corpus replay report it as a crash.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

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

// Splits `bytes` at the first `separator`; the second part is empty when there is none.
inline std::pair<std::string_view, std::string_view> SplitOnce(std::string_view bytes, char separator) {
  const size_t at = bytes.find(separator);
  if (at == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, at), bytes.substr(at + 1)};
}

}  // namespace fuzz
