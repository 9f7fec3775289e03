#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "grafana/grafana.h"
#include "testlib/fake_http_server.h"

namespace grafana {
namespace {

using testlib::FakeHttpServer;
using testlib::Reply;

std::unique_ptr<DashboardsInterface> clientFor(const std::string& baseUrl) {
  support::HttpClient::Settings settings;
  settings.stallTimeout = std::chrono::seconds(5);
  return Clientset(baseUrl, std::make_shared<support::HttpClient>(settings)).Dashboards();
}

GrafanaDashboard hitWithUri(std::string uri) {
  GrafanaDashboard hit;
  hit.Uri = std::move(uri);
  return hit;
}

Reply answer(int status, std::string reason, std::string body, bool gzip = false) {
  Reply reply = Reply::Status(status, std::move(reason));
  reply.body = std::move(body);
  reply.gzip = gzip;
  return reply;
}

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(DashboardsClientTest, EachOperationsRequest) {
  FakeHttpServer server;
  server.Push(answer(200, "OK", "[]"));
  auto client = clientFor(server.BaseUrl());
  support::StringReader body(R"({"dashboard":{}})");
  support::StringReader empty("");
  ASSERT_TRUE(client->Search());
  ASSERT_TRUE(client->Delete(hitWithUri("db/my-board")));
  ASSERT_TRUE(client->Create(body));
  ASSERT_TRUE(client->Create(empty));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].requestLine, "GET /api/search HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "DELETE /api/dashboards/db/my-board HTTP/1.1");
  EXPECT_EQ(requests[2].requestLine, "POST /api/dashboards/import HTTP/1.1");
  EXPECT_EQ(requests[2].body, R"({"dashboard":{}})");
  EXPECT_EQ(requests[2].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[3].Header("Content-Length"), "0");
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].HasHeader("Content-Type"), i >= 2) << i;
    if (i >= 2) {
      EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    }
  }
}

TEST(DashboardsClientTest, BaseUrlIsUsedAsText) {
  struct Case {
    const char* description;
    std::string suffix;  // after "http://" + host:port
    std::string slug;
    const char* searchLine;
    const char* deleteLine;
  } cases[] = {
      {"trailing slash doubles it", "/", "a", "GET //api/search HTTP/1.1", "DELETE //api/dashboards/db/a HTTP/1.1"},
      {"path prefix", "/grafana", "a", "GET /grafana/api/search HTTP/1.1",
       "DELETE /grafana/api/dashboards/db/a HTTP/1.1"},
      {"query swallows the API path", "/?orgId=1", "a", "GET /?orgId=1/api/search HTTP/1.1",
       "DELETE /?orgId=1/api/dashboards/db/a HTTP/1.1"},
      {"fragment is not sent", "/#top", "a", "GET / HTTP/1.1", "DELETE / HTTP/1.1"},
      {"slug escaped on the wire", "", "a b", "GET /api/search HTTP/1.1",
       "DELETE /api/dashboards/db/a%20b HTTP/1.1"},
      {"escapes in the slug kept", "", "c%41/d", "GET /api/search HTTP/1.1",
       "DELETE /api/dashboards/db/c%41/d HTTP/1.1"},
      {"empty slug", "", "", "GET /api/search HTTP/1.1", "DELETE /api/dashboards/db/ HTTP/1.1"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.Push(answer(200, "OK", "null"));
    auto client = clientFor("http://" + server.HostPort() + c.suffix);
    EXPECT_TRUE(client->Search()) << c.description;
    EXPECT_TRUE(client->Delete(hitWithUri("db/" + c.slug))) << c.description;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.description;
    EXPECT_EQ(requests[0].requestLine, c.searchLine) << c.description;
    EXPECT_EQ(requests[1].requestLine, c.deleteLine) << c.description;
  }
}

TEST(DashboardsClientTest, UserInformationAuthorizesAndIsMaskedInMessages) {
  FakeHttpServer server;
  auto client = clientFor("http://admin:s3cret@" + server.HostPort());
  ASSERT_TRUE(client->Delete(hitWithUri("db/a")));
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Basic YWRtaW46czNjcmV0");

  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  auto search = clientFor("http://admin:s3cret@" + dead)->Search();
  ASSERT_FALSE(search);
  EXPECT_TRUE(search.error().Message().starts_with("Get http://admin:xxxxx@" + dead + "/api/search: "))
      << search.error().Message();
  EXPECT_EQ(search.error().Message().find("s3cret"), std::string::npos);
  support::StringReader body("{}");
  auto create = clientFor("http://admin:s3cret@" + dead + "/%zz")->Create(body);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().Message(),
            "parse http://admin:xxxxx@" + dead + "/%zz/api/dashboards/import: invalid URL escape \"%zz\"");
}

