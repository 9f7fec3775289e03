/*
 * Reads a pod's namespace name from its service account directory and checks that the CA file
 * there opens, turning each failure into an error that starts with the file's path.
 */
#include "kubernetes/service_account.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "support/reader.h"

namespace kubernetes {

namespace {
constexpr size_t kNamespaceFileBytes = 4096;
}  // namespace

support::Expected<std::string> ReadServiceAccountNamespace(const std::string& serviceAccountDir) {
  const std::string path = serviceAccountDir + "/namespace";
  const std::string prefix = "service account file " + path + ": ";
  auto file = support::FileReader::Open(path);
  if (!file) return support::Fail(prefix + file.error().Message());
  // One byte more than the limit, so that a file of 4097 bytes or more fills the buffer and is
  // told apart from one of exactly 4096.
  std::string content(kNamespaceFileBytes + 1, '\0');
  size_t size = 0;
  while (size < content.size()) {
    auto n = file->Read(std::span(content).subspan(size));
    if (!n) return support::Fail(prefix + n.error().Message());
    if (*n == 0) break;
    size += *n;
  }
  if (size > kNamespaceFileBytes) return support::Fail(prefix + "larger than 4 KiB");
  std::string_view text(content.data(), size);
  constexpr std::string_view blanks = " \t\r\n\f\v";
  // For all blanks the search gives npos, which min cuts to the whole length; below, npos + 1 then
  // wraps to 0 and removes nothing.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(blanks)));
  text.remove_suffix(text.size() - (text.find_last_not_of(blanks) + 1));
  if (text.empty()) return support::Fail(prefix + "empty");
  return std::string(text);
}

support::Expected<void> CheckServiceAccountCa(const std::string& serviceAccountDir) {
  const std::string caFile = serviceAccountDir + "/ca.crt";
  // Only opening is tried; the content is not looked at.
  if (auto ca = support::FileReader::Open(caFile); !ca) {
    return support::Fail("service account file " + caFile + ": " + ca.error().Message());
  }
  return {};
}

}  // namespace kubernetes
