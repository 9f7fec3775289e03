#include "support/curl_handle.h"

#include <cstdlib>
#include <cstring>

#include "support/logger.h"

namespace support {

CurlList& CurlList::operator=(CurlList&& other) noexcept {
  if (this != &other) {
    Curl().slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

CurlList::~CurlList() { Curl().slist_free_all(list_); }

void CurlList::Append(const std::string& line) {
  curl_slist* grown = Curl().slist_append(list_, line.c_str());
  if (grown == nullptr) Fatal("out of memory");
  list_ = grown;
}

CurlHandle::CurlHandle(CURL* handle)
    : handle_(handle), errorBuffer_(new char[CURL_ERROR_SIZE]()) {}

Expected<CurlHandle> CurlHandle::Create() {
  if (auto loaded = LoadCurlLibrary(); !loaded) return std::unexpected(loaded.error());
  CURL* handle = Curl().easy_init();
  if (handle == nullptr) return Fail("curl_easy_init failed");
  CurlHandle owner(handle);
  owner.Reset();
  return owner;
}

void CurlHandle::Reset() {
  Curl().easy_reset(handle_.get());
  errorBuffer_[0] = '\0';
  // These two cannot fail once the handle exists; they are set again after every reset.
  Curl().easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, errorBuffer_.get());
  Curl().easy_setopt(handle_.get(), CURLOPT_NOSIGNAL, 1L);
  headers_ = CurlList();
  proxyHeaders_ = CurlList();
}

Expected<void> CurlHandle::SetList(CURLoption option, CurlList list) {
  if (auto set = Set(option, list.Get()); !set) return set;
  if (option == CURLOPT_PROXYHEADER) {
    proxyHeaders_ = std::move(list);
  } else {
    headers_ = std::move(list);
  }
  return {};
}

std::string CurlHandle::Describe(CURLcode rc) const {
  if (errorBuffer_[0] != '\0') return errorBuffer_.get();
  return Curl().easy_strerror(rc);
}

std::unexpected<Error> CurlHandle::optionFailure(CURLoption option, CURLcode rc) {
  return Fail("curl option " + std::to_string(static_cast<int>(option)) + ": " +
              Curl().easy_strerror(rc));
}

}  // namespace support
