#include "support/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/errno_text.h"
#include "support/retry_on_eintr.h"

namespace support {

Expected<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

Expected<FileReader> FileReader::Open(const std::string& path) {
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoText(errno));
  return FileReader(fd);
}

Expected<size_t> FileReader::Read(std::span<char> buf) {
  if (!fd_) return Fail("file already closed");
  ssize_t n = RetryOnEintr([&] { return ::read(fd_.Get(), buf.data(), buf.size()); });
  if (n < 0) return Fail(ErrnoText(errno));
  return static_cast<size_t>(n);
}

}  // namespace support
