#pragma once

#include <string>
#include <string_view>

namespace support {

// The text with its control bytes written as escapes ("\n", "\r", "\t", else "\xNN"), so that
// outside input shown in a log line cannot break the line or forge another.
std::string EscapeControlBytes(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 sequence (overlong forms, surrogates
// and code points past U+10FFFF are not), and every sequence cut short, replaced by U+FFFD: the
// longest start of a well-formed sequence counts as one.
std::string ValidUtf8(std::string_view text);

}  // namespace support
