/*
 * Fills one process-wide table of libcurl and OpenSSL functions at run time. LoadCurlLibrary has
 * to succeed before Curl() is used, as the table's pointers start out null; a failed load is
 * remembered, not retried.
 */
#include "support/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace support {

namespace {

CurlLibrary library;
std::optional<Error> loadError;

// Resolves `name` in the library or the ones it depends on; false when it is missing.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

std::optional<Error> load() {
  // The handle is not closed after a successful load, since the table's pointers are valid only
  // while the library stays mapped.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error(std::string("cannot load libcurl: ") + ::dlerror());
  CurlLibrary& l = library;
  const char* missing = nullptr;
  // Once a name is missing the later lookups are skipped, so the error gives the first one.
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !resolve(handle, name, fn)) missing = name;
  };
  need("curl_global_init", l.global_init);
  need("curl_easy_init", l.easy_init);
  need("curl_easy_cleanup", l.easy_cleanup);
  need("curl_easy_reset", l.easy_reset);
  need("curl_easy_setopt", l.easy_setopt);
  need("curl_easy_perform", l.easy_perform);
  need("curl_easy_getinfo", l.easy_getinfo);
  need("curl_easy_strerror", l.easy_strerror);
  need("curl_slist_append", l.slist_append);
  need("curl_slist_free_all", l.slist_free_all);
  // These are found through libcurl's own dependencies, so a libcurl that does not bring them in
  // fails the load.
  need("SSL_CTX_set_msg_callback", l.ssl_ctx_set_msg_callback);
  need("SSL_CTX_set_info_callback", l.ssl_ctx_set_info_callback);
  need("SSL_is_init_finished", l.ssl_is_init_finished);
  if (missing != nullptr) return Error(std::string("cannot load libcurl: no symbol ") + missing);
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error("cannot initialise libcurl");
  return std::nullopt;
}

}  // namespace

Expected<const CurlLibrary*> LoadCurlLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { loadError = load(); });
  if (loadError) return std::unexpected(*loadError);
  return &library;
}

const CurlLibrary& Curl() { return library; }

}  // namespace support
