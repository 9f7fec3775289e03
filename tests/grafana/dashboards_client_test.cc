/*
 * Drives a dashboards client over real loopback HTTP and checks both what it sends and what it
 * makes of the answers. A test queues replies on its own fake server, runs client operations, then
 * compares the requests the server recorded, in order, with the expected ones. Results have two
 * layers: the outer one fails when an operation got no usable answer, while a refusal sent by the
 * server is mostly carried inside a successful result. Search differs, since an answer it can't
 * decode is an outer failure. Most tests are tables whose loop starts a fresh server and client
 * for each row, so no queued reply or token passes from one row to the next.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "grafana/dashboard_decoder.h"
#include "grafana/grafana.h"
#include "testlib/string_reader.h"
#include "testlib/fake_http_server.h"
#include "testlib/temp_dir.h"

namespace grafana {
namespace {

using testlib::FakeHttpServer;
using testlib::Reply;

// Each call makes its own HTTP client and Clientset, so a token loaded through one result is
// unknown to the next. The Clientset is a temporary that is gone when the caller gets the pointer,
// so the returned object has to work without it.
std::unique_ptr<DashboardsInterface> clientFor(const std::string& baseUrl, ClientOptions options = {}) {
  support::HttpClient::Settings settings;
  // This is longer than the 300 ms write timeout used further down, so in those cases the write
  // timeout is what ends a stalled request.
  settings.stallTimeout = std::chrono::seconds(5);
  return Clientset(baseUrl, std::make_shared<support::HttpClient>(settings), std::move(options)).Dashboards();
}

// Leaves the uid and type empty, so a delete of this hit has nothing to fall back on after a 404
// for the slug.
GrafanaDashboard hitWithUri(std::string uri) {
  GrafanaDashboard hit;
  hit.Uri = std::move(uri);
  return hit;
}

// An empty type is treated as a dashboard: the delete cases that leave it out still expect the uid
// fallback and reported refusals, whereas "dash-folder" and "snapshot" get one request and no
// refusal.
GrafanaDashboard hit(std::string uri, std::string uid, std::string type = "") {
  GrafanaDashboard hit;
  hit.Uri = std::move(uri);
  hit.Uid = std::move(uid);
  hit.Type = std::move(type);
  return hit;
}

// Set `gzip` for a body given here as plain text. A body that is compressed already leaves it
// false and adds its own Content-Encoding header, as the 64 MiB tests do.
Reply answer(int status, std::string reason, std::string body, bool gzip = false) {
  Reply reply = Reply::Status(status, std::move(reason));
  reply.body = std::move(body);
  reply.gzip = gzip;
  return reply;
}

// Keeps the full line with the HTTP version and leaves bodies out; sent() below drops the version
// and adds the body.
std::vector<std::string> requestLines(const FakeHttpServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.Requests()) lines.push_back(request.requestLine);
  return lines;
}

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, which makes bind() pick a free one; getsockname() then writes
  // the chosen port back into this same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order. By now the socket is closed without ever having
  // listened, so a connection to the port finds no listener.
  return ntohs(addr.sin_port);
}

// One reply is queued for four requests; the server goes on answering once its queue is used up,
// which many tests here rely on.
TEST(DashboardsClientTest, EachOperationsRequest) {
  FakeHttpServer server;
  server.Push(answer(200, "OK", "[]"));
  auto client = clientFor(server.BaseUrl());
  testlib::StringReader body(R"({"dashboard":{}})");
  testlib::StringReader empty("");
  ASSERT_TRUE(client->Search());
  ASSERT_TRUE(client->Delete(hitWithUri("db/my-board")));
  ASSERT_TRUE(client->Create(body));
  ASSERT_TRUE(client->Create(empty));
  auto requests = server.Requests();
  // This has to be an ASSERT: the lines below index four requests and would read past the end if
  // fewer had arrived.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].requestLine, "GET /api/search HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "DELETE /api/dashboards/db/my-board HTTP/1.1");
  EXPECT_EQ(requests[2].requestLine, "POST /api/dashboards/import HTTP/1.1");
  EXPECT_EQ(requests[2].body, R"({"dashboard":{}})");
  // A reader's length isn't known up front, so its body goes out in chunks. The empty reader is
  // the exception and is sent with a length of 0.
  EXPECT_EQ(requests[2].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[3].Header("Content-Length"), "0");
  for (size_t i = 0; i < requests.size(); ++i) {
    // Requests 2 and 3 are the two creates. The search and the delete have no body and so must
    // carry no Content-Type.
    EXPECT_EQ(requests[i].HasHeader("Content-Type"), i >= 2) << i;
    EXPECT_FALSE(requests[i].HasHeader("Authorization")) << i;
    if (i >= 2) {
      EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    }
  }
}

TEST(DashboardsClientTest, BaseUrlIsUsedAsText) {
  struct Case {
    const char* description;
    std::string suffix;  // after "http://" + host:port
    // A blank is escaped on the way out, so "a b" becomes "a%20b", but an existing escape and a
    // slash pass unchanged, so "c%41/d" is sent as it stands.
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
    // A body of "null" decodes to no hits, so the search succeeds. The delete after it is answered
    // from beyond the queue.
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

// User information in the base URL has two effects: it becomes a Basic Authorization header, and
// its password is shown as "xxxxx" wherever the URL appears in an error message. Both the
// connection failure and the URL parse failure are checked, as each builds a message with the URL
// in it.
TEST(DashboardsClientTest, UserInformationAuthorizesAndIsMaskedInMessages) {
  FakeHttpServer server;
  auto client = clientFor("http://admin:s3cret@" + server.HostPort());
  ASSERT_TRUE(client->Delete(hitWithUri("db/a")));
  // Basic authentication carries "user:password" in base64, taken here from the URL.
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Basic YWRtaW46czNjcmV0");

  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  auto search = clientFor("http://admin:s3cret@" + dead)->Search();
  ASSERT_FALSE(search);
  // Just the start is compared, because what follows the URL is the transport's own description of
  // the failure.
  EXPECT_TRUE(search.error().Message().starts_with("Get http://admin:xxxxx@" + dead + "/api/search: "))
      << search.error().Message();
  EXPECT_EQ(search.error().Message().find("s3cret"), std::string::npos);
  testlib::StringReader body("{}");
  // "%zz" is no valid escape, as z is not a hex digit, so the create fails while the URL is
  // parsed. The password has to be masked on this path too.
  auto create = clientFor("http://admin:s3cret@" + dead + "/%zz")->Create(body);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().Message(),
            "parse http://admin:xxxxx@" + dead + "/%zz/api/dashboards/import: invalid URL escape \"%zz\"");
}

// Fixes the wording callers see when no answer arrives: search and create give the method word and
// the URL before the cause, delete gives the cause alone.
TEST(DashboardsClientTest, FailureMessages) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  auto client = clientFor(dead);
  testlib::StringReader body("{}");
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
  // Comparing the first 20 characters shows that both messages carry the same cause while staying
  // clear of the elapsed time later in the text.
  EXPECT_EQ(deleted.error().Message().substr(0, 20), searchCause.substr(0, 20));
  EXPECT_EQ(deleted.error().Message().find("Delete"), std::string::npos);
  EXPECT_EQ(deleted.error().Message().find("/api/"), std::string::npos);

  auto schemeless = clientFor("localhost:3000")->Search();
  ASSERT_FALSE(schemeless);
  EXPECT_EQ(schemeless.error().Message(),
            "Get localhost:3000/api/search: unsupported protocol scheme \"localhost\"");
}

// The decoder's own text for a body, which a refused search's message begins with.
std::string decoderText(const std::string& body) {
  auto decoded = DecodeDashboards(std::string_view(body));
  // The marker makes an expectation visibly wrong if a body meant to be undecodable turns out to
  // decode, where an empty string could go unnoticed.
  return decoded ? "(decodes)" : decoded.error().Message();
}

// Search judges an answer by whether it decodes, not by its status: a 500 with "[]" is a success
// without hits, and a 200 with HTML is an error. The status and body are added in brackets just
// for undecodable answers outside 2xx. The quoted body loses its trailing newline and is cut at
// 200 bytes: "<" and 300 y's, 301 bytes, come out as "<" and 199 y's.
TEST(DashboardsClientTest, SearchDecodesAndARefusedOneSaysSo) {
  const std::string page = "<html><body>Internal error</body></html>\n";
  const std::string unauthorized = R"({"message":"Unauthorized"})";
  struct Case {
    const char* description;
    Reply reply;
    // One string serves both outcomes, so a row expecting hits also fails when the search returns
    // an error, and the reverse.
    std::string want;  // decoded slugs joined by ",", or the error message
  } cases[] = {
      {"hits", answer(200, "OK", R"([{"id":1,"uri":"db/a"},{"id":2,"uri":"b"}])"), "a,b"},
      {"null", answer(200, "OK", "null"), ""},
      {"gzip answer", answer(200, "OK", R"([{"uri":"db/z"}])", true), "z"},
      {"a refusal that decodes is no error", answer(500, "Internal Server Error", "[]"), ""},
      {"2xx HTML page: the decoder's text alone", answer(200, "OK", "<html>"), decoderText("<html>")},
      {"2xx empty body", answer(204, "No Content", ""), "EOF"},
      {"500 HTML page", answer(500, "Internal Server Error", page),
       decoderText(page) + " (server answered 500 Internal Server Error: <html><body>Internal error</body></html>)"},
      {"401 JSON object", answer(401, "Unauthorized", unauthorized),
       decoderText(unauthorized) + " (server answered 401 Unauthorized: " + unauthorized + ")"},
      {"404 empty body", answer(404, "Not Found", ""), "EOF (server answered 404 Not Found)"},
      {"no reason phrase", answer(502, "", "x"), decoderText("x") + " (server answered 502: x)"},
      {"body cut at 200 bytes", answer(503, "Service Unavailable", "<" + std::string(300, 'y')),
       decoderText("<") + " (server answered 503 Service Unavailable: <" + std::string(199, 'y') + ")"},
  };
  // The wanted messages are built from the decoder's own text and would follow it through any
  // change; this line pins that text itself for one body.
  EXPECT_TRUE(decoderText(unauthorized).starts_with("json: cannot unmarshal object")) << decoderText(unauthorized);
  for (auto& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    auto hits = clientFor(server.BaseUrl())->Search();
    std::string got;
    if (!hits) {
      got = hits.error().Message();
    } else {
      // Slugs are joined in answer order. The hit with uri "b" shows that a uri without the "db/"
      // prefix is its own slug.
      for (const auto& hit : *hits) got += (got.empty() ? "" : ",") + hit.Slug();
    }
    EXPECT_EQ(got, c.want) << c.description;
  }
}

// A search page of `count` hits numbered from `first`, with uids unless `uids` is false. A `tag`
// changes the titles, and with uids the uris too: the same dashboards, renamed meanwhile.
std::string page(int first, int count, bool uids = true, const std::string& tag = "") {
  // Hit n has the id n, the uid "un" and the uri "db/sn". For example, page(991, 1000, true, "'")
  // repeats uids u991 to u1000 of a first page, but with the uris "db/s991'" and so on, so those
  // hits can be matched by uid alone.
  std::string body = "[";
  for (int i = first; i < first + count; ++i) {
    if (i > first) body += ",";
    std::string n = std::to_string(i);
    // Without uids the tag stays out of the uri, which is then what identifies a hit. The tagged
    // title still makes the page differ from the one before, so it isn't taken for a repeated
    // page.
    body += R"({"id":)" + n + (uids ? R"(,"uid":"u)" + n + "\"" : "") + R"(,"title":"T)" + tag +
            R"(","uri":"db/s)" + n + (uids ? tag : "") + R"(","type":"dash-db"})";
  }
  return body + "]";
}

// The first request has no parameters at all; the limit and page number appear from page 2 on.
std::string target(int pageNumber) {
  return pageNumber == 1 ? "GET /api/search HTTP/1.1"
                         : "GET /api/search?limit=1000&page=" + std::to_string(pageNumber) + " HTTP/1.1";
}

// A page of 1,000 hits counts as full and leads to one more request; a shorter page, an empty one
// or "null" ends the search. A page identical to the one before also ends it, since a server that
// ignores the parameters would send the same hits for ever. Overlap is dropped: pages with 1 to
// 1000, 991 to 1990 and 1991 to 1993 give 1,993 hits.
TEST(DashboardsClientTest, SearchReadsEveryPage) {
  struct Case {
    const char* description;
    // Bodies in the order the server sends them; a search that asks for more or fewer pages shows
    // up in the request lines.
    std::vector<std::string> pages;
    int requests;
    std::vector<int> want;  // hit numbers: first, last and count
  } cases[] = {
      {"999 hits: today's one request", {page(1, 999)}, 1, {1, 999, 999}},
      {"2,500 hits in three pages", {page(1, 1000), page(1001, 1000), page(2001, 500)}, 3, {1, 2500, 2500}},
      {"exactly 1,000: one more request, an empty page", {page(1, 1000), "[]"}, 2, {1, 1000, 1000}},
      {"a server ignoring the parameters: stop at the repeated page", {page(1, 1000), page(1, 1000)}, 2,
       {1, 1000, 1000}},
      {"a hit on two pages is kept once, by uid", {page(1, 1000), page(991, 1000, true, "'"), page(1991, 3)}, 3,
       {1, 1993, 1993}},
      {"by uri when hits have no uid", {page(1, 1000, false), page(996, 1000, false, "'"), "null"}, 3,
       {1, 1995, 1995}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    for (const auto& body : c.pages) server.Push(answer(200, "OK", body));
    auto hits = clientFor(server.BaseUrl())->Search();
    // The text after << is evaluated only if the assertion fails, so error() isn't called on a
    // successful result. The other assertions here that stream an error or a refusal depend on
    // this too.
    ASSERT_TRUE(hits) << c.description << ": " << hits.error().Message();
    std::vector<std::string> want;
    for (int i = 1; i <= c.requests; ++i) want.push_back(target(i));
    EXPECT_EQ(requestLines(server), want) << c.description;
    ASSERT_EQ(static_cast<int>(hits->size()), c.want[2]) << c.description;
    EXPECT_EQ(hits->front().Id, c.want[0]) << c.description;
    EXPECT_EQ(hits->back().Id, c.want[1]) << c.description;
    // Ids rise from page to page in the test data, so a strict rise in the result proves both that
    // the order was kept and that no hit appears twice.
    for (size_t i = 1; i < hits->size(); ++i) {
      ASSERT_LT((*hits)[i - 1].Id, (*hits)[i].Id) << c.description << ": pages' order kept, each hit once";
    }
  }
}

// Checks the upper limit on requests, which is needed against a server that keeps sending full and
// differing pages.
TEST(DashboardsClientTest, SearchStopsAfterAThousandPages) {
  // Every page full and different from the one before; all hits the same dashboard.
  FakeHttpServer server;
  for (int p = 1; p <= 1000; ++p) {
    std::string body = "[";
    // The 1,000 hits on page p all have the id p and neither uid nor uri. Each page is thus full
    // and unlike the one before it, so neither of the usual reasons to stop applies and the page
    // limit has to end the search.
    for (int i = 0; i < 1000; ++i) body += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(p) + "}";
    server.Push(answer(200, "OK", body + "]"));
  }
  auto hits = clientFor(server.BaseUrl())->Search();
  ASSERT_TRUE(hits) << hits.error().Message();
  auto lines = requestLines(server);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.back(), target(1000));
  // Out of the million hits sent, a thousand remain.
  EXPECT_EQ(hits->size(), 1000u);
}

// A search is all or nothing: hits from earlier pages are given up when a later page can't be
// decoded or gets no answer, so a caller never takes a partial list for the full one.
TEST(DashboardsClientTest, AFailingPageFailsTheSearch) {
  FakeHttpServer server;
  server.Push(answer(200, "OK", page(1, 1000)));
  server.Push(answer(500, "Internal Server Error", "<html>"));
  auto hits = clientFor(server.BaseUrl())->Search();
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().Message(), decoderText("<html>") + " (server answered 500 Internal Server Error: <html>)");

  // Here pages 1 and 2 arrive whole and the connection is closed on page 3, so the failure is one
  // of transport instead of decoding.
  FakeHttpServer closing;
  closing.Push(answer(200, "OK", page(1, 1000)));
  closing.Push(answer(200, "OK", page(1001, 1000)));
  closing.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  closing.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));  // a GET may be sent twice
  hits = clientFor(closing.BaseUrl())->Search();
  ASSERT_FALSE(hits);
  // The message holds the URL of the page that failed, parameters included, not that of the first
  // request.
  EXPECT_TRUE(hits.error().Message().starts_with("Get " + closing.BaseUrl() + "/api/search?limit=1000&page=3: "))
      << hits.error().Message();
}

// A gzip stream of `size` blanks inside "[" and "]", made without holding them.
std::string gzippedBlankArray(size_t size) {
  // Zeroed allocator fields tell zlib to use its default memory functions.
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
  // format. EXPECT is used because a fatal gtest assertion can't appear in a function that returns
  // a value.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  // The one 1 MiB chunk of blanks is fed again and again, so the uncompressed text never exists as
  // a whole, even for a size of 1 GiB.
  std::string chunk(1 << 20, ' ');
  std::string buffer(1 << 16, '\0');
  // Compresses one piece of input and appends whatever output is ready. A completely filled buffer
  // means that more output may be waiting, so deflate() is called again until it leaves room;
  // stopping sooner could lose the end of the stream.
  auto pump = [&](std::string_view in, int flush) {
    // zlib declares its input pointer as non-const but only reads through it, so casting away
    // const is harmless for the chunk.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      // Takes the bytes written in this round and not the whole buffer, whose rest holds old data.
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  pump("[", Z_NO_FLUSH);
  for (size_t left = size; left > 0;) {
    // The last piece may be shorter. For 64 MiB less 2 blanks there are 63 full chunks and then
    // one of 1,048,574.
    size_t n = std::min(left, chunk.size());
    pump(std::string_view(chunk).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  // Z_FINISH makes deflate() write out what it still holds along with the gzip trailer, and so has
  // to come with the last input.
  pump("]", Z_FINISH);
  deflateEnd(&stream);
  return out;
}

long peakRssKiB() {
  // The figure is the highest resident size the process has reached so far, and it never falls. A
  // difference of two readings therefore shows new peaks and not current use. Linux gives it in
  // KiB.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The limit applies to decoded bytes, as the compressed body is far smaller. With the two brackets
// the first size decodes to 67,108,864 bytes, exactly 64 MiB, and must pass; the second has one
// byte more and must fail.
TEST(DashboardsClientTest, SearchAnswerIsBoundedAt64MiB) {
  constexpr size_t kBound = 64 * 1024 * 1024;
  for (size_t blanks : {kBound - 2, kBound - 1}) {  // between "[" and "]": the bound, then a byte more
    FakeHttpServer server;
    Reply reply = answer(200, "OK", gzippedBlankArray(blanks));
    // The body is compressed already, so the header is set by hand and the reply's own gzip flag
    // stays off.
    reply.headers.emplace_back("Content-Encoding", "gzip");
    server.Push(reply);
    auto hits = clientFor(server.BaseUrl())->Search();
    if (blanks + 2 == kBound) {
      ASSERT_TRUE(hits) << hits.error().Message();
      // JSON ignores blanks between the brackets, so the huge body is simply an empty list.
      EXPECT_TRUE(hits->empty());
    } else {
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error().Message(), "Get " + server.BaseUrl() + "/api/search: search answer larger than 64 MiB");
    }
  }
}

// Failing with the right message isn't enough: an implementation that decoded the whole answer
// before checking its size would give the same message. The memory reading tells the two apart.
TEST(DashboardsClientTest, AGzipBombKeepsMemoryNearTheBound) {
  FakeHttpServer server;
  Reply reply = answer(200, "OK", gzippedBlankArray(size_t{1} << 30));  // 1 GiB once decoded
  reply.headers.emplace_back("Content-Encoding", "gzip");
  server.Push(reply);
  // Read after the compressed body has been built, so that the cost of building it isn't counted
  // against the search.
  long before = peakRssKiB();
  auto hits = clientFor(server.BaseUrl())->Search();
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().Message(), "Get " + server.BaseUrl() + "/api/search: search answer larger than 64 MiB");
  // Both readings are in KiB, so 400 * 1024 is 400 MiB, well below the 1 GiB that holding the
  // decoded answer would take.
  EXPECT_LT(peakRssKiB() - before, 400 * 1024) << "peak memory grew by more than 400 MiB";
}

// A delete goes to the slug first. Just a 404, and only for a dashboard hit that has a uid, leads
// to a second request by uid; a 500 or 403 for the slug is reported at once. Redirects are not
// followed, so a 302 is a refusal. For folders and other types one request is sent and its answer
// is never reported as a refusal.
TEST(DashboardsClientTest, DeleteFallsBackToTheUidAndReportsRefusals) {
  const std::string gone = R"({"message":"Dashboard not found"})";
  struct Case {
    const char* description;
    GrafanaDashboard hit;
    // A row with two replies expects two requests. The refusal, if there is one, has the status of
    // the last reply.
    std::vector<Reply> replies;
    std::vector<std::string> lines;  // the request lines sent
    std::string refusal;             // "" for none
  } cases[] = {
      {"old server: the slug delete works", hit("db/nodes", "k8s-nodes"), {answer(200, "OK", "{}")},
       {"DELETE /api/dashboards/db/nodes HTTP/1.1"}, ""},
      {"current server: 404, then the uid",
       hit("db/nodes", "k8s-nodes", "dash-db"),
       {answer(404, "Not Found", gone), answer(200, "OK", "{}")},
       {"DELETE /api/dashboards/db/nodes HTTP/1.1", "DELETE /api/dashboards/uid/k8s-nodes HTTP/1.1"}, ""},
      {"uid escaped as the slug is", hit("db/a", "a b"), {Reply::Status(404, "Not Found"), Reply::Status(204)},
       {"DELETE /api/dashboards/db/a HTTP/1.1", "DELETE /api/dashboards/uid/a%20b HTTP/1.1"}, ""},
      {"uid delete refused", hit("db/nodes", "k8s-nodes"),
       {Reply::Status(404, "Not Found"), answer(403, "Forbidden", "{\"message\":\"Access\ndenied\"}\n")},
       {"DELETE /api/dashboards/db/nodes HTTP/1.1", "DELETE /api/dashboards/uid/k8s-nodes HTTP/1.1"},
       "server answered 403 Forbidden: {\"message\":\"Access denied\"}"},
      {"uid delete not followed", hit("db/a", "u"), {Reply::Status(404, "Not Found"), Reply::Redirect(302, "/x")},
       {"DELETE /api/dashboards/db/a HTTP/1.1", "DELETE /api/dashboards/uid/u HTTP/1.1"},
       "server answered 302 Redirect"},
      {"404 without a uid", hit("db/gone", ""), {answer(404, "Not Found", gone)},
       {"DELETE /api/dashboards/db/gone HTTP/1.1"}, "server answered 404 Not Found: " + gone},
      {"500: no second request", hit("db/a", "u"), {Reply::Status(500, "Internal Server Error")},
       {"DELETE /api/dashboards/db/a HTTP/1.1"}, "server answered 500 Internal Server Error"},
      {"slug delete refused 403", hit("db/a", "u"), {answer(403, "", "no")}, {"DELETE /api/dashboards/db/a HTTP/1.1"},
       "server answered 403: no"},
      {"folder: one request, never refused", hit("db/team", "f1", "dash-folder"),
       {Reply::Status(404, "Not Found")}, {"DELETE /api/dashboards/db/team HTTP/1.1"}, ""},
      {"other type: one request, never refused", hit("db/x", "f1", "snapshot"), {Reply::Status(500)},
       {"DELETE /api/dashboards/db/x HTTP/1.1"}, ""},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    for (auto& reply : c.replies) server.Push(reply);
    auto deleted = clientFor(server.BaseUrl())->Delete(c.hit);
    // There are three levels here: `deleted` tells whether an answer came, `*deleted` whether it
    // was a refusal, and `**deleted` is the refusal itself.
    ASSERT_TRUE(deleted) << c.description << ": " << deleted.error().Message();
    // Comparing the whole list also catches a request too many, such as a uid delete after a 500.
    EXPECT_EQ(requestLines(server), c.lines) << c.description;
    if (c.refusal.empty()) {
      EXPECT_FALSE(*deleted) << c.description << ": " << (*deleted)->Message;
    } else {
      ASSERT_TRUE(*deleted) << c.description;
      EXPECT_EQ(**deleted, (Refusal{c.replies.back().status, c.refusal})) << c.description;
    }
  }
}

// The second request of a delete must carry the same header fields as the first, credentials
// included, or it would be refused where the first was let in. If it gets no answer, the delete
// fails with the cause alone, just as for the slug request.
TEST(DashboardsClientTest, UidDeleteCarriesTheSameFieldsAndItsFailureIsTheCause) {
  FakeHttpServer server;
  server.Push(Reply::Status(404, "Not Found"));
  server.Push(Reply::Status(200, "OK"));
  ASSERT_TRUE(clientFor("http://admin:s3cret@" + server.HostPort())->Delete(hit("db/a", "u")));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].HeaderNames(), requests[0].HeaderNames());
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic YWRtaW46czNjcmV0");

  FakeHttpServer closing;
  closing.Push(Reply::Status(404, "Not Found"));
  // One such reply is enough: a GET may be sent again after a lost connection, but a delete may
  // not, because the server could have acted on it already. The count of two requests, one by slug
  // and one by uid, confirms this.
  closing.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  auto deleted = clientFor(closing.BaseUrl())->Delete(hit("db/a", "u"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(closing.Requests().size(), 2u) << "a delete is never sent twice";
  EXPECT_FALSE(deleted.error().Message().empty());
  EXPECT_EQ(deleted.error().Message().find("/api/"), std::string::npos) << deleted.error().Message();
}

// A refused import is a successful result with a refusal inside. A 307 isn't followed, while a 302
// or 303 is, and even a 200 at its end counts as a refusal because that page imported nothing.
// When the final page refuses as well, the message gives its URL in place of the import URL.
TEST(DashboardsClientTest, RefusedImportIsAnError) {
  // The two bytes of the accented letter are numbers 200 and 201, so a cut at 200 bytes would
  // leave half a character. The expected message stops after 199.
  const std::string longBody = std::string(199, 'x') + "\xC3\xA9" + "tail";  // "é" straddles byte 200
  const std::string named = R"({"uid":"u"})";
  struct Case {
    const char* description;
    std::vector<Reply> replies;
    std::string want;  // "Post {base}...", {base} standing for the server's URL; "" for success
  } cases[] = {
      {"accepted", {answer(200, "OK", named)}, ""},
      {"malformed dashboard", {answer(400, "Bad Request", "{\"message\":\"bad\ndata\"}\n")},
       "Post {base}/api/dashboards/import: server answered 400 Bad Request: {\"message\":\"bad data\"}"},
      {"body cut at 200 bytes, not inside a character",
       {answer(412, "Precondition Failed", longBody)},
       "Post {base}/api/dashboards/import: server answered 412 Precondition Failed: " + std::string(199, 'x')},
      {"no body", {Reply::Status(401, "Unauthorized")},
       "Post {base}/api/dashboards/import: server answered 401 Unauthorized"},
      {"307 is not followed", {Reply::Redirect(307, "/elsewhere")},
       "Post {base}/api/dashboards/import: server answered 307 Redirect"},
      {"302 to a page that answers 200: nothing imported", {Reply::Redirect(302, "/login"), answer(200, "OK", named)},
       "Post {base}/api/dashboards/import: redirected to {base}/login (answered 200 OK): nothing was imported"},
      {"303 to a page without a reason", {Reply::Redirect(303, "/x"), Reply::Status(204)},
       "Post {base}/api/dashboards/import: redirected to {base}/x (answered 204): nothing was imported"},
      {"302 to a refusal: named by the final URL", {Reply::Redirect(302, "/login"), Reply::Status(404, "Not Found")},
       "Post {base}/login: server answered 404 Not Found"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    // The replies are queued twice because each row runs two creates on this server, first from a
    // reader and then from memory.
    for (int twice = 0; twice < 2; ++twice) {
      for (auto& reply : c.replies) server.Push(reply);
    }
    std::string want = c.want;
    // The server's port isn't known until it runs, so the URL is filled in here. The 6 is the
    // length of "{base}", and the loop ends once no marker is left.
    for (size_t at; (at = want.find("{base}")) != std::string::npos;) want.replace(at, 6, server.BaseUrl());
    testlib::StringReader stream("{}");
    auto streamed = clientFor(server.BaseUrl())->Create(stream);
    ASSERT_TRUE(streamed) << c.description << ": " << streamed.error().Message();
    if (want.empty()) {
      EXPECT_FALSE(streamed->refusal) << c.description << ": " << streamed->refusal->Message;
    } else {
      ASSERT_TRUE(streamed->refusal) << c.description;
      // The status is that of the last answer: a 302 followed by a 200 is refused with status 200,
      // not 302.
      EXPECT_EQ(*streamed->refusal, (Refusal{c.replies.back().status, want})) << c.description;
    }
    auto held = clientFor(server.BaseUrl())->Create(std::string_view("{}"));
    ASSERT_TRUE(held) << c.description << ": " << held.error().Message();
    // Comparing whole results keeps the two ways of passing a body from drifting apart in their
    // refusals or names.
    EXPECT_EQ(*held, *streamed) << c.description << ": a body held in memory, the same";
  }
}

// A 2xx import has to name the dashboard by a non-empty string in "uid" or "importedUri"; one of
// them is enough. Field names match in any case, values of other kinds count as missing, and an
// answer that breaks off still yields the fields before the break. With neither, the import is a
// refusal that has the 2xx status. A refused status gives no names, even when its body holds them.
TEST(DashboardsClientTest, ImportAnswerNamesTheDashboard) {
  // Longer than the 64 KiB that are read, so the uri placed after the padding is out of reach
  // while the uid before it is still found.
  const std::string pad(70 * 1024, 'p');
  const std::string unnamed = ": server answered 200 OK without naming the dashboard";
  struct Case {
    const char* description;
    Reply reply;
    std::string uid;
    std::string importedUri;
    std::string refusal;  // after "Post URL"; "" for none
  } cases[] = {
      {"current server",
       answer(200, "OK",
              R"({"pluginId":"","title":"Nodes","imported":true,"importedUri":"db/nodes",)"
              R"("importedUrl":"/d/k8s-nodes/nodes","slug":"nodes","uid":"k8s-nodes","dashboardId":7})"),
       "k8s-nodes", "db/nodes"},
      {"server before 8.4: importedUri alone", answer(200, "OK", R"({"imported":true,"importedUri":"db/x"})"), "",
       "db/x"},
      {"names in another case, escapes", answer(200, "OK", R"({"UID":"a\u00e9","ImportedURI":"db\/x"})"),
       "a\xC3\xA9", "db/x"},
      {"broken off: what came before", answer(200, "OK", R"({"uid":"u1","importedUri":)"), "u1", ""},
      {"gzip answer", answer(200, "OK", R"({"uid":"z","importedUri":"db/z"})", true), "z", "db/z"},
      {"within the first 64 KiB", answer(200, "OK", R"({"uid":"early","pad":")" + pad + R"(","importedUri":"late"})"),
       "early", ""},
      {"neither", answer(200, "OK", R"({"slug":"x","imported":true})"), "", "",
       unnamed + R"(: {"slug":"x","imported":true})"},
      {"empty strings", answer(200, "OK", R"({"uid":"","importedUri":""})"), "", "",
       unnamed + R"(: {"uid":"","importedUri":""})"},
      {"other kinds", answer(200, "OK", R"({"uid":7,"importedUri":null})"), "", "",
       unnamed + R"(: {"uid":7,"importedUri":null})"},
      {"not an object", answer(201, "Created", R"(["uid","x"])"), "", "",
       R"(: server answered 201 Created without naming the dashboard: ["uid","x"])"},
      {"a sign-in page", answer(200, "OK", "<html>\n<b>Sign in</b>\n"), "", "", unnamed + ": <html> <b>Sign in</b>"},
      {"empty", answer(200, "OK", ""), "", "", unnamed},
      {"a refusal names nothing", answer(412, "Precondition Failed", R"({"uid":"x","importedUri":"db/x"})"), "", "",
       R"(: server answered 412 Precondition Failed: {"uid":"x","importedUri":"db/x"})"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    testlib::StringReader body("{}");
    auto created = clientFor(server.BaseUrl())->Create(body);
    ASSERT_TRUE(created) << c.description << ": " << created.error().Message();
    EXPECT_EQ(created->Uid, c.uid) << c.description;
    EXPECT_EQ(created->ImportedUri, c.importedUri) << c.description;
    if (c.refusal.empty()) {
      EXPECT_FALSE(created->refusal) << c.description << ": " << created->refusal->Message;
    } else {
      ASSERT_TRUE(created->refusal) << c.description;
      // Each refusal text in the table starts with its own colon, so joining it to the method and
      // URL gives the full message.
      EXPECT_EQ(*created->refusal,
                (Refusal{c.reply.status, "Post " + server.BaseUrl() + "/api/dashboards/import" + c.refusal}))
          << c.description;
    }
  }
}

// The token is kept in the client and changes only through LoadToken(). Six replies match six
// requests: a search, a delete by slug and by uid, a create, and then one search after each of the
// two later loads.
TEST(DashboardsClientTest, TokenGoesOnEveryRequestAndIsReadAtEachLoad) {
  testlib::TempDir dir;
  // The white space around the token must not reach the header; the expected value below has none.
  dir.WriteFile("token", "  glsa_first\n");
  FakeHttpServer server;
  server.Push(answer(200, "OK", "[]"));
  server.Push(Reply::Status(404, "Not Found"));
  server.Push(Reply::Status(200, "OK"));
  server.Push(answer(200, "OK", "{}"));
  server.Push(answer(200, "OK", "[]"));
  server.Push(answer(200, "OK", "[]"));
  auto client = clientFor(server.BaseUrl(), {.tokenFile = dir.Sub("token")});
  ASSERT_TRUE(client->LoadToken());
  testlib::StringReader body("{}");
  ASSERT_TRUE(client->Search());
  ASSERT_TRUE(client->Delete(hit("db/a", "u")));
  ASSERT_TRUE(client->Create(body));
  dir.WriteFile("token", "glsa_second");  // the Secret rotated
  ASSERT_TRUE(client->LoadToken());
  ASSERT_TRUE(client->Search());
  // A file with nothing but white space makes the load fail, and that also drops the token loaded
  // before. The next search goes out without authorization instead of with the outdated token.
  dir.WriteFile("token", "\n");
  ASSERT_FALSE(client->LoadToken());
  ASSERT_TRUE(client->Search());

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // These are the search, both requests of the delete, and the create, all sent before the second
  // load.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(requests[i].Header("Authorization"), "Bearer glsa_first") << i;
  EXPECT_EQ(requests[4].Header("Authorization"), "Bearer glsa_second");
  EXPECT_FALSE(requests[5].HasHeader("Authorization")) << "a failed load keeps no token";
}

// Each failure message gives the path and a cause. A file of white space counts as empty, because
// the check comes after trimming.
TEST(DashboardsClientTest, TokenFileFailures) {
  testlib::TempDir dir;
  dir.WriteFile("empty", "");
  dir.WriteFile("blank", " \t\r\n");
  // One byte over the limit of 64 KiB.
  dir.WriteFile("huge", std::string(64 * 1024 + 1, 't'));
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {dir.Sub("missing"), "no such file or directory"},
      {dir.Sub("empty"), "empty"},
      {dir.Sub("blank"), "empty"},
      {dir.Path(), "is a directory"},
      {dir.Sub("huge"), "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    // Loading depends on the file alone here, so the base URL needn't lead to a server.
    auto loaded = clientFor("http://127.0.0.1:1", {.tokenFile = c.path})->LoadToken();
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().Message(), "token file " + c.path + ": " + c.cause);
  }
  EXPECT_TRUE(clientFor("http://127.0.0.1:1")->LoadToken()) << "no token file, nothing to load";
}

// Covers both sources of message text: the closed port gives transport errors, and the server
// gives refusals that quote its answers.
TEST(DashboardsClientTest, TokenNeverInErrorTexts) {
  testlib::TempDir dir;
  dir.WriteFile("token", "glsa_sekrit");
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  FakeHttpServer server;
  // Taken in order by the search, the delete and the create of the second round; the first round
  // never reaches this server.
  server.Push(answer(401, "Unauthorized", R"({"message":"invalid API key"})"));
  server.Push(Reply::Status(403, "Forbidden"));
  server.Push(Reply::Status(403, "Forbidden"));
  for (const std::string& base : {dead, server.BaseUrl()}) {
    auto client = clientFor(base, {.tokenFile = dir.Sub("token")});
    ASSERT_TRUE(client->LoadToken());
    testlib::StringReader body("{}");
    auto search = client->Search();
    auto deleted = client->Delete(hit("db/a", ""));
    auto created = client->Create(body);
    std::string texts = search ? "" : search.error().Message();
    // Text may come from a refusal inside a successful result or from an outer error, so both are
    // collected for the delete and the create.
    texts += deleted ? (*deleted ? (*deleted)->Message : "") : deleted.error().Message();
    texts += created ? (created->refusal ? created->refusal->Message : "") : created.error().Message();
    // Without any text the search for the token below would pass and prove nothing.
    EXPECT_FALSE(texts.empty());
    EXPECT_EQ(texts.find("sekrit"), std::string::npos) << texts;
  }
}

// A token goes into a header line, where a line break inside it would start a new field; the first
// token would add "X-Injected" that way. A blank in the middle is refused as well, with the same
// message, though at the ends white space is merely trimmed.
TEST(DashboardsClientTest, TokenWithAControlCharacterIsNeverSent) {
  testlib::TempDir dir;
  for (const std::string token : {"glsa_abc\r\nX-Injected: yes", "glsa abc", "glsa\tabc", "glsa\x7f", "glsa\x01"}) {
    // A good token is loaded first so that the request below shows two things: the bad token isn't
    // sent, and the earlier one isn't kept either.
    dir.WriteFile("token", "glsa_good");
    FakeHttpServer server;
    auto client = clientFor(server.BaseUrl(), {.tokenFile = dir.Sub("token")});
    ASSERT_TRUE(client->LoadToken());
    // The added newline is trimmed before the check, so it's the characters inside the token that
    // cause the failure.
    dir.WriteFile("token", token + "\n");
    auto loaded = client->LoadToken();
    ASSERT_FALSE(loaded) << token;
    EXPECT_EQ(loaded.error().Message(), "token file " + dir.Sub("token") + ": holds a control character");
    ASSERT_TRUE(client->Delete(hit("db/a", "")));
    EXPECT_FALSE(server.Requests().at(0).HasHeader("Authorization")) << token;
    EXPECT_FALSE(server.Requests().at(0).HasHeader("X-Injected")) << token;
  }
  dir.WriteFile("token", "\t glsa_abc \r\n");  // white space around it is trimmed
  EXPECT_TRUE(clientFor("http://127.0.0.1:1", {.tokenFile = dir.Sub("token")})->LoadToken());
}

// What the server was sent: "METHOD TARGET", and " BODY" when there is one.
std::vector<std::string> sent(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.Requests()) {
    // The last blank in a request line stands before the HTTP version, so cutting there leaves the
    // method and target.
    std::string line = request.requestLine.substr(0, request.requestLine.rfind(' '));
    if (!request.body.empty()) line += " " + request.body;
    out.push_back(line);
  }
  return out;
}

// One client runs each kind of operation, including the second request of a delete and the create
// after a folder look-up, so that no way of building a request can leave out the organisation or
// the token unnoticed.
TEST(DashboardsClientTest, EveryRequestCarriesTheOrganisation) {
  testlib::TempDir dir;
  dir.WriteFile("token", "glsa_t");
  FakeHttpServer server;
  for (const char* body : {"[]", "", "", R"({"uid":"a"})", R"({"uid":"b"})", "[]", "[]", R"({"uid":"t","id":1})",
                           R"({"dashboard":{},"meta":{"version":1}})"}) {
    // An empty string in the list stands for a 404. Both requests of the delete get one, so it
    // ends in a refusal, yet ASSERT_TRUE holds because an answer did arrive. The other replies
    // follow the order of the calls below, with two for the folder.
    server.Push(body[0] ? answer(200, "OK", body) : Reply::Status(404, "Not Found"));
  }
  auto client = clientFor(server.BaseUrl(), {.tokenFile = dir.Sub("token"), .orgId = "2"});
  ASSERT_TRUE(client->LoadToken());
  testlib::StringReader body("{}");
  ASSERT_TRUE(client->Search());
  ASSERT_TRUE(client->Delete(hit("db/a", "u")));
  ASSERT_TRUE(client->Create(body));
  ASSERT_TRUE(client->Create(std::string_view("{}")));
  ASSERT_TRUE(client->Datasources());
  ASSERT_TRUE(client->FindOrCreateFolder({"Team"}));
  ASSERT_TRUE(client->GetDashboard("u"));
  EXPECT_EQ(sent(server), (std::vector<std::string>{
                              "GET /api/search", "DELETE /api/dashboards/db/a", "DELETE /api/dashboards/uid/u",
                              "POST /api/dashboards/import {}", "POST /api/dashboards/import {}",
                              "GET /api/datasources",
                              "GET /api/folders?limit=1000&page=1", R"(POST /api/folders {"title":"Team"})",
                              "GET /api/dashboards/uid/u"}));
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.Header("X-Grafana-Org-Id"), "2") << request.requestLine;
    EXPECT_EQ(request.Header("Authorization"), "Bearer glsa_t") << request.requestLine;
  }

  FakeHttpServer plain;
  ASSERT_TRUE(clientFor(plain.BaseUrl())->GetDashboard("u"));
  EXPECT_FALSE(plain.Requests().at(0).HasHeader("X-Grafana-Org-Id")) << "no organisation, no field";
}

// A folder listing of `count` folders "F1".. at the top.
std::string folderPage(int count) {
  std::string body = "[";
  for (int i = 1; i <= count; ++i) {
    // Wrapping the first part in std::string makes the + signs join strings, where two literals
    // would be pointers. No title is "Team", so a look-up for it has to go past this page.
    body += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"uid":"f)" + std::to_string(i) +
            R"(","title":"F)" + std::to_string(i) + "\"}";
  }
  return body + "]";
}

// Titles form a path that is walked from the top: list the folders at a level, take the one whose
// title matches exactly, or else create it, and use its uid as the parent for the next level.
// "team" and "Team " don't match "Team". Listings are read page by page, with 1,000 folders making
// a full page, and a repeated page ends the look-up as in a search.
TEST(DashboardsClientTest, FindOrCreateFolder) {
  const std::string team = R"([{"id":4,"uid":"o","title":"Other"},{"id":3,"uid":"t","title":"Team"}])";
  const std::string top = "GET /api/folders?limit=1000&page=1";
  // The parent is "t", the uid that "Team" has in the listing above.
  const std::string inTeam = "GET /api/folders?limit=1000&page=1&parentUid=t";
  // The last rows deal with servers that ignore parentUid, where going on could put a folder in
  // the wrong place. This shows in three ways: a listing contains a folder already on the path, a
  // match names another parent, or a newly created folder comes back without the parent asked for.
  // Each ends the walk with an error.
  struct Case {
    const char* description;
    std::vector<std::string> titles;
    std::vector<Reply> replies;
    std::vector<std::string> sent;
    // Holds the uid, id, title and parent uid, as the server gave them: where a creation's answer
    // has no title, the expected title is empty rather than the one asked for. No titles at all
    // give an empty Folder.
    Folder want;
    std::string error;  // "" for success
  } cases[] = {
      {"found at the top", {"Team"}, {answer(200, "OK", team)}, {top}, {"t", 3, "Team"}},
      {"no titles: General, no request", {}, {}, {}, {}},
      {"created at the top", {"Team"},
       {answer(200, "OK", R"([{"uid":"x","title":"team"},{"uid":"y","title":"Team "}])"),
        answer(200, "OK", R"({"id":5,"uid":"new","title":"Team","url":"/dashboards/f/new/team"})")},
       {top, R"(POST /api/folders {"title":"Team"})"}, {"new", 5, "Team"}},
      {"nested: found, then created", {"Team", "Sub"},
       {answer(200, "OK", team), answer(200, "OK", "[]"),
        answer(200, "OK", R"({"id":9,"uid":"s","title":"Sub","parentUid":"t"})")},
       {top, inTeam, R"(POST /api/folders {"title":"Sub","parentUid":"t"})"}, {"s", 9, "Sub", "t"}},
      {"nested: both found", {"Team", "Sub"},
       {answer(200, "OK", team), answer(200, "OK", R"([{"id":9,"uid":"s","title":"Sub","parentUid":"t"}])")},
       {top, inTeam}, {"s", 9, "Sub", "t"}},
      {"a full page, then the match on page 2", {"Team"},
       {answer(200, "OK", folderPage(1000)), answer(200, "OK", team)},
       {top, "GET /api/folders?limit=1000&page=2"}, {"t", 3, "Team"}},
      {"a full page repeated: a server without paging", {"Team"},
       {answer(200, "OK", folderPage(1000)), answer(200, "OK", folderPage(1000)),
        answer(200, "OK", R"({"uid":"new","id":1001})")},
       {top, "GET /api/folders?limit=1000&page=2", R"(POST /api/folders {"title":"Team"})"}, {"new", 1001}},
      {"titles and uids escaped", {"A/B \"q\"", "\xC3\xA9&x"},
       {answer(200, "OK", "[]"), answer(200, "OK", R"({"uid":"a b/c","id":1})"), answer(200, "OK", "null"),
        answer(200, "OK", R"({"uid":"d","id":2,"parentUid":"a b/c"})")},
       {top, R"(POST /api/folders {"title":"A/B \"q\""})", "GET /api/folders?limit=1000&page=1&parentUid=a%20b%2Fc",
        "POST /api/folders {\"title\":\"\xC3\xA9&x\",\"parentUid\":\"a b/c\"}"},
       {"d", 2, "", "a b/c"}},

      {"a listing refused", {"Team", "Sub"}, {answer(500, "Internal Server Error", R"({"message":"Search failed"})")},
       {top}, {}, R"(folder "Team/Sub": server answered 500 Internal Server Error: {"message":"Search failed"})"},
      {"a listing that is no list", {"Team"}, {answer(200, "OK", "<html>\n")}, {top}, {},
       R"(folder "Team": server answered 200 OK without a list of folders: <html>)"},
      {"a creation refused", {"Team"}, {answer(200, "OK", "[]"), answer(403, "Forbidden", R"({"message":"no"})")},
       {top, R"(POST /api/folders {"title":"Team"})"}, {},
       R"(folder "Team": server answered 403 Forbidden: {"message":"no"})"},
      {"a creation naming no folder", {"Team"}, {answer(200, "OK", "[]"), answer(200, "OK", R"({"title":"Team"})")},
       {top, R"(POST /api/folders {"title":"Team"})"}, {},
       R"(folder "Team": server answered 200 OK without naming the folder: {"title":"Team"})"},
      {"an empty title: no request", {"Team", ""}, {}, {}, {}, R"(folder "Team/": a title is empty)"},

      {"parentUid ignored: the top level listed again", {"Team", "Sub"},
       {answer(200, "OK", team), answer(200, "OK", team)}, {top, inTeam}, {},
       R"(folder "Team/Sub": nested folders need a newer server (the folders listed in "Team" include "Team"))"},
      {"parentUid ignored: an ancestor listed two levels down", {"Team", "Sub", "Leaf"},
       {answer(200, "OK", team), answer(200, "OK", R"([{"uid":"s","title":"Sub","parentUid":"t"}])"),
        answer(200, "OK", R"([{"uid":"t","title":"Team"}])")},
       {top, inTeam, "GET /api/folders?limit=1000&page=1&parentUid=s"}, {},
       R"(folder "Team/Sub/Leaf": nested folders need a newer server (the folders listed in "Sub" include "Team"))"},
      {"a match in another folder", {"Team", "Sub"},
       {answer(200, "OK", team), answer(200, "OK", R"([{"uid":"s","title":"Sub","parentUid":"x"}])")},
       {top, inTeam}, {},
       R"(folder "Team/Sub": nested folders need a newer server (folder "Sub" is listed in parentUid "x"))"},
      {"created at the top instead", {"Team", "Sub"},
       {answer(200, "OK", team), answer(200, "OK", "[]"), answer(200, "OK", R"({"uid":"s","id":9,"title":"Sub"})")},
       {top, inTeam, R"(POST /api/folders {"title":"Sub","parentUid":"t"})"}, {},
       R"(folder "Team/Sub": nested folders need a newer server (folder "Sub" was made outside "Team"))"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    for (auto& reply : c.replies) server.Push(reply);
    auto folder = clientFor(server.BaseUrl())->FindOrCreateFolder(c.titles);
    // Checked ahead of the result, so failing rows also show how far the walk got; an empty title,
    // for instance, fails before any request is sent.
    EXPECT_EQ(sent(server), c.sent) << c.description;
    if (c.error.empty()) {
      ASSERT_TRUE(folder) << c.description << ": " << folder.error().Message();
      EXPECT_EQ(*folder, c.want) << c.description;
    } else {
      ASSERT_FALSE(folder) << c.description;
      EXPECT_EQ(folder.error().Message(), c.error) << c.description;
    }
  }
}

// Under leader election each write request asks first, also the second request of a delete and
// the create after a folder's look-up, and each lasts at most the write timeout.
TEST(DashboardsClientTest, EachWriteRequestAsksFirstAndEndsByTheWriteTimeout) {
  using Operation = std::function<support::Expected<void>(DashboardsInterface&)>;
  // The three lambdas reduce different result types to success or failure, so one loop can run
  // them. A refusal inside a result would pass for success here; the rows all expect an outer
  // error.
  const Operation deleteByUid = [](DashboardsInterface& client) -> support::Expected<void> {
    auto deleted = client.Delete(hit("db/nodes", "k8s-nodes", "dash-db"));
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  };
  // The look-up is a read and doesn't ask: with no writes allowed its GET is still sent, and the
  // create after it is stopped.
  const Operation createFolder = [](DashboardsInterface& client) -> support::Expected<void> {
    auto folder = client.FindOrCreateFolder({"Team"});
    if (!folder) return std::unexpected(folder.error());
    return {};
  };
  const Operation import = [](DashboardsInterface& client) -> support::Expected<void> {
    auto imported = client.Create(std::string_view(R"({"dashboard":{}})"));
    if (!imported) return std::unexpected(imported.error());
    return {};
  };
  const std::string notLeading = "not leading (lease ns/dashsync)";
  struct Case {
    const char* description;
    Operation operation;
    int allowed;  // the writes allowed before the check refuses
    std::vector<Reply> replies;
    std::vector<std::string> sent;
    // Compared with the end of the message, as the rows differ in whether a method and URL come
    // before the cause.
    std::string error;
  } cases[] = {
      {"a delete's uid request after the slug's 404", deleteByUid, 1, {Reply::Status(404, "Not Found")},
       {"DELETE /api/dashboards/db/nodes"}, notLeading},
      {"a folder's create after its look-up", createFolder, 0, {answer(200, "OK", "[]")},
       {"GET /api/folders?limit=1000&page=1"}, "folder \"Team\": " + notLeading},
      {"an import", import, 0, {}, {}, notLeading},
      {"a delete that gets no answer", deleteByUid, 2, {Reply::Do(Reply::Action::Stall)},
       {"DELETE /api/dashboards/db/nodes"}, "request not finished after 300 ms"},
      {"a folder create that gets no answer", createFolder, 1,
       {answer(200, "OK", "[]"), Reply::Do(Reply::Action::Stall)},
       {"GET /api/folders?limit=1000&page=1", R"(POST /api/folders {"title":"Team"})"},
       "folder \"Team\": Post " + std::string("URL/api/folders: request not finished after 300 ms")},
      {"an import that gets no answer", import, 1, {Reply::Do(Reply::Action::Stall)},
       {R"(POST /api/dashboards/import {"dashboard":{}})"}, "request not finished after 300 ms"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    for (auto& reply : c.replies) server.Push(reply);
    // The check below holds a reference to this counter, so it must be declared before the client
    // and outlive it.
    int asked = 0;
    auto client = clientFor(server.BaseUrl(), {.writeTimeout = std::chrono::milliseconds(300),
                                               .mayWrite = [&]() -> support::Expected<void> {
                                                 // With one write allowed, the first call sees 0 < 1
                                                 // and passes, and the second sees 1 < 1 and is
                                                 // refused. That refusal stops the uid delete after
                                                 // the slug's 404.
                                                 if (asked++ < c.allowed) return {};
                                                 return support::Fail("not leading (lease ns/dashsync)");
                                               }});
    auto done = c.operation(*client);
    ASSERT_FALSE(done) << c.description;
    std::string error = done.error().Message();
    // The port changes from run to run, so the server's address is replaced by a fixed word before
    // comparing.
    if (auto at = error.find(server.BaseUrl()); at != std::string::npos) error.replace(at, server.BaseUrl().size(), "URL");
    EXPECT_TRUE(error.ends_with(c.error)) << c.description << ": " << error;
    // Shows that a refused write never reached the server, and that a delete which timed out isn't
    // followed by one for the uid, although a second write was allowed.
    EXPECT_EQ(sent(server), c.sent) << c.description;
  }
}

// Folder errors start with the whole path asked for, even when its first level fails; the other
// two reads start with the method and URL.
TEST(DashboardsClientTest, NoAnswerFailsTheNewReads) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  auto client = clientFor(dead);
  auto folder = client->FindOrCreateFolder({"Team", "Sub"});
  auto datasources = client->Datasources();
  auto version = client->GetDashboard("u");
  ASSERT_FALSE(folder);
  ASSERT_FALSE(datasources);
  ASSERT_FALSE(version);
  EXPECT_TRUE(folder.error().Message().starts_with("folder \"Team/Sub\": Get " + dead +
                                                   "/api/folders?limit=1000&page=1: "))
      << folder.error().Message();
  EXPECT_TRUE(datasources.error().Message().starts_with("Get " + dead + "/api/datasources: "))
      << datasources.error().Message();
  EXPECT_TRUE(version.error().Message().starts_with("Get " + dead + "/api/dashboards/uid/u: "))
      << version.error().Message();

  FakeHttpServer server;
  server.Push(answer(200, "OK", "[]"));
  // The look-up succeeds and the create loses its connection. Two requests in total mean that the
  // POST went out once; sending it again could make a second folder.
  server.Push(Reply::Do(Reply::Action::CloseWithoutAnswer));
  folder = clientFor(server.BaseUrl())->FindOrCreateFolder({"Team"});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Message().starts_with("folder \"Team\": Post " + server.BaseUrl() + "/api/folders: "))
      << folder.error().Message();
  EXPECT_EQ(server.Requests().size(), 2u) << "a creation is never sent twice";
}

// A refused or unreadable list is a refusal inside a successful result, even with a 2xx status.
// Redirects are followed here, and the message then gives the final URL, as for the sign-in page.
TEST(DashboardsClientTest, Datasources) {
  const std::string list = R"([{"id":1,"uid":"P1","orgId":1,"name":"Prom","type":"prometheus","isDefault":true}])";
  struct Case {
    const char* description;
    std::vector<Reply> replies;
    std::vector<Datasource> want;
    std::string refusal;  // {base} for the server's URL; "" for none
  } cases[] = {
      {"a list", {answer(200, "OK", list)}, {{"P1", "Prom", "prometheus", true}}},
      {"none", {answer(200, "OK", "[]")}, {}},
      {"refused", {answer(403, "Forbidden", R"({"message":"Permissions needed: datasources:read"})")}, {},
       "Get {base}/api/datasources: server answered 403 Forbidden: "
       R"({"message":"Permissions needed: datasources:read"})"},
      {"a 2xx that is no list", {answer(200, "OK", R"({"message":"x"})")}, {},
       R"(Get {base}/api/datasources: server answered 200 OK without a list of datasources: {"message":"x"})"},
      {"redirected to a sign-in page", {Reply::Redirect(302, "/login"), answer(200, "OK", "<html>")}, {},
       "Get {base}/login: server answered 200 OK without a list of datasources: <html>"},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    for (auto& reply : c.replies) server.Push(reply);
    auto got = clientFor(server.BaseUrl())->Datasources();
    ASSERT_TRUE(got) << c.description << ": " << got.error().Message();
    // Looks at the first request alone, because the redirected row sends another.
    EXPECT_EQ(requestLines(server).at(0), "GET /api/datasources HTTP/1.1") << c.description;
    // Rows with a refusal expect an empty list, so a caller has to look at the refusal before
    // concluding that there are no datasources.
    EXPECT_EQ(got->datasources, c.want) << c.description;
    std::string refusal = c.refusal;
    for (size_t at; (at = refusal.find("{base}")) != std::string::npos;) refusal.replace(at, 6, server.BaseUrl());
    if (refusal.empty()) {
      EXPECT_FALSE(got->refusal) << c.description << ": " << got->refusal->Message;
    } else {
      ASSERT_TRUE(got->refusal) << c.description;
      EXPECT_EQ(*got->refusal, (Refusal{c.replies.back().status, refusal})) << c.description;
    }
  }
}

// A read keeps the server's answer as it came and picks out the dashboard and folder uid. A 2xx
// without a "dashboard" member is a refusal with status 200.
TEST(DashboardsClientTest, GetDashboard) {
  // The two version numbers differ on purpose: the model must come back as the exact text of the
  // "dashboard" member, with version 6, and not be mixed with "meta".
  const std::string held = R"({"dashboard":{"uid":"k8s-nodes","version":6},"meta":{"version":7,"folderUid":"f"}})";
  struct Case {
    const char* description;
    // Unlike a slug in a delete, a uid has its slash escaped, and its question mark too: "a b/c?d"
    // becomes "a%20b%2Fc%3Fd" and stays a single path segment.
    std::string uid;
    Reply reply;
    std::string line;
    std::string refusal;  // {base} for the server's URL; "" for none
    int status = 0;
  } cases[] = {
      {"read", "k8s-nodes", answer(200, "OK", held), "GET /api/dashboards/uid/k8s-nodes"},
      {"uid escaped", "a b/c?d", answer(200, "OK", held), "GET /api/dashboards/uid/a%20b%2Fc%3Fd"},
      {"unknown", "gone", answer(404, "Not Found", R"({"message":"Dashboard not found"})"),
       "GET /api/dashboards/uid/gone",
       "Get {base}/api/dashboards/uid/gone: server answered 404 Not Found: " R"({"message":"Dashboard not found"})",
       404},
      {"forbidden", "u", Reply::Status(403, "Forbidden"), "GET /api/dashboards/uid/u",
       "Get {base}/api/dashboards/uid/u: server answered 403 Forbidden", 403},
      {"a 2xx without it", "u", answer(200, "OK", R"({"meta":{"version":3}})"), "GET /api/dashboards/uid/u",
       "Get {base}/api/dashboards/uid/u: server answered 200 OK without the dashboard: " R"({"meta":{"version":3}})",
       200},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.Push(c.reply);
    auto got = clientFor(server.BaseUrl())->GetDashboard(c.uid);
    ASSERT_TRUE(got) << c.description << ": " << got.error().Message();
    EXPECT_EQ(sent(server), std::vector<std::string>{c.line}) << c.description;
    if (c.refusal.empty()) {
      EXPECT_FALSE(got->refusal) << c.description;
      EXPECT_EQ(got->Answer, held) << c.description;
      EXPECT_EQ(got->Model(), R"({"uid":"k8s-nodes","version":6})") << c.description;
      EXPECT_EQ(got->FolderUid, "f") << c.description;
      continue;
    }
    std::string refusal = c.refusal;
    // Needs a "{base}" in each refusal of the table; without one, find() gives npos and replace()
    // throws.
    refusal.replace(refusal.find("{base}"), 6, server.BaseUrl());
    // A missing refusal compares unequal to any value, so no check for its presence is needed
    // first.
    EXPECT_EQ(got->refusal, (Refusal{c.status, refusal})) << c.description;
  }
}

// A dashboard answer is read to the bound of dashboard files, 64 MiB, and no further.
TEST(DashboardsClientTest, GetDashboardBound) {
  const std::string head = R"({"meta":{"folderUid":""},"dashboard":{"s":")";
  for (const size_t size : {size_t{64} << 20, (size_t{64} << 20) + 1}) {
    std::string body = head;
    // The 3 is for the closing quote and two braces added next, which bring the body to exactly
    // `size` bytes: 67,108,864 in the first round and one more in the second.
    body.append(size - head.size() - 3, 'x');
    body += "\"}}";
    FakeHttpServer server;
    server.Push(answer(200, "OK", body));
    auto got = clientFor(server.BaseUrl())->GetDashboard("u");
    if (size == size_t{64} << 20) {
      ASSERT_TRUE(got) << got.error().Message();
      // The model is {"s":"..."}: 6 characters before the x's and 2 after them. With size -
      // head.size() - 3 x's between, that makes size - head.size() + 5.
      EXPECT_EQ(got->Model().size(), size - head.size() + 5);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Get " + server.BaseUrl() + "/api/dashboards/uid/u: dashboard answer larger than 64 MiB");
    }
  }
}

// One leading "db/" is removed, in lower case only and just once: "db/db/x" gives "db/x", while
// "DB/name" and "dash/x" stay whole. Deletes build their path from this slug, so the rule decides
// which dashboard is addressed.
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
