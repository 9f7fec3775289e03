#include "support/http_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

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

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const HttpHeader* FindHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (EqualFold(header.name, name)) return &header;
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
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}


// The URL libcurl is given: never any user information, the path exactly as it goes out.
std::string CurlUrl(const Url& url) { return url.scheme + "://" + url.HostForHeader() + url.RequestUri(); }

// The proxy as libcurl takes it: scheme, host and an explicit port (libcurl's default differs).
std::string CurlProxy(const Url& proxy) {
  std::string port = proxy.Port();
  if (port.empty()) {
    port = proxy.scheme == "https" ? "443" : proxy.scheme.starts_with("socks") ? "1080" : "80";
  }
  std::string host = proxy.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return proxy.scheme + "://" + host + ":" + port;
}

// The previous URL as a Referer: without user information and fragment-free as written.
std::string RefererFor(const Url& previous) {
  Url stripped = previous;
  stripped.hasUser = false;
  stripped.username.clear();
  stripped.hasPassword = false;
  stripped.password.clear();
  return stripped.String();
}

}  // namespace

// What one libcurl transfer (one request and its answer) reads, writes and observes.
struct Transfer {
  // Request body.
  Reader* body = nullptr;
  std::optional<char> peeked;  // the byte read before the request, sent first
  std::optional<Error> readError;
  bool sendOnce = false;  // a delete or an import: never sent a second time
  bool tls = false;
  int prereqCalls = 0;
  bool resendRefused = false;

  // Bounds.
  std::chrono::milliseconds stallTimeout{};
  std::chrono::milliseconds connectTimeout{};
  std::chrono::milliseconds handshakeTimeout{};
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  std::optional<Clock::time_point> socketOpened;
  std::optional<Clock::time_point> handshakeStarted;
  bool handshakeDone = false;
  bool plainHttpAnswer = false;
  std::optional<std::string> abortCause;

  // Answer.
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  bool bodyStarted = false;
  std::unique_ptr<GzipDecoder> decoder;
  std::string kept;
  size_t keepBody = 0;
  std::optional<Error> decodeError;
};

namespace {

// The transfer under way on this thread, for the TLS callbacks, which carry no pointer of ours
// once the connection outlives the transfer that opened it.
thread_local Transfer* currentTransfer = nullptr;

void OnTlsMessage(int writing, int, int contentType, const void* buf, size_t len, SSL*, void*) {
  // A TLS record header never starts with "HTTP/": that is a plain HTTP answer.
  if (currentTransfer != nullptr && !writing && contentType == SSL3_RT_HEADER && len >= 5 &&
      std::memcmp(buf, "HTTP/", 5) == 0) {
    currentTransfer->plainHttpAnswer = true;
  }
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  if (currentTransfer == nullptr) return;
  // Post-handshake messages (session tickets, key updates) start no handshake of their own.
  if ((where & SSL_CB_HANDSHAKE_START) && !Curl().ssl_is_init_finished(ssl)) {
    currentTransfer->handshakeStarted = Clock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) currentTransfer->handshakeDone = true;
}

CURLcode OnSslContext(CURL*, void* context, void*) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  Curl().ssl_ctx_set_msg_callback(ctx, OnTlsMessage);
  Curl().ssl_ctx_set_info_callback(ctx, OnTlsInfo);
  return CURLE_OK;
}

