/*
 * Builds the header list and proxy address handed to libcurl, and words a failed option as an
 * error.
 */
#include "support/curl_handle.h"

namespace support {

Expected<CurlList> MakeCurlList(const std::vector<std::string>& lines) {
  CurlList list;
  for (const std::string& line : lines) {
    // A failed append returns null and leaves the old list intact, so `list` still frees it.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return Fail("out of memory");
    (void)list.release();  // now owned by `grown`
    list.reset(grown);
  }
  return list;
}

std::string CurlProxyAddress(const Url& proxy) {
  std::string port = proxy.Port();
  if (port.empty()) {
    port = proxy.scheme == "https" ? "443" : proxy.scheme.starts_with("socks") ? "1080" : "80";
  }
  std::string host = proxy.Hostname();
  // Brackets keep an IPv6 address's colons apart from the port's: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return proxy.scheme + "://" + host + ":" + port;
}

Expected<void> CurlOptions::Result() const {
  if (failed_ == CURLE_OK) return {};
  return Fail("curl option " + std::to_string(static_cast<int>(option_)) + ": " +
              curl_easy_strerror(failed_));
}

}  // namespace support
