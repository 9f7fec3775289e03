#pragma once

#include <string>
#include <string_view>

namespace support {

// The SHA-256 digest of `bytes` in lower-case hex (64 digits), through OpenSSL.
std::string Sha256Hex(std::string_view bytes);

}  // namespace support