size_t OnReadBody(char* buf, size_t size, size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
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
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after any interim answer) starts the answer afresh.
    transfer->headers.clear();
    transfer->status = 0;
    transfer->reason.clear();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      int status = 0;
      size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        status = status * 10 + (rest[digits] - '0');
        ++digits;
      }
      transfer->status = status;
      if (digits < rest.size()) transfer->reason = std::string(Trim(rest.substr(digits)));
    }
  } else if (line.empty()) {
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer->headers.empty()) {
    std::string& value = transfer->headers.back().value;
    value += " ";
    value += Trim(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  if (!transfer->bodyStarted) {
    transfer->bodyStarted = true;
    const HttpHeader* encoding = FindHeader(transfer->headers, "Content-Encoding");
    if (encoding != nullptr && encoding->value == "gzip" && transfer->keepBody > 0) {
      transfer->decoder = std::make_unique<GzipDecoder>();
    }
  }
  // The rest of a body beyond what is kept is still read, so the connection can be reused.
  if (transfer->kept.size() >= transfer->keepBody || transfer->decodeError) return length;
  if (transfer->decoder) {
    Expected<void> fed =
        transfer->decoder->Feed({data, length}, transfer->kept, transfer->keepBody);
    if (!fed) transfer->decodeError = fed.error();
  } else {
    transfer->kept.append(data, std::min(length, transfer->keepBody - transfer->kept.size()));
  }
  return length;
}

int OnProgress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(data);
  Clock::time_point now = Clock::now();
  if (down != transfer->lastDown || up != transfer->lastUp) {
    transfer->lastDown = down;
    transfer->lastUp = up;
    transfer->lastProgress = now;
  } else if (now - transfer->lastProgress >= transfer->stallTimeout) {
    transfer->abortCause = "no data received or sent for " + DurationText(transfer->stallTimeout);
    return 1;
  }
  if (transfer->handshakeStarted && !transfer->handshakeDone &&
      now - *transfer->handshakeStarted >= transfer->handshakeTimeout) {
    transfer->abortCause = "TLS handshake timeout";
    return 1;
  }
  // Over TLS libcurl's connect limit covers connect and handshake together; this bounds the part
  // before the handshake (plain HTTP is bounded by libcurl alone).
  if (transfer->tls && transfer->socketOpened && !transfer->handshakeStarted &&
      now - *transfer->socketOpened >= transfer->connectTimeout) {
    transfer->abortCause =
        "Connection timed out after " + std::to_string(transfer->connectTimeout.count()) +
        " milliseconds";
    return 1;
  }
  return 0;
}

