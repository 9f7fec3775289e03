#include "support/http_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <span>
#include <utility>

#include "support/ascii.h"
#include "support/curl_handle.h"
#include "support/gzip_decoder.h"
#include "support/proxy_environment.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "dashsync/1.0";
constexpr int kMaxRequests = 10;
constexpr char kPlainHttpAnswer[] = "http: server gave HTTP response to HTTPS client";
constexpr char kNotResent[] =
    "connection closed by the server before the answer; the request is not sent again";
// Past keepBody, this much more of an answer (as received) is read and dropped, so that a
// slightly long answer still leaves its connection reusable; a longer one ends the transfer.
constexpr size_t kDrainBytes = 1 << 20;

const HttpHeader* FindHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (EqualFoldAscii(header.name, name)) return &header;
  }
  return nullptr;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 60'000 == 0) return std::to_string(duration.count() / 60'000) + " min";
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The URL libcurl is given: never any user information, the path exactly as it goes out.
std::string CurlUrl(const Url& url) { return url.scheme + "://" + url.HostForHeader() + url.RequestUri(); }

// The previous URL as a Referer: without user information and fragment-free as written.
std::string RefererFor(const Url& previous) {
  Url stripped = previous;
  stripped.hasUser = false;
  stripped.username.clear();
  stripped.hasPassword = false;
  stripped.password.clear();
  return stripped.String();
}

// Scheme, host and port (the scheme's default when none is written) agree.
bool SameOrigin(const Url& a, const Url& b) {
  auto port = [](const Url& url) {
    std::string written = url.Port();
    if (!written.empty()) return written;
    return std::string(url.scheme == "https" ? "443" : "80");
  };
  return a.scheme == b.scheme && EqualFoldAscii(a.Hostname(), b.Hostname()) && port(a) == port(b);
}

// Appends what fits of `data` under `limit`; false when not all of it fitted. The storage grows
// by doubling but never past the limit, so that holding the limit costs the limit.
bool KeepUpTo(std::string& kept, std::string_view data, size_t limit) {
  size_t taken = std::min(limit - kept.size(), data.size());
  if (kept.size() + taken > kept.capacity()) {
    std::string grown;
    grown.reserve(std::min(limit, std::max(kept.size() + taken, 2 * kept.capacity())));
    grown.append(kept);
    kept.swap(grown);
  }
  kept.append(data.substr(0, taken));
  return taken == data.size();
}

}  // namespace

// One libcurl transfer: the request it sends, and what it reads and observes of the answer.
struct Transfer {
  // Request.
  Url url;
  std::string method;
  const std::vector<HttpHeader>* fields = nullptr;  // the operation's own
  std::optional<std::string> referer;
  std::string authorization;  // the Authorization field's value; "" for none
  std::optional<Url> proxy;
  Reader* body = nullptr;
  std::optional<char> peeked;  // the byte read before the request, sent first
  std::optional<std::string_view> bodyBytes;  // a body held in memory, sent with a Content-Length
  std::optional<Error> readError;
  bool sendOnce = false;  // a delete or an import: never sent a second time
  int prereqCalls = 0;
  bool resendRefused = false;

  // Bounds.
  Clock::time_point deadline;  // of the whole request, redirects included
  std::chrono::milliseconds timeout{0};  // what the deadline stands for, for the failure's text
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  std::optional<Clock::time_point> socketOpened;
  std::optional<Clock::time_point> handshakeStarted;
  bool handshakeDone = false;
  bool plainHttpAnswer = false;
  std::optional<std::string> abortCause;
  // An exception caught in a callback; a literal, since keeping it must not throw.
  const char* callbackFailure = nullptr;
  const HttpClient::Settings* settings = nullptr;
  std::vector<const SSL_CTX*> tlsContexts;  // of the connections this transfer opened

  // Answer.
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  bool bodyStarted = false;
  std::unique_ptr<GzipDecoder> decoder;
  std::string kept;
  size_t keepBody = 0;
  bool truncated = false;
  size_t dropped = 0;     // bytes received and not kept, once truncated or undecodable
  bool stopped = false;   // the transfer was ended before the answer's end
  std::optional<Error> decodeError;
};

