#pragma once

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "support/error.h"
#include "support/metrics.h"
#include "support/unique_fd.h"

namespace support {

// A socket address to listen on, from "HOST:PORT": HOST an IPv4 literal, an IPv6 literal in
// brackets, or empty for every IPv4 address; PORT from 1 to 65535.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Parses "HOST:PORT". The error is the reason alone: what a valid value looks like.
Expected<ListenAddress> ParseListenAddress(std::string_view text);

// A bound, listening TCP socket at `text` (as ParseListenAddress reads it). The error reads
// "cannot listen on TEXT: CAUSE".
Expected<UniqueFd> Listen(std::string_view text);

// The health and metrics listener: GET /healthz (200 while the watch is live, else 503),
// GET /readyz (200 once ready, else 503) and GET /metrics (the Prometheus text), each also for
// HEAD; another method on these paths gets 405, any other path 404. It serves from a thread of
// its own that reads only the metrics' atomics and blocks without a timeout while idle.
class HttpListener {
 public:
  // Serves on `socket`, which must be bound and listening, until the object goes away.
  static Expected<std::unique_ptr<HttpListener>> Serve(UniqueFd socket, const Metrics& metrics);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

 private:
  struct Daemon;
  explicit HttpListener(std::unique_ptr<Daemon> daemon);
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace support
