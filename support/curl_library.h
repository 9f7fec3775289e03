#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "support/error.h"

namespace support {

// The libcurl functions the HTTP client uses, and the OpenSSL ones it hooks into the TLS
// handshake. libcurl is loaded at the first request rather than at start-up: it and the thirty-odd
// libraries it pulls in take several milliseconds and megabytes before there is anything to send.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&::SSL_CTX_set_msg_callback) ssl_ctx_set_msg_callback;
  decltype(&::SSL_CTX_set_info_callback) ssl_ctx_set_info_callback;
  decltype(&::SSL_is_init_finished) ssl_is_init_finished;
};

// Loads and initialises libcurl once; later calls give the same outcome. The error says why the
// library could not be loaded.
Expected<const CurlLibrary*> LoadCurlLibrary();

// The loaded library; only valid once LoadCurlLibrary has succeeded.
const CurlLibrary& Curl();

}  // namespace support