namespace {

// Runs a callback's body; an exception never crosses libcurl's C frames: it is kept as the
// transfer's failure, and `abort` tells libcurl to end the transfer.
template <class R, class Body>
R Guarded(Transfer* transfer, R abort, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (transfer != nullptr) transfer->callbackFailure = "out of memory";
  } catch (...) {
    if (transfer != nullptr) transfer->callbackFailure = "unexpected failure in the HTTP client";
  }
  return abort;
}

// The transfer that opened each TLS connection (libcurl gives each connection a context of its
// own), while that transfer lasts: the TLS callbacks carry no pointer of ours, and a connection
// outlives the transfer that opened it.
thread_local std::map<const SSL_CTX*, Transfer*> tlsOwners;

Transfer* TlsOwner(const SSL* ssl) {
  auto it = tlsOwners.find(SSL_get_SSL_CTX(ssl));
  return it == tlsOwners.end() ? nullptr : it->second;
}

void ForgetTlsContexts(Transfer& transfer) {
  for (const SSL_CTX* ctx : transfer.tlsContexts) {
    if (auto it = tlsOwners.find(ctx); it != tlsOwners.end() && it->second == &transfer) tlsOwners.erase(it);
  }
  transfer.tlsContexts.clear();
}

void OnTlsMessage(int writing, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  // A TLS record header never starts with "HTTP/": that is a plain HTTP answer.
  if (!writing && contentType == SSL3_RT_HEADER && len >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
    if (Transfer* transfer = TlsOwner(ssl); transfer != nullptr) transfer->plainHttpAnswer = true;
  }
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  Transfer* transfer = TlsOwner(ssl);
  if (transfer == nullptr) return;
  // Post-handshake messages (session tickets, key updates) start no handshake of their own.
  if ((where & SSL_CB_HANDSHAKE_START) && !SSL_is_init_finished(ssl)) {
    transfer->handshakeStarted = Clock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) transfer->handshakeDone = true;
}

CURLcode OnSslContext(CURL*, void* context, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto* transfer = static_cast<Transfer*>(data);
  return Guarded(transfer, CURLE_ABORTED_BY_CALLBACK, [&] {
    tlsOwners[ctx] = transfer;
    transfer->tlsContexts.push_back(ctx);
    SSL_CTX_set_msg_callback(ctx, OnTlsMessage);
    SSL_CTX_set_info_callback(ctx, OnTlsInfo);
    return CURLE_OK;
  });
}

int OnSocketOption(void* data, curl_socket_t, curlsocktype) {
  auto* transfer = static_cast<Transfer*>(data);
  if (!transfer->socketOpened) transfer->socketOpened = Clock::now();
  return CURL_SOCKOPT_OK;
}

size_t OnReadBody(char* buf, size_t size, size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  return Guarded(transfer, size_t{CURL_READFUNC_ABORT}, [&]() -> size_t {
    std::span<char> room(buf, size * count);
    size_t placed = 0;
    if (transfer->peeked && !room.empty()) {
      room[0] = *transfer->peeked;
      transfer->peeked.reset();
      placed = 1;
      room = room.subspan(1);
      if (room.empty()) return placed;
    }
    Expected<size_t> got = transfer->body->Read(room);
    if (!got) {
      transfer->readError = got.error();
      return CURL_READFUNC_ABORT;
    }
    return placed + *got;
  });
}

