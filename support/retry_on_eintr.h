#pragma once

#include <cerrno>

namespace support {

// Repeats a system call that a signal interrupted: the one place EINTR is handled. `call` returns
// -1 and sets errno on failure, as system calls do.
template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace support
