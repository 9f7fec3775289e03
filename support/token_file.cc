#include "support/token_file.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "support/reader.h"

namespace support {

namespace {

constexpr size_t kTokenFileBytes = 64 * 1024;

// A control byte or a blank (a tab is one of the first): none may stand in a token, which is
// sent in a header field.
bool holdsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == ' ';
  });
}

}  // namespace

Expected<std::string> ReadTokenFile(const std::string& path) {
  const std::string prefix = "token file " + path + ": ";
  auto file = FileReader::Open(path);
  if (!file) return Fail(prefix + file.error().Message());
  std::string content(kTokenFileBytes + 1, '\0');
  size_t size = 0;
  while (size < content.size()) {
    auto n = file->Read(std::span(content).subspan(size));
    if (!n) return Fail(prefix + n.error().Message());
    if (*n == 0) break;
    size += *n;
  }
  if (size > kTokenFileBytes) return Fail(prefix + "larger than 64 KiB");
  std::string_view token(content.data(), size);
  constexpr std::string_view blanks = " \t\r\n\f\v";
  token.remove_prefix(std::min(token.size(), token.find_first_not_of(blanks)));
  token.remove_suffix(token.size() - (token.find_last_not_of(blanks) + 1));
  if (token.empty()) return Fail(prefix + "empty");
  // Sent as it is, a line break would end the Authorization field and begin a forged one.
  if (holdsControl(token)) return Fail(prefix + "holds a control character");
  return std::string(token);
}

}  // namespace support
