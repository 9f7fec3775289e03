/*
 * Builds header lists and words the error for a failed option.
 */
#include "support/curl_handle.h"

namespace support {

Expected<CurlList> MakeCurlList(const std::vector<std::string>& lines) {
  CurlList list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list untouched and still owned by `list`, which frees it on
    // return.
    if (grown == nullptr) return Fail("out of memory");
    (void)list.release();  // now owned by `grown`
    list.reset(grown);
  }
  return list;
}

Expected<void> CurlOptions::Result() const {
  if (failed_ == CURLE_OK) return {};
  return Fail("curl option " + std::to_string(static_cast<int>(option_)) + ": " +
              curl_easy_strerror(failed_));
}

}  // namespace support