int OnPrereq(void* data, char*, char*, int, int) {
  // libcurl sends a request again by itself when a reused connection turns out dead; that must
  // never happen to a request that changes something on the server.
  auto* transfer = static_cast<Transfer*>(data);
  if (++transfer->prereqCalls > 1 && transfer->sendOnce) {
    transfer->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(Settings given) : settings(std::move(given)) {
    reaper = std::thread([this] { reapIdleConnections(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    reaper.join();
    std::lock_guard lock(mu);
    handle.reset();
  }

  std::expected<HttpResponse, HttpFailure> perform(const Url& url, const std::string& method,
                                                   const std::vector<HttpHeader>& headers,
                                                   const std::optional<std::string>& referer,
                                                   const std::optional<Url>& proxy,
                                                   Transfer& transfer);
  Expected<void> configure(CurlHandle& curl, const Url& url, const std::string& method,
                           const std::vector<HttpHeader>& headers,
                           const std::optional<std::string>& referer,
                           const std::optional<Url>& proxy, Transfer& transfer);
  void noteUse(CurlHandle& curl);
  void reapIdleConnections();

  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address);
  static int closeSocket(void* data, curl_socket_t fd);

  struct OpenSocket {
    Clock::time_point lastUse;
    bool shutDown = false;
  };

  const Settings settings;
  std::mutex mu;  // held for a whole request: requests are serialised
  // Declared before `handle`: the handle's connections close through closeSocket.
  std::map<curl_socket_t, OpenSocket> sockets;
  std::optional<CurlHandle> handle;  // absent while no connection is kept
  Transfer* transfer = nullptr;
  std::condition_variable wake;
  bool stopping = false;
  std::thread reaper;
};

curl_socket_t HttpClient::Impl::openSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* impl = static_cast<Impl*>(data);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  impl->sockets[fd] = OpenSocket{Clock::now(), false};
  impl->wake.notify_all();  // the reaper may be waiting with no deadline
  if (impl->transfer != nullptr && !impl->transfer->socketOpened) {
    impl->transfer->socketOpened = Clock::now();
  }
  return fd;
}

int HttpClient::Impl::closeSocket(void* data, curl_socket_t fd) {
  static_cast<Impl*>(data)->sockets.erase(fd);
  return ::close(fd);
}

void HttpClient::Impl::noteUse(CurlHandle& curl) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (Curl().easy_getinfo(curl.Get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK) {
    if (auto it = sockets.find(fd); it != sockets.end()) it->second.lastUse = Clock::now();
  }
}

void HttpClient::Impl::reapIdleConnections() {
  // libcurl closes an idle connection only when the handle is next used; this thread closes
  // them on time. It sleeps without a timeout while no connection is open.
  std::unique_lock lock(mu);
  while (!stopping) {
    std::optional<Clock::time_point> deadline;
    for (const auto& [fd, socket] : sockets) {
      if (socket.shutDown) continue;
      Clock::time_point expiry = socket.lastUse + settings.idleConnectionTimeout;
      if (!deadline || expiry < *deadline) deadline = expiry;
    }
    if (!deadline) {
      wake.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (now < *deadline) {
      wake.wait_until(lock, *deadline);
      continue;
    }
    bool allExpired = std::all_of(sockets.begin(), sockets.end(), [&](const auto& entry) {
      return entry.second.shutDown ||
             entry.second.lastUse + settings.idleConnectionTimeout <= now;
    });
    if (allExpired) {
      handle.reset();  // closes every cached connection
      // Sockets shut down earlier close with the handle too.
      sockets.clear();
      continue;
    }
    // libcurl cannot close one cached connection alone: shut it down, so the peer sees it close
    // now, and libcurl drops it as dead when the handle is next used.
    for (auto& [fd, socket] : sockets) {
      if (!socket.shutDown && socket.lastUse + settings.idleConnectionTimeout <= now) {
        ::shutdown(fd, SHUT_RDWR);
        socket.shutDown = true;
      }
    }
  }
}

Expected<void> HttpClient::Impl::configure(CurlHandle& curl, const Url& url,
                                           const std::string& method,
                                           const std::vector<HttpHeader>& headers,
                                           const std::optional<std::string>& referer,
                                           const std::optional<Url>& proxy, Transfer& transfer) {
  std::string target = CurlUrl(url);
  bool tls = url.scheme == "https";
  long connectLimit = static_cast<long>(settings.connectTimeout.count());
  if (tls) connectLimit += static_cast<long>(settings.tlsHandshakeTimeout.count());
  long maxAge = static_cast<long>((settings.idleConnectionTimeout.count() + 999) / 1000);

  CurlList fields;
  fields.Append("Host: " + url.HostForHeader());
  fields.Append(std::string("User-Agent: ") + kUserAgent);
  if (url.hasUser) {
    fields.Append("Authorization: Basic " + BasicCredentials(url.username, url.password));
  }
  for (const HttpHeader& header : headers) fields.Append(header.name + ": " + header.value);
  if (referer) fields.Append("Referer: " + *referer);
  fields.Append("Accept-Encoding: gzip");
  // Fields libcurl would add on its own.
  fields.Append("Accept:");
  fields.Append("Expect:");
  fields.Append("Proxy-Connection:");
  if (method == "POST" && FindHeader(headers, "Content-Type") == nullptr) {
    fields.Append("Content-Type:");
  }
  bool chunked = method == "POST" && transfer.peeked.has_value();
  if (chunked) fields.Append("Transfer-Encoding: chunked");

  CurlList connectFields;  // for a CONNECT tunnel only
  connectFields.Append(std::string("User-Agent: ") + kUserAgent);
  connectFields.Append("Proxy-Connection:");

  auto set = [&](auto... steps) {
    Expected<void> result;
    ((result = result ? steps() : result), ...);
    return result;
  };
  return set(
      [&] { return curl.Set(CURLOPT_URL, target.c_str()); },
      [&] { return curl.Set(CURLOPT_PROTOCOLS_STR, "http,https"); },
      [&] { return curl.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)); },
      [&] { return curl.Set(CURLOPT_PATH_AS_IS, 1L); },
      [&] { return curl.Set(CURLOPT_FOLLOWLOCATION, 0L); },
      [&] { return curl.Set(CURLOPT_HTTP_CONTENT_DECODING, 0L); },
      [&] { return curl.SetList(CURLOPT_HTTPHEADER, std::move(fields)); },
      [&] { return curl.SetList(CURLOPT_PROXYHEADER, std::move(connectFields)); },
      [&] { return curl.Set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)); },
      [&] { return curl.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); },
      [&] { return curl.Set(CURLOPT_CONNECTTIMEOUT_MS, connectLimit); },
      [&] { return curl.Set(CURLOPT_TCP_KEEPALIVE, 1L); },
      [&] {
        long seconds = std::max(1L, static_cast<long>(settings.keepAliveInterval.count() / 1000));
        auto idle = curl.Set(CURLOPT_TCP_KEEPIDLE, seconds);
        return idle ? curl.Set(CURLOPT_TCP_KEEPINTVL, seconds) : idle;
      },
      [&] { return curl.Set(CURLOPT_MAXCONNECTS, static_cast<long>(settings.maxIdleConnections)); },
      [&] { return curl.Set(CURLOPT_MAXAGE_CONN, maxAge); },
      [&] { return curl.Set(CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket); },
      [&] { return curl.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this)); },
      [&] { return curl.Set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket); },
      [&] { return curl.Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this)); },
      [&] { return curl.Set(CURLOPT_HEADERFUNCTION, &OnHeaderLine); },
      [&] { return curl.Set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer)); },
      [&] { return curl.Set(CURLOPT_WRITEFUNCTION, &OnBodyData); },
      [&] { return curl.Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer)); },
      [&] { return curl.Set(CURLOPT_NOPROGRESS, 0L); },
      [&] { return curl.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress); },
      [&] { return curl.Set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer)); },
      [&] { return curl.Set(CURLOPT_PREREQFUNCTION, &OnPrereq); },
      [&] { return curl.Set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer)); },
      [&] { return curl.Set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext); },
      [&] {
        if (settings.caFile.empty()) return Expected<void>();
        auto file = curl.Set(CURLOPT_CAINFO, settings.caFile.c_str());
        return file ? curl.Set(CURLOPT_PROXY_CAINFO, settings.caFile.c_str()) : file;
      },
      [&] {
        if (settings.caDir.empty()) return Expected<void>();
        auto dir = curl.Set(CURLOPT_CAPATH, settings.caDir.c_str());
        return dir ? curl.Set(CURLOPT_PROXY_CAPATH, settings.caDir.c_str()) : dir;
      },
      [&] {
        // Always explicit, so libcurl never reads the proxy variables itself.
        std::string address = proxy ? CurlProxy(*proxy) : "";
        auto chosen = curl.Set(CURLOPT_PROXY, address.c_str());
        if (!chosen) return chosen;
        chosen = curl.Set(CURLOPT_NOPROXY, "");
        if (!chosen || !proxy || !proxy->hasUser) return chosen;
        chosen = curl.Set(CURLOPT_PROXYUSERNAME, proxy->username.c_str());
        if (chosen) chosen = curl.Set(CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        if (chosen) chosen = curl.Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        return chosen;
      },
      [&] {
        if (method == "GET") return curl.Set(CURLOPT_HTTPGET, 1L);
        if (method == "POST") {
          auto post = curl.Set(CURLOPT_POST, 1L);
          if (!post) return post;
          if (!chunked) {
            post = curl.Set(CURLOPT_POSTFIELDS, "");
            return post ? curl.Set(CURLOPT_POSTFIELDSIZE, 0L) : post;
          }
          post = curl.Set(CURLOPT_POSTFIELDSIZE, -1L);
          if (post) post = curl.Set(CURLOPT_READFUNCTION, &OnReadBody);
          if (post) post = curl.Set(CURLOPT_READDATA, static_cast<void*>(&transfer));
          return post;
        }
        if (method == "HEAD") return curl.Set(CURLOPT_NOBODY, 1L);
        auto get = curl.Set(CURLOPT_HTTPGET, 1L);
        return get ? curl.Set(CURLOPT_CUSTOMREQUEST, method.c_str()) : get;
      });
}