void TakeHeaderLine(Transfer& transfer, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after any interim answer) starts the answer afresh.
    transfer.headers.clear();
    transfer.status = 0;
    transfer.reason.clear();
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = line.substr(space + 1);
    size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
      transfer.status = transfer.status * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits < rest.size()) transfer.reason = std::string(Trim(rest.substr(digits)));
  } else if (line.empty()) {
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    std::string& value = transfer.headers.back().value;
    value += " ";
    value += Trim(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  return Guarded(transfer, size_t{0}, [&] {
    TakeHeaderLine(*transfer, {data, length});
    return length;
  });
}

// Keeps body bytes up to keepBody, undoing gzip on the way; past that the answer is dropped
// unread, and after kDrainBytes more the transfer ends.
size_t TakeBody(Transfer& transfer, std::string_view data) {
  if (!transfer.bodyStarted) {
    transfer.bodyStarted = true;
    const HttpHeader* encoding = FindHeader(transfer.headers, "Content-Encoding");
    if (encoding != nullptr && encoding->value == "gzip" && transfer.keepBody > 0) {
      transfer.decoder = std::make_unique<GzipDecoder>();
    }
  }
  if (transfer.truncated || transfer.decodeError) {
    transfer.dropped += data.size();
    if (transfer.dropped <= kDrainBytes) return data.size();
    transfer.stopped = true;
    return 0;
  }
  if (!transfer.decoder) {
    transfer.truncated = !KeepUpTo(transfer.kept, data, transfer.keepBody);
    return data.size();
  }
  Expected<void> fed = transfer.decoder->Feed(data, [&transfer](std::string_view piece) {
    transfer.truncated = !KeepUpTo(transfer.kept, piece, transfer.keepBody);
    return !transfer.truncated;
  });
  if (!fed) transfer.decodeError = fed.error();
  return data.size();
}

size_t OnBodyData(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  return Guarded(transfer, size_t{0}, [&] { return TakeBody(*transfer, {data, size * count}); });
}

}  // namespace

// One request from Start to its last answer: redirects are followed here, one transfer each.
struct Exchange {
  HttpRequest request;  // as given; its body pointers are the caller's
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};  // what the deadline stands for
  Url url;
  std::string method;
  std::vector<HttpHeader> headers;
  std::optional<std::string> referer;
  bool peeked = false;
  std::optional<char> firstByte;
  int requests = 0;
  std::unique_ptr<Transfer> transfer;  // the one under way
  CurlEasy easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::pair<CurlList, CurlList> headerLists;  // the header options of the transfer under way
  bool attached = false;                      // in the multi handle
  std::optional<std::expected<HttpResponse, HttpFailure>> result;
};

struct HttpClient::Impl {
  explicit Impl(Settings given) : settings(std::move(given)) {}
  ~Impl();

  Expected<void> configure(Exchange& exchange);
  // Sends the exchange's next request, or sets its result when it cannot.
  void begin(Exchange& exchange);
  // The exchange's transfer ended with `rc`: its result, or the next request of a redirect.
  void finish(Exchange& exchange, CURLcode rc);
  std::expected<HttpResponse, HttpFailure> answerOf(Exchange& exchange, CURLcode rc);
  // Moves every transfer on; waits (at most a second, so that each transfer's limits are checked)
  // when none has ended.
  void drive();
  void noteUse(CURL* easy);
  void detach(Exchange& exchange);
  Expected<CURLM*> multiHandle();

  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address);
  static int closeSocket(void* data, curl_socket_t fd);
  static int onProgress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  static int onPrereq(void* data, char*, char*, int, int);

  struct OpenSocket {
    Clock::time_point lastUse;
    bool shutDown = false;
  };

  const Settings settings;
  // Declared before the handles: the multi handle closes its connections through closeSocket
  // when it goes.
  std::map<curl_socket_t, OpenSocket> sockets;
  std::map<HttpClient::Id, std::unique_ptr<Exchange>> exchanges;
  HttpClient::Id nextId = 1;
  std::vector<CurlEasy> idleHandles;
  // Holds the connections; null until the first request, and after all connections were closed.
  CurlMulti multi;
};

HttpClient::Impl::~Impl() {
  for (auto& [id, exchange] : exchanges) detach(*exchange);
  exchanges.clear();
  multi.reset();
}

