#pragma once

#include <string>

namespace support {

// The text of a Linux error number as the C library gives it, first letter lower-cased ("no
// such file or directory" for ENOENT); "errno N" for a number without a text.
std::string ErrnoText(int number);

}  // namespace support
