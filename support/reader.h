#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/unique_fd.h"

namespace support {

// A readable byte stream. Read gives the number of bytes placed in `buf`; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Expected<size_t> Read(std::span<char> buf) = 0;
};

// A file opened read-only (following symbolic links), closed when the reader goes away.
class FileReader final : public Reader {
 public:
  // Opens `path`; the error is the errno text of the failed open.
  static Expected<FileReader> Open(const std::string& path);
  Expected<size_t> Read(std::span<char> buf) override;
  // Closes the file now; a failed close is ignored, and a second close does nothing.
  void Close() { fd_.Reset(); }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace support