std::expected<HttpResponse, HttpFailure> HttpClient::Impl::perform(
    const Url& url, const std::string& method, const std::vector<HttpHeader>& headers,
    const std::optional<std::string>& referer, const std::optional<Url>& proxy,
    Transfer& transfer) {
  auto failure = [&](std::string cause) {
    return std::unexpected(HttpFailure{url.Redacted(), std::move(cause)});
  };
  if (!handle) {
    Expected<CurlHandle> created = CurlHandle::Create();
    if (!created) return failure(created.error().Message());
    handle.emplace(std::move(*created));
  }
  CurlHandle& curl = *handle;
  curl.Reset();
  transfer.stallTimeout = settings.stallTimeout;
  transfer.connectTimeout = settings.connectTimeout;
  transfer.handshakeTimeout = settings.tlsHandshakeTimeout;
  transfer.sendOnce = method != "GET" && method != "HEAD";
  transfer.tls = url.scheme == "https";
  if (Expected<void> configured = configure(curl, url, method, headers, referer, proxy, transfer);
      !configured) {
    return failure(configured.error().Message());
  }

  this->transfer = &transfer;
  currentTransfer = &transfer;
  transfer.lastProgress = Clock::now();
  CURLcode rc = Curl().easy_perform(curl.Get());
  currentTransfer = nullptr;
  this->transfer = nullptr;
  // A use only moves expiries later; the reaper finds that out when its earlier deadline passes.
  noteUse(curl);

  if (rc != CURLE_OK) {
    if (transfer.abortCause) return failure(*transfer.abortCause);
    if (transfer.resendRefused || (transfer.sendOnce && rc == CURLE_SEND_FAIL_REWIND)) {
      return failure(kNotResent);
    }
    if (transfer.readError) return failure(transfer.readError->Message());
    if (transfer.plainHttpAnswer) return failure(kPlainHttpAnswer);
    return failure(curl.Describe(rc));
  }
  if (!transfer.decodeError && transfer.decoder && transfer.kept.size() < transfer.keepBody) {
    if (Expected<void> finished = transfer.decoder->Finish(); !finished) {
      transfer.decodeError = finished.error();
    }
  }
  if (transfer.decodeError) return failure(transfer.decodeError->Message());

  HttpResponse response;
  response.status = transfer.status;
  response.reason = std::move(transfer.reason);
  response.headers = std::move(transfer.headers);
  if (transfer.decoder) {
    // The answer reads as if it had come uncompressed.
    std::erase_if(response.headers, [](const HttpHeader& header) {
      return EqualFold(header.name, "Content-Encoding") || EqualFold(header.name, "Content-Length");
    });
  }
  response.body = std::move(transfer.kept);
  response.url = url;
  return response;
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

std::optional<std::chrono::steady_clock::time_point> HttpClient::IdleDeadline() const { return std::nullopt; }

void HttpClient::CloseIdleConnections() {}

std::shared_ptr<HttpClient> HttpClient::Default() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(
      DefaultSettings([](const char* name) { return std::getenv(name); }));
  return client;
}