Expected<CURLM*> HttpClient::Impl::multiHandle() {
  if (!multi) {
    multi.reset(curl_multi_init());
    if (!multi) return Fail("curl_multi_init failed");
    if (curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(settings.maxIdleConnections)) !=
        CURLM_OK) {
      multi.reset();
      return Fail("curl_multi_setopt failed");
    }
  }
  return multi.get();
}

void HttpClient::Impl::detach(Exchange& exchange) {
  if (exchange.attached) curl_multi_remove_handle(multi.get(), exchange.easy.get());
  exchange.attached = false;
  if (exchange.transfer) ForgetTlsContexts(*exchange.transfer);
}

curl_socket_t HttpClient::Impl::openSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* impl = static_cast<Impl*>(data);
  return Guarded(nullptr, CURL_SOCKET_BAD, [&] {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      impl->sockets[fd] = OpenSocket{Clock::now(), false};
    } catch (...) {
      ::close(fd);
      throw;
    }
    return fd;
  });
}

int HttpClient::Impl::closeSocket(void* data, curl_socket_t fd) {
  static_cast<Impl*>(data)->sockets.erase(fd);
  return ::close(fd);
}

int HttpClient::Impl::onProgress(void* data, curl_off_t, curl_off_t down, curl_off_t,
                                 curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(data);
  const Settings& settings = *transfer->settings;
  return Guarded(transfer, 1, [&] {
    Clock::time_point now = Clock::now();
    if (now >= transfer->deadline) {
      transfer->abortCause = "request not finished after " + DurationText(transfer->timeout);
      return 1;
    }
    if (down != transfer->lastDown || up != transfer->lastUp) {
      transfer->lastDown = down;
      transfer->lastUp = up;
      transfer->lastProgress = now;
    } else if (now - transfer->lastProgress >= settings.stallTimeout) {
      transfer->abortCause = "no data received or sent for " + DurationText(settings.stallTimeout);
      return 1;
    }
    if (transfer->handshakeStarted && !transfer->handshakeDone &&
        now - *transfer->handshakeStarted >= settings.tlsHandshakeTimeout) {
      transfer->abortCause = "TLS handshake timeout";
      return 1;
    }
    // Over TLS libcurl's connect limit covers connect and handshake together; this bounds the
    // part before the handshake (plain HTTP is bounded by libcurl alone).
    if (transfer->url.scheme == "https" && transfer->socketOpened && !transfer->handshakeStarted &&
        now - *transfer->socketOpened >= settings.connectTimeout) {
      transfer->abortCause = "Connection timed out after " +
                             std::to_string(settings.connectTimeout.count()) + " milliseconds";
      return 1;
    }
    return 0;
  });
}

