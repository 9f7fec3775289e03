#include "support/http_client.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "testlib/string_reader.h"
#include "testlib/fake_http_server.h"
#include "testlib/temp_dir.h"
#include "testlib/test_tls.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::FakeHttpServerOptions;
using testlib::RecordedRequest;
using testlib::Reply;
using testlib::StringReader;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kNotResent[] =
    "connection closed by the server before the answer; the request is not sent again";

HttpClient::Settings TestSettings() {
  HttpClient::Settings settings;
  settings.stallTimeout = 5s;
  return settings;
}

HttpRequest MakeRequest(const std::string& method, const std::string& url,
                        Reader* body = nullptr) {
  HttpRequest request;
  request.method = method;
  Expected<Url> parsed = ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) request.url = *parsed;
  request.body = body;
  request.keepBody = 1 << 20;
  if (method == "POST") request.headers.push_back({"Content-Type", "application/json"});
  if (method == "GET") request.redirectCodes = {301, 302, 303, 307};
  if (method == "POST") request.redirectCodes = {302, 303};
  return request;
}

FakeHttpServerOptions TlsServer(const testlib::TestCertificates& certificates) {
  FakeHttpServerOptions options;
  options.certificatePem = certificates.certificatePem;
  options.keyPem = certificates.keyPem;
  return options;
}

Fields Sorted(Fields fields) {
  std::sort(fields.begin(), fields.end());
  return fields;
}

// A reader that yields some bytes and then fails.
class FailingReader final : public Reader {
 public:
  Expected<size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return 1;
    }
    return Fail("input/output error");
  }

 private:
  int calls_ = 0;
};

// A reader that yields one byte and then throws, as an allocation failure inside it would.
class ThrowingReader final : public Reader {
 public:
  explicit ThrowingReader(bool outOfMemory) : outOfMemory_(outOfMemory) {}
  Expected<size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return 1;
    }
    if (outOfMemory_) throw std::bad_alloc();
    throw std::runtime_error("surprise");
  }

 private:
  bool outOfMemory_;
  int calls_ = 0;
};

