#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/url.h"

namespace support {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A libcurl easy handle; its cache of open connections closes with it.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
// A libcurl multi handle; its easy handles must be removed from it before it goes.
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
// A libcurl list of header lines.
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// The lines as a libcurl list; fails when libcurl cannot allocate it.
Expected<CurlList> MakeCurlList(const std::vector<std::string>& lines);

// A proxy as libcurl takes it: scheme, host and an explicit port (libcurl's default differs).
std::string CurlProxyAddress(const Url& proxy);

// Sets the options of one handle, one call per option. After the first failure the later calls
// do nothing, and Result() names that option and libcurl's reason.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : handle_(handle) {}

  template <class T>
  void Set(CURLoption option, T value) {
    if (failed_ != CURLE_OK) return;
    failed_ = curl_easy_setopt(handle_, option, value);
    option_ = option;
  }
  Expected<void> Result() const;

 private:
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
  CURLoption option_{};
};

}  // namespace support