int HttpClient::Impl::onPrereq(void* data, char*, char*, int, int) {
  // libcurl sends a request again by itself when a reused connection turns out dead; that must
  // never happen to a request that changes something on the server.
  auto* transfer = static_cast<Transfer*>(data);
  if (++transfer->prereqCalls > 1 && transfer->sendOnce) {
    transfer->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

void HttpClient::Impl::noteUse(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK) {
    if (auto it = sockets.find(fd); it != sockets.end()) it->second.lastUse = Clock::now();
  }
}

Expected<void> HttpClient::Impl::configure(Exchange& exchange) {
  Transfer& transfer = *exchange.transfer;
  const Url& url = transfer.url;
  const std::string& method = transfer.method;
  bool tls = url.scheme == "https";
  bool chunked = method == "POST" && transfer.peeked.has_value();
  std::string target = CurlUrl(url);
  long connectLimit = static_cast<long>(settings.connectTimeout.count());
  if (tls) connectLimit += static_cast<long>(settings.tlsHandshakeTimeout.count());
  long maxAge = static_cast<long>((settings.idleConnectionTimeout.count() + 999) / 1000);
  long keepAlive = std::max(1L, static_cast<long>(settings.keepAliveInterval.count() / 1000));
  std::string proxyAddress = transfer.proxy ? CurlProxyAddress(*transfer.proxy) : "";

  std::vector<std::string> lines = {"Host: " + url.HostForHeader(),
                                    std::string("User-Agent: ") + kUserAgent};
  if (!transfer.authorization.empty()) lines.push_back("Authorization: " + transfer.authorization);
  for (const HttpHeader& header : *transfer.fields) lines.push_back(header.name + ": " + header.value);
  if (transfer.referer) lines.push_back("Referer: " + *transfer.referer);
  lines.push_back("Accept-Encoding: gzip");
  // Fields libcurl would add on its own.
  lines.push_back("Accept:");
  lines.push_back("Expect:");
  lines.push_back("Proxy-Connection:");
  if (chunked) lines.push_back("Transfer-Encoding: chunked");
  Expected<CurlList> fields = MakeCurlList(lines);
  if (!fields) return std::unexpected(fields.error());
  // Only a CONNECT gets fields of its own; a request sent to a proxy as it is carries the fields
  // above, each once.
  Expected<CurlList> connectFields = MakeCurlList(
      transfer.proxy && tls
          ? std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Proxy-Connection:"}
          : std::vector<std::string>{});
  if (!connectFields) return std::unexpected(connectFields.error());

  CURL* curl = exchange.easy.get();
  curl_easy_reset(curl);
  exchange.errorBuffer[0] = '\0';
  CurlOptions set(curl);
  set.Set(CURLOPT_ERRORBUFFER, exchange.errorBuffer);
  set.Set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
  set.Set(CURLOPT_NOSIGNAL, 1L);
  set.Set(CURLOPT_URL, target.c_str());
  set.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  set.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set.Set(CURLOPT_PATH_AS_IS, 1L);
  set.Set(CURLOPT_FOLLOWLOCATION, 0L);
  set.Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set.Set(CURLOPT_HTTPHEADER, fields->get());
  set.Set(CURLOPT_PROXYHEADER, connectFields->get());
  set.Set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set.Set(CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  set.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  set.Set(CURLOPT_TCP_KEEPIDLE, keepAlive);
  set.Set(CURLOPT_TCP_KEEPINTVL, keepAlive);
  set.Set(CURLOPT_MAXCONNECTS, static_cast<long>(settings.maxIdleConnections));
  set.Set(CURLOPT_MAXAGE_CONN, maxAge);
  set.Set(CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  set.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set.Set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
  set.Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  set.Set(CURLOPT_SOCKOPTFUNCTION, &OnSocketOption);
  set.Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&transfer));
  set.Set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set.Set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set.Set(CURLOPT_WRITEFUNCTION, &OnBodyData);
  set.Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set.Set(CURLOPT_NOPROGRESS, 0L);
  set.Set(CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  set.Set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set.Set(CURLOPT_PREREQFUNCTION, &Impl::onPrereq);
  set.Set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  set.Set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  set.Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  if (!settings.caFile.empty()) {
    set.Set(CURLOPT_CAINFO, settings.caFile.c_str());
    set.Set(CURLOPT_PROXY_CAINFO, settings.caFile.c_str());
  }
  if (settings.onlyCaFile) {
    set.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set.Set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  } else if (!settings.caDir.empty()) {
    set.Set(CURLOPT_CAPATH, settings.caDir.c_str());
    set.Set(CURLOPT_PROXY_CAPATH, settings.caDir.c_str());
  }
  // A request's own bound is short: libcurl keeps it to the millisecond, which the progress
  // callback (called about once a second while nothing moves) would not.
  if (transfer.timeout < settings.requestTimeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - Clock::now());
    set.Set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
  }
  // Always explicit, so that libcurl never reads the proxy variables itself.
  set.Set(CURLOPT_PROXY, proxyAddress.c_str());
  set.Set(CURLOPT_NOPROXY, "");
  if (transfer.proxy && transfer.proxy->hasUser) {
    set.Set(CURLOPT_PROXYUSERNAME, transfer.proxy->username.c_str());
    set.Set(CURLOPT_PROXYPASSWORD, transfer.proxy->password.c_str());
    set.Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  if (method == "GET") {
    set.Set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set.Set(CURLOPT_POST, 1L);
    if (chunked) {
      set.Set(CURLOPT_POSTFIELDSIZE, -1L);
      set.Set(CURLOPT_READFUNCTION, &OnReadBody);
      set.Set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    } else if (transfer.bodyBytes && !transfer.bodyBytes->empty()) {
      // libcurl sends the bytes where they are, framed by a Content-Length.
      set.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodyBytes->size()));
      set.Set(CURLOPT_POSTFIELDS, transfer.bodyBytes->data());
    } else {
      set.Set(CURLOPT_POSTFIELDS, "");
      set.Set(CURLOPT_POSTFIELDSIZE, 0L);
    }
  } else if (transfer.bodyBytes) {
    set.Set(CURLOPT_POST, 1L);
    set.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodyBytes->size()));
    set.Set(CURLOPT_POSTFIELDS, transfer.bodyBytes->empty() ? "" : transfer.bodyBytes->data());
    set.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set.Set(CURLOPT_HTTPGET, 1L);
    set.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (Expected<void> done = set.Result(); !done) return done;
  // libcurl reads the lists during the transfer: they live as long as the options hold.
  exchange.headerLists = {std::move(*fields), std::move(*connectFields)};
  return {};
}