TEST(DashboardsClientTest, FailureMessages) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  auto client = clientFor(dead);
  support::StringReader body("{}");
  auto search = client->Search();
  auto deleted = client->Delete(hitWithUri("db/a"));
  auto created = client->Create(body);
  ASSERT_FALSE(search);
  ASSERT_FALSE(deleted);
  ASSERT_FALSE(created);
  EXPECT_TRUE(search.error().Message().starts_with("Get " + dead + "/api/search: ")) << search.error().Message();
  EXPECT_TRUE(created.error().Message().starts_with("Post " + dead + "/api/dashboards/import: "))
      << created.error().Message();
  // A delete's failure is the cause alone: no method word, no URL.
  // (libcurl's text names the time taken, so the two causes may differ in that figure.)
  const std::string searchCause = search.error().Message().substr(("Get " + dead + "/api/search: ").size());
  EXPECT_EQ(deleted.error().Message().substr(0, 20), searchCause.substr(0, 20));
  EXPECT_EQ(deleted.error().Message().find("Delete"), std::string::npos);
  EXPECT_EQ(deleted.error().Message().find("/api/"), std::string::npos);

  auto schemeless = clientFor("localhost:3000")->Search();
  ASSERT_FALSE(schemeless);
  EXPECT_EQ(schemeless.error().Message(),
            "Get localhost:3000/api/search: unsupported protocol scheme \"localhost\"");
}

TEST(DashboardsClientTest, SearchDecodesWhateverTheStatus) {
  struct Case {
    const char* description;
    Reply reply;
    std::string want;  // decoded slugs joined by ",", or the error message
  } cases[] = {
      {"hits", answer(200, "OK", R"([{"id":1,"uri":"db/a"},{"id":2,"uri":"b"}])"), "a,b"},
      {"null", answer(200, "OK", "null"), ""},
      {"gzip answer", answer(200, "OK", R"([{"uri":"db/z"}])", true), "z"},
      {"HTML error page", answer(500, "Internal Server Error", "<html>"),
       "invalid character '<' looking for beginning of value"},
      {"empty body", answer(401, "Unauthorized", ""), "EOF"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    auto hits = clientFor(server.BaseUrl())->Search();
    std::string got;
    if (!hits) {
      got = hits.error().Message();
    } else {
      for (const auto& hit : *hits) got += (got.empty() ? "" : ",") + hit.Slug();
    }
    EXPECT_EQ(got, c.want) << c.description;
  }
  FakeHttpServer server;
  server.Push(answer(401, "Unauthorized", R"({"message":"Unauthorized"})"));
  auto hits = clientFor(server.BaseUrl())->Search();
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().Message().starts_with("json: cannot unmarshal object")) << hits.error().Message();
}

TEST(DashboardsClientTest, DeleteIgnoresTheStatus) {
  FakeHttpServer server;
  server.Push(Reply::Status(404, "Not Found"));
  server.Push(Reply::Status(500, "Internal Server Error"));
  auto client = clientFor(server.BaseUrl());
  EXPECT_TRUE(client->Delete(hitWithUri("db/a")));
  EXPECT_TRUE(client->Delete(hitWithUri("db/b")));
}

TEST(DashboardsClientTest, RefusedImportIsAnError) {
  const std::string longBody = std::string(199, 'x') + "\xC3\xA9" + "tail";  // "é" straddles byte 200
  struct Case {
    const char* description;
    std::vector<Reply> replies;
    std::string want;  // after "Post URL", or "" for success
  } cases[] = {
      {"accepted", {answer(200, "OK", "{}")}, ""},
      {"malformed dashboard", {answer(400, "Bad Request", "{\"message\":\"bad\ndata\"}\n")},
       ": server answered 400 Bad Request: {\"message\":\"bad data\"}"},
      {"body cut at 200 bytes, not inside a character",
       {answer(412, "Precondition Failed", longBody)},
       ": server answered 412 Precondition Failed: " + std::string(199, 'x')},
      {"no body", {Reply::Status(401, "Unauthorized")}, ": server answered 401 Unauthorized"},
      {"307 is not followed", {Reply::Redirect(307, "/elsewhere")}, ": server answered 307 Redirect"},
      {"302 followed by a GET that succeeds", {Reply::Redirect(302, "/done"), Reply{}}, ""},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    for (auto& reply : c.replies) server.Push(reply);
    support::StringReader body("{}");
    auto created = clientFor(server.BaseUrl())->Create(body);
    ASSERT_TRUE(created) << c.description << ": " << created.error().Message();
    if (c.want.empty()) {
      EXPECT_FALSE(created->refusal) << c.description;
    } else {
      ASSERT_TRUE(created->refusal) << c.description;
      EXPECT_EQ(created->refusal->Message, "Post " + server.BaseUrl() + "/api/dashboards/import" + c.want)
          << c.description;
    }
  }
}

TEST(GrafanaDashboardTest, Slug) {
  struct Case {
    const char* uri;
    const char* slug;
  } cases[] = {{"db/name", "name"}, {"DB/name", "DB/name"}, {"db/db/x", "db/x"},
               {"db/", ""},         {"", ""},               {"dash/x", "dash/x"}};
  for (const auto& c : cases) {
    GrafanaDashboard hit;
    hit.Uri = c.uri;
    EXPECT_EQ(hit.Slug(), c.slug) << c.uri;
  }
}

}  // namespace
}  // namespace grafana
