#include "support/http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "support/errno_text.h"

namespace support {

namespace {

// Descriptors kept for the rest of the process: standard streams, inotify, connections to the
// server, files being read, the listener's own epoll and wake-up descriptors.
constexpr rlim_t kReservedDescriptors = 64;
// No more than this, whatever the limit: each held connection costs memory (4.5 KiB silent,
// up to about 17 KiB with an unfinished head).
constexpr rlim_t kMostConnections = 4096;

// Each connection's buffer for a request head and the answer's head: a probe's or a scrape's head
// is well under 1 KiB, and half the library's default halves what a connection that never ends
// its head can hold.
constexpr size_t kConnectionMemory = 16 * 1024;

// As many connections as the descriptor limit leaves room for, at least one.
unsigned connectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kReservedDescriptors) return 1;
  return static_cast<unsigned>(std::min(limit.rlim_cur - kReservedDescriptors, kMostConnections));
}

constexpr std::string_view kWant =
    "want IPV4:PORT, [IPV6]:PORT or :PORT (every address), with a port from 1 to 65535";

}  // namespace

Expected<ListenAddress> ParseListenAddress(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(std::string(kWant));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
    return Fail(std::string(kWant));
  }
  ListenAddress result;
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(number));
    in6->sin6_addr = in6addr_any;
    result.length = sizeof(sockaddr_in6);
    result.everyAddress = true;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(number));
    if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &in6->sin6_addr) != 1) {
      return Fail(std::string(kWant));
    }
    result.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&result.address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(number));
    if (inet_pton(AF_INET, std::string(host).c_str(), &in4->sin_addr) != 1) {
      return Fail(std::string(kWant));
    }
    result.length = sizeof(sockaddr_in);
  }
  return result;
}

Expected<UniqueFd> Listen(std::string_view text) {
  auto fail = [&](std::string cause) { return Fail("cannot listen on " + std::string(text) + ": " + cause); };
  Expected<ListenAddress> address = ParseListenAddress(text);
  if (!address) return fail(address.error().Message());
  auto makeSocket = [](int family) {
    return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  };
  UniqueFd socket = makeSocket(address->address.ss_family);
  if (!socket && errno == EAFNOSUPPORT && address->everyAddress) {
    // No IPv6 here: every IPv4 address alone.
    const in_port_t port = reinterpret_cast<const sockaddr_in6*>(&address->address)->sin6_port;
    address->address = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address->address);
    in4->sin_family = AF_INET;
    in4->sin_port = port;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    address->length = sizeof(sockaddr_in);
    socket = makeSocket(AF_INET);
  }
  if (!socket) return fail(ErrnoText(errno));
  int on = 1;
  int off = 0;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->everyAddress && address->address.ss_family == AF_INET6 &&
      ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail(ErrnoText(errno));
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(socket.Get(), SOMAXCONN) != 0) {
    return fail(ErrnoText(errno));
  }
  return socket;
}

struct HttpListener::Daemon {
  const Metrics& metrics;
  MHD_Daemon* daemon = nullptr;

  ~Daemon() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  static MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body,
                           const char* contentType, const char* allow = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // Each request is answered on its first call, from its head alone; a body is not read.
  static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    const Metrics& metrics = static_cast<Daemon*>(cls)->metrics;
    constexpr const char* kText = "text/plain; charset=utf-8";
    std::string_view path = url;
    if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
      return answer(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n", kText);
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n", kText, "GET, HEAD");
    }
    if (path == "/metrics") {
      return answer(connection, MHD_HTTP_OK, PrometheusText(metrics), "text/plain; version=0.0.4");
    }
    bool ok = path == "/healthz" ? metrics.watchLive.load() : metrics.ready.load();
    return answer(connection, ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                  ok ? "ok\n" : (path == "/healthz" ? "not live\n" : "not ready\n"), kText);
  }
};

HttpListener::HttpListener(std::unique_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

HttpListener::~HttpListener() = default;

Expected<std::unique_ptr<HttpListener>> HttpListener::Serve(UniqueFd socket, const Metrics& metrics,
                                                            const HttpListenerOptions& options) {
  auto daemon = std::make_unique<Daemon>(metrics);
  // One polling thread of the library's own, on epoll (no select(2) limit on descriptors): it
  // sleeps until a connection, a timeout or the stop comes. Without MHD_USE_ERROR_LOG the library
  // logs nothing.
  daemon->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &Daemon::handle, daemon.get(), MHD_OPTION_LISTEN_SOCKET,
      socket.Get(), MHD_OPTION_CONNECTION_LIMIT, connectionLimit(), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (daemon->daemon == nullptr) return Fail("cannot start the health listener");
  socket.Release();  // the daemon closes it when it stops
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(daemon)));
}

}  // namespace support
