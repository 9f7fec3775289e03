#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "support/curl_library.h"
#include "support/error.h"

namespace support {

// A libcurl header list, freed when the object goes away.
class CurlList {
 public:
  CurlList() = default;
  CurlList(CurlList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlList& operator=(CurlList&& other) noexcept;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList();

  // Appends one line ("Name: value", or "Name:" to suppress a field libcurl would add).
  void Append(const std::string& line);
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Owns one libcurl easy handle, its error buffer and the header lists set on it. The handle keeps
// its cache of open connections until it is destroyed.
class CurlHandle {
 public:
  // A new easy handle, loading libcurl first if need be; fails when libcurl cannot be loaded or
  // cannot allocate a handle.
  static Expected<CurlHandle> Create();
  CurlHandle(CurlHandle&& other) noexcept = default;
  CurlHandle& operator=(CurlHandle&& other) noexcept = default;
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() = default;

  CURL* Get() const { return handle_.get(); }

  // Clears every option (connections stay cached) and the error buffer, and frees the lists.
  void Reset();

  // Sets one option; the error names the option's number and libcurl's reason.
  template <class T>
  Expected<void> Set(CURLoption option, T value) {
    CURLcode rc = Curl().easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK) return optionFailure(option, rc);
    return {};
  }
  // Sets a header list option and keeps the list alive as long as the option holds.
  Expected<void> SetList(CURLoption option, CurlList list);

  // libcurl's description of the last failure: the error buffer, else the code's text.
  std::string Describe(CURLcode rc) const;

 private:
  struct Deleter {
    void operator()(CURL* handle) const { Curl().easy_cleanup(handle); }
  };
  explicit CurlHandle(CURL* handle);
  static std::unexpected<Error> optionFailure(CURLoption option, CURLcode rc);

  std::unique_ptr<CURL, Deleter> handle_;
  std::unique_ptr<char[]> errorBuffer_;
  CurlList headers_;
  CurlList proxyHeaders_;
};

}  // namespace support
