#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// The bytes in standard base64 (RFC 4648, section 4), padded with "=".
std::string Base64Encode(std::string_view bytes);

// Decodes standard, padded base64 strictly: every byte must be of the alphabet (no white space,
// no line breaks) and the length a multiple of four. The error reads
// "illegal base64 data at input byte N", N the offset of the first byte that cannot stand there.
Expected<std::string> Base64Decode(std::string_view text);

}  // namespace support
