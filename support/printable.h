#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// A character that a log line must not hold as it stands: a C1 control (U+0080 to U+009F, which
// terminals act on like the C0 ones: U+009B starts a control sequence) or the line or paragraph
// separator (U+2028, U+2029, where JavaScript and many viewers break a line).
struct UnicodeControl {
  char32_t codePoint = 0;
  size_t size = 0;  // the bytes of its UTF-8 form; 0 when the text starts with none
};

// The character of that kind whose UTF-8 form `text` starts with, if it does.
UnicodeControl UnicodeControlAt(std::string_view text);

// Appends the character as "\uXXXX", lower-case hexadecimal.
void AppendUnicodeEscape(std::string& out, char32_t codePoint);

// The text with its control bytes written as escapes ("\n", "\r", "\t", else "\xNN"), and its C1
// controls and separators as "\uXXXX", so that outside input shown in a log line cannot break the
// line or forge another.
std::string EscapeControlBytes(std::string_view text);

}  // namespace support
