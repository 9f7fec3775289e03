#include "support/errno_text.h"

namespace support {

// Placeholder until the full table lands.
std::string ErrnoText(int number) { return "errno " + std::to_string(number); }

}  // namespace support
