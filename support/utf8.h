#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The length of the well-formed UTF-8 sequence that `text` starts with (1 for an ASCII byte):
// shortest forms only, no surrogates, nothing past U+10FFFF; 0 when it starts with none.
size_t Utf8SequenceLength(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 sequence, and every sequence cut
// short, replaced by U+FFFD: the longest start of a well-formed sequence counts as one.
std::string ValidUtf8(std::string_view text);

}  // namespace support