// `size` zero bytes gzip-compressed, without holding them: a small answer that inflates hugely.
std::string GzipBomb(size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (size_t left = size;;) {
    size_t now = std::min(left, zeros.size());
    left -= now;
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(now);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

TEST(HttpClientTest, PutsExactlyTheFieldsOnTheWire) {
  struct Case {
    std::string description;
    std::string method;
    std::string userInfo;  // put in front of the host
    std::string path;
    std::optional<std::string> body;
    std::string requestLine;
    Fields extraFields;  // beyond Host, User-Agent and Accept-Encoding
    std::string rawBody;
  };
  const Case cases[] = {
      {"search", "GET", "", "/api/search", std::nullopt, "GET /api/search HTTP/1.1", {}, ""},
      {"user and password, percent-decoded", "GET", "u%40x:p%3Aw@", "/api/search", std::nullopt,
       "GET /api/search HTTP/1.1", {{"Authorization", "Basic dUB4OnA6dw=="}}, ""},
      {"user without password", "GET", "admin@", "/s", std::nullopt, "GET /s HTTP/1.1",
       {{"Authorization", "Basic YWRtaW46"}}, ""},
      {"double slash, dots and query go out unchanged; no fragment", "GET", "",
       "//api/../search?q=a%20b#top", std::nullopt, "GET //api/../search?q=a%20b HTTP/1.1", {},
       ""},
      {"delete", "DELETE", "", "/api/dashboards/db/x", std::nullopt,
       "DELETE /api/dashboards/db/x HTTP/1.1", {}, ""},
      {"import of an empty stream", "POST", "", "/api/dashboards/import", "",
       "POST /api/dashboards/import HTTP/1.1",
       {{"Content-Type", "application/json"}, {"Content-Length", "0"}}, ""},
      {"import of one byte", "POST", "", "/api/dashboards/import", "x",
       "POST /api/dashboards/import HTTP/1.1",
       {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
       "1\r\nx\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    HttpClient client(TestSettings());
    std::string bodyText = c.body.value_or("");
    StringReader body(bodyText);
    std::string url = "http://" + c.userInfo + server.HostPort() + c.path;
    auto answer = client.Do(MakeRequest(c.method, url, c.body ? &body : nullptr));
    ASSERT_TRUE(answer) << c.description << ": " << answer.error().cause;
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.description;
    EXPECT_EQ(requests[0].requestLine, c.requestLine) << c.description;
    Fields expected = c.extraFields;
    expected.emplace_back("Host", server.HostPort());
    expected.emplace_back("User-Agent", "dashsync/1.0");
    expected.emplace_back("Accept-Encoding", "gzip");
    EXPECT_EQ(Sorted(requests[0].headers), Sorted(expected)) << c.description;
    EXPECT_EQ(requests[0].rawBody, c.rawBody) << c.description;
  }
}

TEST(HttpClientTest, StreamsALargeImportInChunks) {
  FakeHttpServer server;
  HttpClient client(TestSettings());
  std::string content(200'000, 'a');
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('0' + i % 10);
  StringReader body(content);
  ASSERT_TRUE(client.Do(MakeRequest("POST", server.BaseUrl() + "/import", &body)));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, content);
}

TEST(HttpClientTest, SendsABodyHeldInMemoryWithItsLength) {
  std::string large(200'000, 'a');
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 256);
  const std::string bodies[] = {"", "x", std::string("{\"a\":\"\0\r\n0\r\n\r\n\xff\"}", 16), large};
  for (const char* method : {"POST", "PUT"})
  for (const std::string& bytes : bodies) {
    FakeHttpServer server;
    HttpClient client(TestSettings());
    HttpRequest request = MakeRequest(method, server.BaseUrl() + "/import");
    request.bodyBytes = bytes;
    ASSERT_TRUE(client.Do(request)) << bytes.size();
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << bytes.size();
    EXPECT_EQ(requests[0].requestLine, std::string(method) + " /import HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_FALSE(requests[0].HasHeader("Transfer-Encoding")) << bytes.size();
    EXPECT_FALSE(requests[0].HasHeader("Expect")) << bytes.size();
    EXPECT_EQ(requests[0].rawBody, bytes) << bytes.size();
  }

  // A 303 turns it into a GET without body; a dead kept connection does not send it again.
  FakeHttpServer server;
  server.Push(Reply::Redirect(303, "/next"));
  server.Push(Reply{});
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  HttpClient client(TestSettings());
  HttpRequest request = MakeRequest("POST", server.BaseUrl() + "/import");
  request.bodyBytes = "{}";
  auto answer = client.Do(request);
  ASSERT_TRUE(answer) << answer.error().cause;
  answer = client.Do(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, kNotResent);
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].requestLine, "GET /next HTTP/1.1");
  EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
  EXPECT_EQ(requests[1].rawBody, "");
  EXPECT_EQ(requests[2].body, "{}");
}

TEST(HttpClientTest, AFailedReadFailsTheImport) {
  FakeHttpServer server;
  HttpClient client(TestSettings());
  FailingReader body;
  auto answer = client.Do(MakeRequest("POST", server.BaseUrl() + "/import", &body));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, "input/output error");
}

TEST(HttpClientTest, ReadsTheAnswer) {
  struct Case {
    std::string description;
    Reply reply;
    size_t keepBody;
    std::string body;
    bool truncated = false;
  };
  Reply gzip;
  gzip.body = "[{\"id\":1}]";
  gzip.gzip = true;
  Reply deflate;
  deflate.body = "raw";
  deflate.headers = {{"Content-Encoding", "deflate"}};
  Reply notFound = Reply::Status(404, "Not Found");
  notFound.body = "missing";
  const Case cases[] = {
      {"gzip is undone", gzip, 1 << 20, "[{\"id\":1}]"},
      {"other encodings are left as they are", deflate, 1 << 20, "raw"},
      {"a status is no failure", notFound, 1 << 20, "missing"},
      {"at most keepBody bytes are kept", notFound, 3, "mis", true},
      {"exactly keepBody bytes are whole", notFound, 7, "missing", false},
      {"gzip cut at keepBody", gzip, 4, "[{\"i", true},
      {"gzip of exactly keepBody bytes is whole", gzip, 10, "[{\"id\":1}]", false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    HttpClient client(TestSettings());
    HttpRequest request = MakeRequest("GET", server.BaseUrl() + "/a");
    request.keepBody = c.keepBody;
    auto answer = client.Do(request);
    ASSERT_TRUE(answer) << c.description << ": " << answer.error().cause;
    EXPECT_EQ(answer->status, c.reply.status) << c.description;
    EXPECT_EQ(answer->reason, c.reply.reason) << c.description;
    EXPECT_EQ(answer->body, c.body) << c.description;
    EXPECT_EQ(answer->bodyTruncated, c.truncated) << c.description;
    // The body was read to its end, so the connection serves the next request.
    ASSERT_TRUE(client.Do(request)) << c.description;
    EXPECT_EQ(server.Connections(), 1) << c.description;
  }
}

// Started requests are under way together, each on a connection of its own, and leave their
// connections to the requests after them.
TEST(HttpClientTest, StartedRequestsGoTogether) {
  FakeHttpServer server;
  for (int i = 0; i < 3; ++i) {
    Reply slow;
    slow.body = std::string(40, 'a' + i);
    slow.trickle = 1ms;  // still sending while the others arrive
    server.Push(slow);
  }
  HttpClient client(TestSettings());
  std::vector<HttpClient::Id> ids;
  for (const char* path : {"/1", "/2", "/3"}) ids.push_back(client.Start(MakeRequest("GET", server.BaseUrl() + path)));
  EXPECT_EQ(client.InFlight(), 3u);
  std::set<std::string> bodies;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto answer = client.Wait(*it);
    ASSERT_TRUE(answer) << answer.error().cause;
    EXPECT_EQ(answer->status, 200);
    bodies.insert(answer->body);
  }
  EXPECT_EQ(bodies.size(), 3u);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(client.InFlight(), 0u);
  ASSERT_TRUE(client.Do(MakeRequest("GET", server.BaseUrl() + "/4")));
  EXPECT_EQ(server.Connections(), 3);

  // A cancelled request is gone, and the client goes on.
  client.Cancel(client.Start(MakeRequest("GET", server.BaseUrl() + "/cancelled")));
  EXPECT_EQ(client.InFlight(), 0u);
  auto answer = client.Do(MakeRequest("GET", server.BaseUrl() + "/5"));
  ASSERT_TRUE(answer) << answer.error().cause;
  EXPECT_FALSE(client.Wait(12345));
}

TEST(HttpClientTest, KeepsNoMoreThanKeepBodyOfAHugeAnswer) {
  constexpr size_t kKeep = 1 << 20;
  struct Case {
    std::string description;
    Reply reply;
    bool reusable;  // the rest was small enough to be read to its end
  };
  Reply bomb;  // 256 MiB of zeros in about 250 KiB
  bomb.headers = {{"Content-Encoding", "gzip"}};
  bomb.body = GzipBomb(size_t{256} << 20);
  Reply endless = Reply::Do(Reply::Action::Endless);
  endless.body = std::string(8192, 'e');
  const Case cases[] = {
      {"a gzip bomb", bomb, true},
      {"an endless chunked answer", endless, false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    HttpClient client(TestSettings());
    HttpRequest request = MakeRequest("GET", server.BaseUrl() + "/api/search");
    request.keepBody = kKeep;
    auto answer = client.Do(request);
    ASSERT_TRUE(answer) << c.description << ": " << answer.error().cause;
    EXPECT_TRUE(answer->bodyTruncated) << c.description;
    EXPECT_EQ(answer->body.size(), kKeep) << c.description;
    EXPECT_LE(answer->body.capacity(), kKeep) << c.description;
    EXPECT_EQ(answer->body.find_first_not_of(answer->body[0]), std::string::npos) << c.description;
    ASSERT_TRUE(client.Do(MakeRequest("GET", server.BaseUrl() + "/next"))) << c.description;
    EXPECT_EQ(server.Connections(), c.reusable ? 1 : 2) << c.description;
  }
}

TEST(HttpClientTest, AnExceptionInACallbackFailsTheRequest) {
  for (bool outOfMemory : {true, false}) {
    FakeHttpServer server;
    HttpClient client(TestSettings());
    ThrowingReader body(outOfMemory);
    auto answer = client.Do(MakeRequest("POST", server.BaseUrl() + "/import", &body));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().cause,
              outOfMemory ? "out of memory" : "unexpected failure in the HTTP client");
    EXPECT_TRUE(client.Do(MakeRequest("GET", server.BaseUrl() + "/next")));
  }
}

TEST(HttpClientTest, FollowsRedirectsByTheRequestsCodes) {
  struct Case {
    std::string description;
    std::string method;
    int status;
    bool followed;
    std::string followUpLine;
  };
  const Case cases[] = {
      {"search 301", "GET", 301, true, "GET /next HTTP/1.1"},
      {"search 302", "GET", 302, true, "GET /next HTTP/1.1"},
      {"search 303", "GET", 303, true, "GET /next HTTP/1.1"},
      {"search 307", "GET", 307, true, "GET /next HTTP/1.1"},
      {"search 308", "GET", 308, false, ""},
      {"import 302 becomes a GET", "POST", 302, true, "GET /next HTTP/1.1"},
      {"import 303 becomes a GET", "POST", 303, true, "GET /next HTTP/1.1"},
      {"import 307", "POST", 307, false, ""},
      {"import 301", "POST", 301, false, ""},
      {"delete 302", "DELETE", 302, false, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.Push(Reply::Redirect(c.status, "/next"));
    HttpClient client(TestSettings());
    StringReader body("{}");
    auto answer = client.Do(MakeRequest(c.method, server.BaseUrl() + "/start",
                                        c.method == "POST" ? &body : nullptr));
    ASSERT_TRUE(answer) << c.description << ": " << answer.error().cause;
    std::vector<RecordedRequest> requests = server.Requests();
    if (!c.followed) {
      EXPECT_EQ(answer->status, c.status) << c.description;
      EXPECT_EQ(requests.size(), 1u) << c.description;
      continue;
    }
    EXPECT_EQ(answer->status, 200) << c.description;
    EXPECT_EQ(answer->url.path, "/next") << c.description;
    ASSERT_EQ(requests.size(), 2u) << c.description;
    EXPECT_EQ(requests[1].requestLine, c.followUpLine) << c.description;
    EXPECT_EQ(requests[1].Header("Referer"), server.BaseUrl() + "/start") << c.description;
    for (const char* field : {"Content-Type", "Content-Length", "Transfer-Encoding"}) {
      EXPECT_FALSE(requests[1].HasHeader(field)) << c.description << ": " << field;
    }
    EXPECT_EQ(requests[1].rawBody, "") << c.description;
  }
}

TEST(HttpClientTest, RedirectCarriesAuthorizationOnlyWithUserInformation) {
  struct Case {
    std::string description;
    std::string location;  // "HOST" stands for the server's host and port
    std::string authorization;
  };
  const Case cases[] = {
      {"a Location without host keeps the user", "/next", "Basic dTpw"},
      {"a Location with a host and no user drops it", "http://HOST/next", ""},
      {"a Location with its own user brings it", "http://v:w@HOST/next", "Basic djp3"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    std::string location = c.location;
    if (size_t at = location.find("HOST"); at != std::string::npos) {
      location.replace(at, 4, server.HostPort());
    }
    server.Push(Reply::Redirect(302, location));
    HttpClient client(TestSettings());
    ASSERT_TRUE(client.Do(MakeRequest("GET", "http://u:p@" + server.HostPort() + "/start")))
        << c.description;
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.description;
    EXPECT_EQ(requests[1].Header("Authorization"), c.authorization) << c.description;
    EXPECT_EQ(requests[1].Header("Referer"), server.BaseUrl() + "/start") << c.description;
  }
}

TEST(HttpClientTest, BearerTokenGoesToTheFirstURLsOriginOnly) {
  enum Target { kSame, kOrigin, kOther, kOtherWithUser };
  struct Case {
    std::string description;
    std::string userInfo;
    std::vector<Target> redirects;       // where each redirect points
    std::vector<std::string> followUps;  // Authorization of each request after the first
  };
  const Case cases[] = {
      {"a path keeps it", "", {kSame}, {"Bearer t0k3n"}},
      {"the origin written out keeps it", "", {kOrigin}, {"Bearer t0k3n"}},
      {"another port drops it", "", {kOther}, {""}},
      {"back at the origin it comes again", "", {kOther, kOrigin}, {"", "Bearer t0k3n"}},
      {"it wins over user information", "u:p@", {kSame}, {"Bearer t0k3n"}},
      {"another origin's own user information gets Basic", "", {kOtherWithUser}, {"Basic djp3"}},
  };
  for (const Case& c : cases) {
    FakeHttpServer origin;
    FakeHttpServer other;
    // Which server each request reaches, and the redirect each but the last gets.
    std::vector<FakeHttpServer*> reached = {&origin};
    for (Target target : c.redirects) {
      std::string location = target == kSame            ? "/next"
                             : target == kOrigin        ? origin.BaseUrl() + "/next"
                             : target == kOther         ? other.BaseUrl() + "/next"
                                                        : "http://v:w@" + other.HostPort() + "/next";
      reached.back()->Push(Reply::Redirect(302, location));
      reached.push_back(target == kSame ? reached.back() : target == kOrigin ? &origin : &other);
    }
    HttpClient client(TestSettings());
    HttpRequest request = MakeRequest("GET", "http://" + c.userInfo + origin.HostPort() + "/start");
    request.bearerToken = "t0k3n";
    auto answer = client.Do(request);
    ASSERT_TRUE(answer) << c.description << ": " << answer.error().cause;
    std::map<FakeHttpServer*, size_t> taken;
    std::vector<std::string> authorizations;
    for (FakeHttpServer* server : reached) {
      std::vector<RecordedRequest> requests = server->Requests();
      ASSERT_LT(taken[server], requests.size()) << c.description;
      authorizations.push_back(requests[taken[server]++].Header("Authorization"));
    }
    EXPECT_EQ(authorizations[0], "Bearer t0k3n") << c.description;
    EXPECT_EQ(std::vector<std::string>(authorizations.begin() + 1, authorizations.end()), c.followUps)
        << c.description;
  }
}

TEST(HttpClientTest, RedirectFailures) {
  struct Case {
    std::string description;
    std::vector<Reply> replies;
    std::string url;  // "BASE" stands for the server's base URL
    std::string cause;
    size_t requests;
  };
  std::vector<Reply> loop(12, Reply::Redirect(302, "/loop"));
  const Case cases[] = {
      {"the tenth redirect", loop, "/loop", "stopped after 10 redirects", 10},
      {"no Location", {Reply::Status(302, "Found")}, "BASE/start",
       "302 response missing Location header", 1},
      {"a Location that does not parse", {Reply::Redirect(301, "/%zz")}, "BASE/start",
       "failed to parse Location header \"/%zz\": invalid URL escape \"%zz\"", 1},
      {"the failing URL is the redirect's target",
       {Reply::Redirect(302, "ftp://elsewhere/x")}, "ftp://elsewhere/x",
       "unsupported protocol scheme \"ftp\"", 1},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    for (const Reply& reply : c.replies) server.Push(reply);
    HttpClient client(TestSettings());
    auto answer = client.Do(MakeRequest("GET", server.BaseUrl() + "/start"));
    ASSERT_FALSE(answer) << c.description;
    std::string url = c.url;
    if (url.starts_with("BASE")) url.replace(0, 4, server.BaseUrl());
    EXPECT_EQ(answer.error().url, url) << c.description;
    EXPECT_EQ(answer.error().cause, c.cause) << c.description;
    EXPECT_EQ(server.Requests().size(), c.requests) << c.description;
  }
}

TEST(HttpClientTest, FailuresBeforeAnyAnswer) {
  struct Case {
    std::string description;
    std::string url;
    std::string failedUrl;
    std::string cause;  // "" for libcurl's own text, only checked to be there
  };
  const Case cases[] = {
      {"unsupported scheme", "ftp://h/x", "ftp://h/x", "unsupported protocol scheme \"ftp\""},
      {"no host", "http:///x", "http:///x", "http: no Host in request URL"},
      {"refused, password masked", "http://u:secret@127.0.0.1:1/x",
       "http://u:xxxxx@127.0.0.1:1/x", ""},
  };
  for (const Case& c : cases) {
    HttpClient client(TestSettings());
    auto answer = client.Do(MakeRequest("GET", c.url));
    ASSERT_FALSE(answer) << c.description;
    EXPECT_EQ(answer.error().url, c.failedUrl) << c.description;
    EXPECT_EQ(answer.error().url.find("secret"), std::string::npos) << c.description;
    if (c.cause.empty()) {
      EXPECT_NE(answer.error().cause, "") << c.description;
    } else {
      EXPECT_EQ(answer.error().cause, c.cause) << c.description;
    }
  }
}

TEST(HttpClientTest, AServerThatClosesWithoutAnsweringFailsTheRequest) {
  FakeHttpServer server;
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  HttpClient client(TestSettings());
  auto answer = client.Do(MakeRequest("DELETE", server.BaseUrl() + "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, "Empty reply from server");
}

TEST(HttpClientTest, OnlyASearchIsSentAgainWhenAKeptConnectionDies) {
  struct Case {
    std::string method;
    bool succeeds;
    size_t requests;
  };
  const Case cases[] = {{"GET", true, 3}, {"DELETE", false, 2}, {"POST", false, 2}};
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.Push(Reply{});
    server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
    HttpClient client(TestSettings());
    ASSERT_TRUE(client.Do(MakeRequest("GET", server.BaseUrl() + "/warm"))) << c.method;
    StringReader body("{\"a\":1}");
    auto answer = client.Do(
        MakeRequest(c.method, server.BaseUrl() + "/x", c.method == "POST" ? &body : nullptr));
    EXPECT_EQ(answer.has_value(), c.succeeds) << c.method;
    if (!c.succeeds) {
      EXPECT_EQ(answer.error().cause, kNotResent) << c.method;
    }
    EXPECT_EQ(server.Requests().size(), c.requests) << c.method;
  }
}

TEST(HttpClientTest, AStalledAnswerFailsButASlowOneDoesNot) {
  HttpClient::Settings settings;
  settings.stallTimeout = 400ms;
  HttpClient client(settings);
  FakeHttpServer server;
  server.Push(Reply::Do(Reply::Action::Stall));
  Reply slow;
  slow.body = "abcdefgh";
  slow.trickle = 100ms;
  server.Push(slow);

  auto stalled = client.Do(MakeRequest("GET", server.BaseUrl() + "/stall"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().cause, "no data received or sent for 400 ms");

  auto trickled = client.Do(MakeRequest("GET", server.BaseUrl() + "/slow"));
  ASSERT_TRUE(trickled) << trickled.error().cause;
  EXPECT_EQ(trickled->body, "abcdefgh");
}

TEST(HttpClientTest, BoundsTheWholeRequest) {
  HttpClient::Settings settings = TestSettings();
  settings.requestTimeout = 600ms;
  HttpClient client(settings);
  FakeHttpServer server;
  Reply trickle;  // a byte every 100 ms, never a stall, done after 4 s
  trickle.body = std::string(40, 't');
  trickle.trickle = 100ms;
  server.Push(Reply::Redirect(302, "/trickle"));
  server.Push(trickle);
  auto answer = client.Do(MakeRequest("GET", server.BaseUrl() + "/start"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().url, server.BaseUrl() + "/trickle");
  EXPECT_EQ(answer.error().cause, "request not finished after 600 ms");
  EXPECT_EQ(HttpClient::Settings{}.requestTimeout, 10min);

  // A request's own bound, shorter than the client's, holds to the millisecond, also while
  // nothing moves at all; a longer one changes nothing.
  server.Push(Reply::Do(Reply::Action::Stall));
  HttpRequest bounded = MakeRequest("DELETE", server.BaseUrl() + "/stall");
  bounded.timeout = 250ms;
  const auto started = std::chrono::steady_clock::now();
  answer = HttpClient(TestSettings()).Do(bounded);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, "request not finished after 250 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  server.Push(trickle);
  HttpRequest longer = MakeRequest("GET", server.BaseUrl() + "/trickle");
  longer.timeout = 1h;
  answer = client.Do(longer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, "request not finished after 600 ms");
}

TEST(HttpClientTest, ClosesIdleConnectionsOnTime) {
  HttpClient::Settings settings = TestSettings();
  settings.idleConnectionTimeout = 2s;
  HttpClient client(settings);
  FakeHttpServer first;
  FakeHttpServer second;
  EXPECT_EQ(client.IdleDeadline(), std::nullopt);
  client.CloseIdleConnections();  // nothing kept: nothing to do

  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Do(MakeRequest("GET", first.BaseUrl() + "/a")));
  std::optional<std::chrono::steady_clock::time_point> firstDeadline = client.IdleDeadline();
  ASSERT_TRUE(firstDeadline);
  EXPECT_GE(*firstDeadline, before + 2s);
  client.CloseIdleConnections();  // too early: the connection stays and is reused
  ASSERT_TRUE(client.Do(MakeRequest("GET", first.BaseUrl() + "/b")));
  EXPECT_EQ(first.Connections(), 1);
  firstDeadline = client.IdleDeadline();

  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(client.Do(MakeRequest("GET", second.BaseUrl() + "/a")));
  EXPECT_EQ(client.IdleDeadline(), firstDeadline) << "the oldest connection's deadline";

  // At the first deadline only the first connection has been idle for the limit.
  std::this_thread::sleep_until(*firstDeadline);
  client.CloseIdleConnections();
  for (int i = 0; i < 500 && first.ClosedConnections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first.ClosedConnections(), 1);
  EXPECT_EQ(second.ClosedConnections(), 0);
  std::optional<std::chrono::steady_clock::time_point> secondDeadline = client.IdleDeadline();
  ASSERT_TRUE(secondDeadline);
  EXPECT_GT(*secondDeadline, *firstDeadline);

  std::this_thread::sleep_until(*secondDeadline);
  client.CloseIdleConnections();
  for (int i = 0; i < 500 && second.ClosedConnections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.ClosedConnections(), 1);
  EXPECT_EQ(client.IdleDeadline(), std::nullopt);

  ASSERT_TRUE(client.Do(MakeRequest("GET", first.BaseUrl() + "/c")));
  EXPECT_EQ(first.Connections(), 2);
}

TEST(HttpClientTest, GoesThroughTheChosenProxy) {
  FakeHttpServerOptions proxyOptions;
  proxyOptions.tunnelConnect = true;
  FakeHttpServer proxy(proxyOptions);
  testlib::TestCertificates certificates = testlib::MakeTestCertificates("127.0.0.1");
  testlib::TempDir dir;
  dir.WriteFile("ca.pem", certificates.caPem);
  FakeHttpServer origin(TlsServer(certificates));

  HttpClient::Settings settings = TestSettings();
  settings.caFile = dir.Sub("ca.pem");
  std::string proxyText = "http://pu:pp@" + proxy.HostPort();
  settings.proxyFor = [&](const Url&) -> Expected<std::optional<Url>> {
    return ParseUrl(proxyText);
  };
  HttpClient client(settings);

  ASSERT_TRUE(client.Do(MakeRequest("GET", "http://example.test:8080/api/search")));
  HttpRequest tunneled = MakeRequest("GET", origin.BaseUrl() + "/api/search");
  tunneled.bearerToken = "t0k3n";
  ASSERT_TRUE(client.Do(tunneled));

  std::vector<RecordedRequest> atProxy = proxy.Requests();
  ASSERT_EQ(atProxy.size(), 2u);
  EXPECT_EQ(atProxy[0].requestLine, "GET http://example.test:8080/api/search HTTP/1.1");
  EXPECT_EQ(atProxy[0].Header("Host"), "example.test:8080");
  EXPECT_EQ(atProxy[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
  EXPECT_FALSE(atProxy[0].HasHeader("Proxy-Connection"));
  EXPECT_EQ(atProxy[1].requestLine, "CONNECT " + origin.HostPort() + " HTTP/1.1");
  EXPECT_EQ(Sorted(atProxy[1].headers), Sorted({{"Host", origin.HostPort()},
                                                 {"User-Agent", "dashsync/1.0"},
                                                 {"Proxy-Authorization", "Basic cHU6cHA="}}));
  std::vector<RecordedRequest> atOrigin = origin.Requests();
  ASSERT_EQ(atOrigin.size(), 1u);
  EXPECT_EQ(atOrigin[0].requestLine, "GET /api/search HTTP/1.1");
  EXPECT_FALSE(atOrigin[0].HasHeader("Proxy-Authorization"));
  EXPECT_EQ(atOrigin[0].Header("Authorization"), "Bearer t0k3n");

  proxyText = "::bad";
  settings.proxyFor = [](const Url&) -> Expected<std::optional<Url>> {
    return Fail("invalid proxy address \"::bad\": missing protocol scheme");
  };
  HttpClient refusing(settings);
  auto refused = refusing.Do(MakeRequest("GET", "http://example.test/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, "invalid proxy address \"::bad\": missing protocol scheme");
}

TEST(HttpClientTest, EachFieldOnceThroughAProxy) {
  struct Case {
    std::string description;
    std::string method;
    std::string userInfo;
    std::string token;
    std::string authorization;
  };
  const Case cases[] = {
      {"search with user information", "GET", "u:p@", "", "Basic dTpw"},
      {"search with a token", "GET", "", "t0k3n", "Bearer t0k3n"},
      {"delete with user information", "DELETE", "u:p@", "", "Basic dTpw"},
      {"delete with a token", "DELETE", "", "t0k3n", "Bearer t0k3n"},
      {"import with user information", "POST", "u:p@", "", "Basic dTpw"},
      {"import with a token", "POST", "", "t0k3n", "Bearer t0k3n"},
  };
  for (const Case& c : cases) {
    FakeHttpServer proxy;
    HttpClient::Settings settings = TestSettings();
    settings.proxyFor = [&](const Url&) -> Expected<std::optional<Url>> {
      return ParseUrl("http://pu:pp@" + proxy.HostPort());
    };
    HttpClient client(settings);
    StringReader body("{}");
    HttpRequest request = MakeRequest(c.method, "http://" + c.userInfo + "h.test:3000/api/x",
                                      c.method == "POST" ? &body : nullptr);
    request.bearerToken = c.token;
    ASSERT_TRUE(client.Do(request)) << c.description;
    std::vector<RecordedRequest> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.description;
    EXPECT_EQ(requests[0].requestLine, c.method + " http://h.test:3000/api/x HTTP/1.1") << c.description;
    Fields expected = {{"Host", "h.test:3000"},
                       {"User-Agent", "dashsync/1.0"},
                       {"Accept-Encoding", "gzip"},
                       {"Authorization", c.authorization},
                       {"Proxy-Authorization", "Basic cHU6cHA="}};
    if (c.method == "POST") {
      expected.emplace_back("Content-Type", "application/json");
      expected.emplace_back("Transfer-Encoding", "chunked");
    }
    EXPECT_EQ(Sorted(requests[0].headers), Sorted(expected)) << c.description;
  }
}

TEST(HttpClientTest, VerifiesTheServersCertificate) {
  testlib::TestCertificates good = testlib::MakeTestCertificates("127.0.0.1");
  testlib::TestCertificates otherHost = testlib::MakeTestCertificates("127.0.0.2");
  testlib::TempDir dir;
  dir.WriteFile("ca.pem", good.caPem);
  dir.WriteFile("other-ca.pem", otherHost.caPem);
  struct Case {
    std::string description;
    FakeHttpServerOptions server;
    std::string caFile;
    std::string cause;  // "" for success; else a part of the cause
  };
  FakeHttpServerOptions plain;
  plain.greeting = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const Case cases[] = {
      {"trusted", TlsServer(good), "ca.pem", ""},
      {"untrusted", TlsServer(good), "", "certificate"},
      {"another host's certificate", TlsServer(otherHost),
       "other-ca.pem", "127.0.0.1"},
      {"a plain HTTP answer", plain, "ca.pem",
       "http: server gave HTTP response to HTTPS client"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server(c.server);
    HttpClient::Settings settings = TestSettings();
    if (!c.caFile.empty()) settings.caFile = dir.Sub(c.caFile);
    settings.caDir = dir.Path();  // holds no hashed certificates: trusts nothing by itself
    HttpClient client(settings);
    auto answer = client.Do(MakeRequest("GET", "https://" + server.HostPort() + "/x"));
    if (c.cause.empty()) {
      EXPECT_TRUE(answer) << c.description << ": " << answer.error().cause;
    } else {
      ASSERT_FALSE(answer) << c.description;
      EXPECT_NE(answer.error().cause.find(c.cause), std::string::npos)
          << c.description << ": " << answer.error().cause;
    }
  }
}

TEST(HttpClientTest, BoundsTheTlsHandshake) {
  FakeHttpServer silent;  // reads the client's hello as the start of a request, says nothing
  HttpClient::Settings settings = TestSettings();
  settings.tlsHandshakeTimeout = 300ms;
  HttpClient client(settings);
  auto answer = client.Do(MakeRequest("GET", "https://" + silent.HostPort() + "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause, "TLS handshake timeout");
}

TEST(HttpClientTest, RedirectFromHttpsToHttpSendsNoReferer) {
  testlib::TestCertificates certificates = testlib::MakeTestCertificates("127.0.0.1");
  testlib::TempDir dir;
  dir.WriteFile("ca.pem", certificates.caPem);
  FakeHttpServer secure(TlsServer(certificates));
  FakeHttpServer plain;
  secure.Push(Reply::Redirect(302, plain.BaseUrl() + "/next"));
  HttpClient::Settings settings = TestSettings();
  settings.caFile = dir.Sub("ca.pem");
  HttpClient client(settings);
  ASSERT_TRUE(client.Do(MakeRequest("GET", secure.BaseUrl() + "/start")));
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_FALSE(plain.Requests()[0].HasHeader("Referer"));
}

TEST(HttpClientTest, DefaultSettingsTakeTheRootsFromTheEnvironment) {
  auto settings = HttpClient::DefaultSettings([](const char* name) -> const char* {
    std::string_view wanted(name);
    if (wanted == "SSL_CERT_FILE") return "/etc/roots.pem";
    if (wanted == "SSL_CERT_DIR") return "/etc/roots";
    return nullptr;
  });
  EXPECT_EQ(settings.caFile, "/etc/roots.pem");
  EXPECT_EQ(settings.caDir, "/etc/roots");
  EXPECT_TRUE(settings.proxyFor);
}

}  // namespace
}  // namespace support
