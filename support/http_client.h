#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/reader.h"
#include "support/url.h"

namespace support {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One request as an operation asks for it. The client adds Host, User-Agent, Authorization,
// Accept-Encoding and the body framing; `headers` holds only what the operation sets itself.
struct HttpRequest {
  std::string method;                // "GET", "DELETE", "POST", "PUT"
  Url url;                           // parsed by the caller
  std::vector<HttpHeader> headers;   // e.g. Content-Type for the import
  Reader* body = nullptr;            // POST body, streamed in chunks; null for none
  // POST or PUT body held in memory, sent as it is with a Content-Length (never copied: the bytes
  // must outlive Do); when set, `body` is not read.
  std::optional<std::string_view> bodyBytes;
  std::vector<int> redirectCodes;    // answers followed as redirects, e.g. {302, 303}
  size_t keepBody = 0;               // at most this many bytes of the final answer's body are kept
  std::string bearerToken;           // sent as "Authorization: Bearer TOKEN" to the first URL's origin only; "" for none
  // A bound of this request's own, redirects included, when shorter than the client's
  // requestTimeout; its failure reads "request not finished after DURATION".
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  std::string reason;                // reason phrase of the status line ("" over HTTP/2)
  std::vector<HttpHeader> headers;
  std::string body;                  // decompressed; at most keepBody bytes, and no more storage
  bool bodyTruncated = false;        // the decompressed body held more than keepBody bytes
  Url url;                           // URL of the request that received this answer
};

// A failed exchange: the URL (password masked) of the request that failed, or for the redirect
// limit the Location value, and the cause. The operation forms its message from both.
struct HttpFailure {
  std::string url;
  std::string cause;
};

// The process's HTTP/1.1 client over libcurl: one connection pool, reused across requests;
// redirects, proxy choice and gzip decoding done by our rules; several requests may be under way at
// once (Start), sharing the connections. One caller at a time: the service
// calls it from its one thread, which also closes idle connections through CloseIdleConnections.
class HttpClient {
 public:
  struct Settings {
    std::chrono::milliseconds connectTimeout{30'000};   // TCP connect, name look-up included
    std::chrono::milliseconds tlsHandshakeTimeout{10'000};
    std::chrono::milliseconds keepAliveInterval{30'000};
    std::chrono::milliseconds idleConnectionTimeout{90'000};
    size_t maxIdleConnections = 100;
    std::chrono::milliseconds stallTimeout{60'000};     // nothing sent or received for this long
    std::chrono::milliseconds requestTimeout{600'000};  // from the start of Do to the last answer's end
    std::string caFile;  // trusted roots in one PEM file; "" for the system bundle
    std::string caDir;   // directories of hashed root certificates; "" for the system's
    bool onlyCaFile = false;  // trust caFile alone: no directory of roots, the system's neither
    // The proxy for a request URL (none when empty); a failure fails the request with its text.
    // An empty function means no proxy at all.
    std::function<Expected<std::optional<Url>>(const Url&)> proxyFor;
  };

  // The default settings: roots from SSL_CERT_FILE and SSL_CERT_DIR when `lookup` finds them
  // set, and the proxy chosen from the process environment.
  static Settings DefaultSettings(const std::function<const char*(const char*)>& lookup);

  explicit HttpClient(Settings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request, following redirects as it asks. The answer's body is read to its end,
  // so that its connection can be reused, unless more than a little of it lies beyond keepBody.
  // A GET whose kept-alive connection turns out dead is sent again on a new one; any other
  // method is never sent twice.
  std::expected<HttpResponse, HttpFailure> Do(const HttpRequest& request);

  // The same request sent without waiting for it: every request started and not yet waited for
  // moves on whenever the client waits for any of them (one multi handle, no thread). The
  // request's body pointers must outlive its Wait.
  using Id = uint64_t;
  Id Start(const HttpRequest& request);
  // The answer of a started request, once it has come; each is waited for once.
  std::expected<HttpResponse, HttpFailure> Wait(Id id);
  // Ends a started request unanswered; an unknown id is ignored.
  void Cancel(Id id);
  // The requests started and not yet waited for.
  size_t InFlight() const;

  // When the oldest kept-alive connection reaches its idle limit; nothing while none is kept.
  std::optional<std::chrono::steady_clock::time_point> IdleDeadline() const;
  // Closes the kept-alive connections that have been idle for the limit or longer.
  void CloseIdleConnections();

  // The process-wide client with the default settings.
  static std::shared_ptr<HttpClient> Default();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
