// The health and metrics listener over a real socket on loopback.

#include "support/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testlib/http_fetch.h"

namespace {

using support::UniqueFd;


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

TEST(ListenTest, ABusyPortIsRefused) {
  int port = 0;
  UniqueFd held = testlib::ListenOnLoopback(port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto socket = support::Listen(address);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().Message(), "cannot listen on " + address + ": address already in use");
}

}  // namespace