std::expected<HttpResponse, HttpFailure> HttpClient::Impl::answerOf(Exchange& exchange, CURLcode rc) {
  Transfer& transfer = *exchange.transfer;
  auto failure = [&](std::string cause) {
    return std::unexpected(HttpFailure{transfer.url.Redacted(), std::move(cause)});
  };
  if (transfer.callbackFailure != nullptr) return failure(transfer.callbackFailure);
  bool cutShort = rc == CURLE_WRITE_ERROR && transfer.stopped && transfer.truncated;
  if (rc != CURLE_OK && !cutShort) {
    if (transfer.abortCause) return failure(*transfer.abortCause);
    // libcurl's own clock may end it a millisecond or two before ours.
    if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(20) >= transfer.deadline) {
      return failure("request not finished after " + DurationText(transfer.timeout));
    }
    if (transfer.resendRefused || (transfer.sendOnce && rc == CURLE_SEND_FAIL_REWIND)) {
      return failure(kNotResent);
    }
    if (transfer.readError) return failure(transfer.readError->Message());
    if (transfer.decodeError) return failure(transfer.decodeError->Message());
    if (transfer.plainHttpAnswer) return failure(kPlainHttpAnswer);
    return failure(exchange.errorBuffer[0] != '\0' ? exchange.errorBuffer : curl_easy_strerror(rc));
  }
  if (!transfer.decodeError && transfer.decoder) {
    if (Expected<void> finished = transfer.decoder->Finish(); !finished) {
      transfer.decodeError = finished.error();
    }
  }
  if (transfer.decodeError) return failure(transfer.decodeError->Message());

  HttpResponse response;
  response.status = transfer.status;
  response.reason = std::move(transfer.reason);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.kept);
  response.bodyTruncated = transfer.truncated;
  response.url = transfer.url;
  return response;
}

