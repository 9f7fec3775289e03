#pragma once

#include <string>

namespace support {

// The lower-case text of a Linux error number from the standard table ("no such file or
// directory" for ENOENT); "errno N" for a number without a text.
std::string ErrnoText(int number);

}  // namespace support
