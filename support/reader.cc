/*
 * Opens and reads files through the system calls, repeating interrupted ones and turning other
 * failures into errno text.
 */
#include "support/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/errno_text.h"
#include "support/retry_on_eintr.h"

namespace support {

Expected<FileReader> FileReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoText(errno));
  return FileReader(fd);
}

Expected<size_t> FileReader::Read(std::span<char> buf) {
  if (!fd_) return Fail("file already closed");
  ssize_t n = RetryOnEintr([&] { return ::read(fd_.Get(), buf.data(), buf.size()); });
  if (n < 0) return Fail(ErrnoText(errno));
  // May be less than the buffer holds without the file having ended; only 0 from a non-empty
  // buffer means the end.
  return static_cast<size_t>(n);
}

}  // namespace support