void HttpClient::Impl::begin(Exchange& exchange) {
  const HttpRequest& request = exchange.request;
  const Url& url = exchange.url;
  auto fail = [&](std::string cause) { exchange.result = std::unexpected(HttpFailure{url.Redacted(), std::move(cause)}); };
  ++exchange.requests;
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (url.host.empty()) return fail("http: no Host in request URL");

  exchange.transfer = std::make_unique<Transfer>();
  Transfer& transfer = *exchange.transfer;
  transfer.settings = &settings;
  if (settings.proxyFor) {
    Expected<std::optional<Url>> chosen = settings.proxyFor(url);
    if (!chosen) return fail(chosen.error().Message());
    transfer.proxy = *chosen;
  }
  // The token goes to the first URL's origin only; it wins over user information.
  if (!request.bearerToken.empty() && SameOrigin(url, request.url)) {
    transfer.authorization = "Bearer " + request.bearerToken;
  } else if (url.hasUser) {
    transfer.authorization = "Basic " + BasicCredentials(url.username, url.password);
  }
  transfer.url = url;
  transfer.method = exchange.method;
  transfer.fields = &exchange.headers;
  transfer.referer = exchange.referer;
  transfer.deadline = exchange.deadline;
  transfer.timeout = exchange.timeout;
  transfer.keepBody = request.keepBody;
  if ((exchange.method == "POST" || exchange.method == "PUT") && request.bodyBytes) {
    transfer.bodyBytes = request.bodyBytes;
  } else if (exchange.method == "POST" && request.body != nullptr) {
    if (!exchange.peeked) {
      exchange.peeked = true;
      char byte;
      Expected<size_t> got = request.body->Read({&byte, 1});
      if (!got) return fail(got.error().Message());
      if (*got == 1) exchange.firstByte = byte;
    }
    transfer.body = request.body;
    transfer.peeked = exchange.firstByte;
  }
  transfer.sendOnce = transfer.method != "GET";

  if (!exchange.easy) {
    if (!idleHandles.empty()) {
      exchange.easy = std::move(idleHandles.back());
      idleHandles.pop_back();
    } else {
      exchange.easy.reset(curl_easy_init());
      if (!exchange.easy) return fail("curl_easy_init failed");
    }
  }
  if (Expected<void> configured = configure(exchange); !configured) return fail(configured.error().Message());
  Expected<CURLM*> multiHandle = this->multiHandle();
  if (!multiHandle) return fail(multiHandle.error().Message());
  transfer.lastProgress = Clock::now();
  if (curl_multi_add_handle(*multiHandle, exchange.easy.get()) != CURLM_OK) return fail("curl_multi_add_handle failed");
  exchange.attached = true;
}

void HttpClient::Impl::finish(Exchange& exchange, CURLcode rc) {
  noteUse(exchange.easy.get());
  detach(exchange);
  auto answer = answerOf(exchange, rc);
  const HttpRequest& request = exchange.request;
  if (!answer || std::find(request.redirectCodes.begin(), request.redirectCodes.end(), answer->status) ==
                     request.redirectCodes.end()) {
    exchange.result = std::move(answer);
    return;
  }
  const Url& url = exchange.url;
  auto fail = [&](std::string cause) { exchange.result = std::unexpected(HttpFailure{url.Redacted(), std::move(cause)}); };
  const HttpHeader* location = FindHeader(answer->headers, "Location");
  if (location == nullptr || location->value.empty()) {
    return fail(std::to_string(answer->status) + " response missing Location header");
  }
  Expected<Url> next = ResolveLocation(url, location->value);
  if (!next) return fail(next.error().Message());
  if (exchange.requests == kMaxRequests) {
    exchange.result = std::unexpected(HttpFailure{RedactUrlText(location->value), "stopped after 10 redirects"});
    return;
  }
  // A followed redirect is a GET with no body (the import's 302 and 303).
  if (exchange.method != "GET") {
    exchange.method = "GET";
    std::erase_if(exchange.headers, [](const HttpHeader& h) { return EqualFoldAscii(h.name, "Content-Type"); });
    exchange.firstByte.reset();
  }
  if (url.scheme == "https" && next->scheme == "http") {
    exchange.referer.reset();
  } else {
    exchange.referer = RefererFor(url);
  }
  exchange.url = std::move(*next);
  begin(exchange);
}

void HttpClient::Impl::drive() {
  CURLM* handle = multi.get();
  if (handle == nullptr) return;
  int running = 0;
  curl_multi_perform(handle, &running);
  bool ended = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* exchange = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
    CURLcode rc = message->data.result;
    finish(*static_cast<Exchange*>(exchange), rc);
    ended = true;
  }
  if (ended || running == 0) return;
  long wait = 1000;
  if (long due = -1; curl_multi_timeout(handle, &due) == CURLM_OK && due >= 0) wait = std::min(wait, due);
  curl_multi_poll(handle, nullptr, 0, static_cast<int>(wait), nullptr);
}

