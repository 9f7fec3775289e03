#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "support/reader.h"

namespace testlib {

// Hands out at most `chunk` bytes per Read, so that read boundaries fall anywhere; past the end
// it gives `errorAtEnd` if set, else 0.
class ChunkReader final : public support::Reader {
 public:
  ChunkReader(std::string_view bytes, size_t chunk, std::optional<std::string> errorAtEnd = {})
      : rest_(bytes), chunk_(chunk), errorAtEnd_(std::move(errorAtEnd)) {}
  support::Expected<size_t> Read(std::span<char> buf) override {
    if (rest_.empty() && errorAtEnd_) return support::Fail(*errorAtEnd_);
    size_t n = std::min({buf.size(), rest_.size(), chunk_});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t chunk_;
  std::optional<std::string> errorAtEnd_;
};

}  // namespace testlib
