#pragma once

#include <string>

#include "support/error.h"

namespace support {

// Reads a bearer token from a file, as it stands now (tokens rotate: read it for each use). White
// space around it is trimmed. Errors read "token file PATH: CAUSE": the open's or read's errno
// text, "larger than 64 KiB", "empty", or "holds a control character" for a token holding a
// control byte, a blank or a tab, which would break the header field it is sent in.
Expected<std::string> ReadTokenFile(const std::string& path);

}  // namespace support
