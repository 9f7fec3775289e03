#pragma once

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "support/error.h"
#include "support/metrics.h"
#include "support/unique_fd.h"

namespace support {

// A socket address to listen on, from "HOST:PORT": HOST an IPv4 literal, an IPv6 literal in
// brackets, or empty for every address; PORT from 1 to 65535.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  // HOST was empty: `address` is IPv6's wildcard, listened on for IPv4 too, or IPv4's wildcard
  // alone where the machine has no IPv6.
  bool everyAddress = false;
};

// Parses "HOST:PORT". The error is the reason alone: what a valid value looks like.
Expected<ListenAddress> ParseListenAddress(std::string_view text);

// A bound, listening TCP socket at `text` (as ParseListenAddress reads it), with the system's
// largest backlog. ":PORT" is one socket for IPv6 and IPv4 (IPV6_V6ONLY off), or an IPv4 one
// where IPv6 sockets cannot be made. The error reads "cannot listen on TEXT: CAUSE".
Expected<UniqueFd> Listen(std::string_view text);

// What a listener is built with.
struct HttpListenerOptions {
  // A connection with no byte in either direction for this long is closed.
  unsigned idleTimeoutSeconds = 10;
};

// The health and metrics listener: GET /healthz (200 while the watch is live, else 503),
// GET /readyz (200 once ready, else 503) and GET /metrics (the Prometheus text), each also for
// HEAD; another method on these paths gets 405, any other path 404. It serves from one thread of
// libmicrohttpd's (epoll) that reads only the metrics' atomics and sleeps while nothing happens.
// So that silent clients cannot starve the probes, one address holds at most
// kConnectionsPerAddress connections, all addresses together as many as the descriptor limit
// leaves room for, and idle connections are closed. Nothing is logged per connection.
class HttpListener {
 public:
  static constexpr unsigned kConnectionsPerAddress = 16;

  // Serves on `socket`, which must be bound and listening, until the object goes away.
  static Expected<std::unique_ptr<HttpListener>> Serve(UniqueFd socket, const Metrics& metrics,
                                                       const HttpListenerOptions& options = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

 private:
  struct Daemon;
  explicit HttpListener(std::unique_ptr<Daemon> daemon);
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace support