HttpClient::Settings HttpClient::DefaultSettings(
    const std::function<const char*(const char*)>& lookup) {
  Settings settings;
  if (const char* file = lookup("SSL_CERT_FILE"); file != nullptr) settings.caFile = file;
  if (const char* dir = lookup("SSL_CERT_DIR"); dir != nullptr) settings.caDir = dir;
  settings.proxyFor = [](const Url& url) { return ProxyEnvironment::Process().ProxyFor(url); };
  return settings;
}

HttpClient::HttpClient(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

HttpClient::~HttpClient() = default;

std::optional<std::chrono::steady_clock::time_point> HttpClient::IdleDeadline() const {
  std::optional<Clock::time_point> deadline;
  for (const auto& [fd, socket] : impl_->sockets) {
    if (socket.shutDown) continue;
    Clock::time_point expiry = socket.lastUse + impl_->settings.idleConnectionTimeout;
    if (!deadline || expiry < *deadline) deadline = expiry;
  }
  return deadline;
}

void HttpClient::CloseIdleConnections() {
  Clock::time_point now = Clock::now();
  auto expired = [&](const Impl::OpenSocket& socket) {
    return socket.shutDown || socket.lastUse + impl_->settings.idleConnectionTimeout <= now;
  };
  if (impl_->sockets.empty()) return;
  if (std::all_of(impl_->sockets.begin(), impl_->sockets.end(),
                  [&](const auto& entry) { return expired(entry.second); })) {
    if (impl_->exchanges.empty()) {
      impl_->multi.reset();  // closes every cached connection
      impl_->sockets.clear();
      return;
    }
  }
  // libcurl cannot close one cached connection alone: shut it down, so that the peer sees it
  // close now, and libcurl drops it as dead when the handle is next used.
  for (auto& [fd, socket] : impl_->sockets) {
    if (!socket.shutDown && expired(socket)) {
      ::shutdown(fd, SHUT_RDWR);
      socket.shutDown = true;
    }
  }
}

std::shared_ptr<HttpClient> HttpClient::Default() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(
      DefaultSettings([](const char* name) { return std::getenv(name); }));
  return client;
}

HttpClient::Id HttpClient::Start(const HttpRequest& request) {
  auto exchange = std::make_unique<Exchange>();
  exchange->request = request;
  exchange->timeout = std::min(impl_->settings.requestTimeout, request.timeout.value_or(impl_->settings.requestTimeout));
  exchange->deadline = Clock::now() + exchange->timeout;
  exchange->url = request.url;
  exchange->method = request.method;
  exchange->headers = request.headers;
  Exchange& started = *exchange;
  const Id id = impl_->nextId++;
  impl_->exchanges.emplace(id, std::move(exchange));
  impl_->begin(started);
  // On its way at once, so that it moves while the caller works.
  if (started.attached) {
    int running = 0;
    curl_multi_perform(impl_->multi.get(), &running);
  }
  return id;
}

std::expected<HttpResponse, HttpFailure> HttpClient::Wait(Id id) {
  auto it = impl_->exchanges.find(id);
  if (it == impl_->exchanges.end()) return std::unexpected(HttpFailure{"", "no such request"});
  Exchange& exchange = *it->second;
  while (!exchange.result) impl_->drive();
  auto result = std::move(*exchange.result);
  impl_->detach(exchange);
  if (exchange.easy) impl_->idleHandles.push_back(std::move(exchange.easy));
  impl_->exchanges.erase(it);
  return result;
}

void HttpClient::Cancel(Id id) {
  auto it = impl_->exchanges.find(id);
  if (it == impl_->exchanges.end()) return;
  impl_->detach(*it->second);
  impl_->exchanges.erase(it);
}

size_t HttpClient::InFlight() const { return impl_->exchanges.size(); }

std::expected<HttpResponse, HttpFailure> HttpClient::Do(const HttpRequest& request) { return Wait(Start(request)); }

}  // namespace support
