#pragma once

#include <string>
#include <string_view>

namespace support {

// The text with its control bytes written as escapes ("\n", "\r", "\t", else "\xNN"), so that
// outside input shown in a log line cannot break the line or forge another.
std::string EscapeControlBytes(std::string_view text);

}  // namespace support
