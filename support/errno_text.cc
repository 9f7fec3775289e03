#include "support/errno_text.h"

#include <string.h>

#include <cctype>
#include <cerrno>

namespace support {

std::string ErrnoText(int number) {
  // The C library's text begins with a capital; an acronym at the front keeps it.
  if (number == EDOTDOT) return "RFS specific error";
  // strerrordesc_np, unlike strerror, ignores the locale. It calls 0 "Success", which no failure
  // reports.
  const char* text = number == 0 ? nullptr : ::strerrordesc_np(number);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(number);
  std::string out = text;
  out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace support
