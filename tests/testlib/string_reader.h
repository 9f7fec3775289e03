#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "support/reader.h"

namespace testlib {

// Reads from bytes held in memory; the bytes must outlive the reader.
class StringReader final : public support::Reader {
 public:
  explicit StringReader(std::string_view bytes) : rest_(bytes) {}
  support::Expected<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace testlib
