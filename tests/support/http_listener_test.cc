// The health and metrics listener over a real socket on loopback.

#include "support/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testlib/http_fetch.h"

namespace {

using support::UniqueFd;

// A socket address of `family` for the literal `host` and `port`.
sockaddr_storage addressOf(int family, const char* host, int port) {
  sockaddr_storage address{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &in4->sin_addr);
  }
  return address;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A connection to `to`, made from `from` when given (port chosen by the kernel), with 5 s for
// connecting, each send and each receive; an invalid descriptor when it cannot connect.
UniqueFd connectTo(const sockaddr_storage& to, const sockaddr_storage* from = nullptr) {
  UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);  // bounds connect too
  if (from != nullptr && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(from), lengthOf(*from)) != 0) return {};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) != 0) return {};
  return fd;
}

// The status of "GET /healthz" at `to`, with `fields` ("Name: value\r\n"...) beside Host and
// Connection; 0 when no answer came within 5 s.
int healthzStatus(const sockaddr_storage& to, const std::string& fields = "") {
  UniqueFd fd = connectTo(to);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: probe\r\n" + fields + "Connection: close\r\n\r\n";
  if (!fd || ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Serves `metrics` at a free port of `host` ("" for every address), as Listen makes the socket;
// another port is tried when a test running beside took the free one first.
std::unique_ptr<support::HttpListener> serveOnFreePort(const std::string& host, const support::Metrics& metrics,
                                                       int& port, const support::HttpListenerOptions& options = {}) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    testlib::ListenOnLoopback(port);  // closed at once: the port was free a moment ago
    auto socket = support::Listen(host + ":" + std::to_string(port));
    if (!socket) continue;
    auto served = support::HttpListener::Serve(std::move(*socket), metrics, options);
    if (!served) {
      ADD_FAILURE() << served.error().Message();
      return nullptr;
    }
    return std::move(*served);
  }
  ADD_FAILURE() << "no free port on \"" << host << "\"";
  return nullptr;
}

// Whether this machine has ::1 (a socket can be bound to it).
bool hasIpv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage loopback = addressOf(AF_INET6, "::1", 0);
  return fd && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&loopback), lengthOf(loopback)) == 0;
}


class HttpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = support::HttpListener::Serve(testlib::ListenOnLoopback(port), metrics);
    ASSERT_TRUE(served) << served.error().Message();
    listener = std::move(*served);
  }

  support::Metrics metrics;
  int port = 0;
  std::unique_ptr<support::HttpListener> listener;
};