std::expected<HttpResponse, HttpFailure> HttpClient::Do(const HttpRequest& request) {
  std::lock_guard lock(impl_->mu);
  Url url = request.url;
  std::string method = request.method;
  std::vector<HttpHeader> headers = request.headers;
  std::optional<std::string> referer;
  bool peeked = false;
  std::optional<char> firstByte;

  for (int requests = 1;; ++requests) {
    auto failure = [&](std::string cause) {
      return std::unexpected(HttpFailure{url.Redacted(), std::move(cause)});
    };
    if (url.scheme != "http" && url.scheme != "https") {
      return failure("unsupported protocol scheme \"" + url.scheme + "\"");
    }
    if (url.host.empty()) return failure("http: no Host in request URL");
    std::optional<Url> proxy;
    if (impl_->settings.proxyFor) {
      Expected<std::optional<Url>> chosen = impl_->settings.proxyFor(url);
      if (!chosen) return failure(chosen.error().Message());
      proxy = *chosen;
    }

    Transfer transfer;
    transfer.keepBody = request.keepBody;
    if (method == "POST" && request.body != nullptr) {
      if (!peeked) {
        peeked = true;
        char byte;
        Expected<size_t> got = request.body->Read({&byte, 1});
        if (!got) return failure(got.error().Message());
        if (*got == 1) firstByte = byte;
      }
      transfer.body = request.body;
      transfer.peeked = firstByte;
    }

    auto answer = impl_->perform(url, method, headers, referer, proxy, transfer);
    if (!answer) return answer;
    bool follow = std::find(request.redirectCodes.begin(), request.redirectCodes.end(),
                            answer->status) != request.redirectCodes.end();
    bool keepsMethod = answer->status == 307 || answer->status == 308;
    // A body already streamed cannot be sent again.
    if (keepsMethod && method == "POST" && firstByte) follow = false;
    if (!follow) return answer;

    const HttpHeader* location = FindHeader(answer->headers, "Location");
    if (location == nullptr || location->value.empty()) {
      return failure(std::to_string(answer->status) + " response missing Location header");
    }
    Expected<Url> next = ResolveLocation(url, location->value);
    if (!next) return failure(next.error().Message());
    if (requests == kMaxRequests) {
      return std::unexpected(HttpFailure{RedactUrlText(location->value), "stopped after 10 redirects"});
    }
    if (!keepsMethod && method != "GET" && method != "HEAD") {
      method = "GET";
      std::erase_if(headers, [](const HttpHeader& h) { return EqualFold(h.name, "Content-Type"); });
      firstByte.reset();
    }
    if (url.scheme == "https" && next->scheme == "http") {
      referer.reset();
    } else {
      referer = RefererFor(url);
    }
    url = std::move(*next);
  }
}

}  // namespace support