TEST_F(HttpListenerTest, EachPathAndStatus) {
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    bool live;
    bool ready;
    const char* method;
    const char* target;
    int status;
    std::string contentType;
    std::string body;  // "*metrics" for the metrics text
  } cases[] = {
      {false, false, "GET", "/healthz", 503, text, "not live\n"},
      {true, false, "GET", "/healthz", 200, text, "ok\n"},
      {true, false, "GET", "/readyz", 503, text, "not ready\n"},
      {true, true, "GET", "/readyz", 200, text, "ok\n"},
      {false, true, "GET", "/healthz", 503, text, "not live\n"},
      {false, false, "GET", "/metrics", 200, "text/plain; version=0.0.4", "*metrics"},
      {false, false, "GET", "/metrics?name=x", 200, "text/plain; version=0.0.4", "*metrics"},
      {true, true, "HEAD", "/healthz", 200, text, ""},
      {true, true, "POST", "/healthz", 405, text, "405 method not allowed\n"},
      {true, true, "DELETE", "/metrics", 405, text, "405 method not allowed\n"},
      {true, true, "GET", "/", 404, text, "404 page not found\n"},
      {true, true, "GET", "/healthz/", 404, text, "404 page not found\n"},
      {true, true, "GET", "/HEALTHZ", 404, text, "404 page not found\n"},
      {true, true, "GET", "/metrics/x", 404, text, "404 page not found\n"},
      {true, true, "POST", "/nowhere", 404, text, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.live ? " live" : "") + (c.ready ? " ready" : ""));
    metrics.watchLive = c.live;
    metrics.ready = c.ready;
    metrics.runsSucceeded += 1;  // the metrics are read at each request, not copied at the start
    testlib::FetchResult answer = testlib::Fetch(port, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), c.contentType);
    EXPECT_EQ(answer.body, c.body == "*metrics" ? support::PrometheusText(metrics) : c.body);
    EXPECT_EQ(answer.Header("Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
}

TEST_F(HttpListenerTest, StoppingClosesTheSocket) {
  ASSERT_EQ(testlib::Fetch(port, "GET", "/healthz").status, 503);
  listener.reset();
  EXPECT_EQ(testlib::Fetch(port, "GET", "/healthz").status, 0);
  // The port is free again.
  auto again = support::Listen("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again) << again.error().Message();
}

// Silent connections from one address, far more than the listener would ever need, leave the
// probes from another address answered: one address holds only a few connections.
TEST(HttpListenerLimitsTest, SilentConnectionsFromOneAddressLeaveProbesAnswered) {
  support::Metrics metrics;
  metrics.watchLive = true;
  int port = 0;
  auto listener = serveOnFreePort("", metrics, port);
  ASSERT_TRUE(listener);
  const sockaddr_storage server = addressOf(AF_INET, "127.0.0.1", port);
  const sockaddr_storage attacker = addressOf(AF_INET, "127.0.0.2", 0);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 500; ++i) {
    UniqueFd fd = connectTo(server, &attacker);
    ASSERT_TRUE(fd) << "connection " << i << ": " << std::strerror(errno);
    silent.push_back(std::move(fd));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(healthzStatus(server), 200) << "probe " << i;
}

// A connection that sends nothing, or a request that never ends, is closed by the server once
// idle for the timeout.
TEST(HttpListenerLimitsTest, IdleConnectionsAreClosed) {
  support::Metrics metrics;
  int port = 0;
  auto listener = serveOnFreePort("127.0.0.1", metrics, port, {.idleTimeoutSeconds = 1});
  ASSERT_TRUE(listener);
  for (const char* sent : {"", "GET /healthz HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(std::string("sent \"") + sent + "\"");
    UniqueFd fd = connectTo(addressOf(AF_INET, "127.0.0.1", port));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.Get(), sent, std::strlen(sent), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(sent)));
    char byte;
    errno = 0;
    ssize_t n = ::recv(fd.Get(), &byte, 1, 0);  // within the 5 s receive timeout
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  }
}

// The buffer each connection gets still takes a long request head (a long token, say).
TEST(HttpListenerLimitsTest, ALongRequestHeadIsAnswered) {
  support::Metrics metrics;
  metrics.watchLive = true;
  int port = 0;
  auto listener = serveOnFreePort("127.0.0.1", metrics, port);
  ASSERT_TRUE(listener);
  EXPECT_EQ(healthzStatus(addressOf(AF_INET, "127.0.0.1", port), "Cookie: " + std::string(4096, 'a') + "\r\n"),
            200);
}

// ":PORT" is every address: IPv4 and, where the machine has it, IPv6 on the same port.
TEST(HttpListenerLimitsTest, EveryAddressAnswersOnIpv4AndIpv6) {
  support::Metrics metrics;
  metrics.watchLive = true;
  int port = 0;
  auto listener = serveOnFreePort("", metrics, port);
  ASSERT_TRUE(listener);
  EXPECT_EQ(healthzStatus(addressOf(AF_INET, "127.0.0.1", port)), 200);
  if (!hasIpv6Loopback()) GTEST_SKIP() << "no ::1 here";
  EXPECT_EQ(healthzStatus(addressOf(AF_INET6, "::1", port)), 200);
}

TEST(ListenTest, ABusyPortIsRefused) {
  int port = 0;
  UniqueFd held = testlib::ListenOnLoopback(port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto socket = support::Listen(address);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().Message(), "cannot listen on " + address + ": address already in use");
}

}  // namespace
