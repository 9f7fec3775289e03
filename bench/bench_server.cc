// A small, fast and neutral stand-in of the dashboard API for the benchmarks: one thread, one
// epoll loop, HTTP/1.1 with keep-alive, request bodies framed by Content-Length or chunked and
// counted. It keeps a store of dashboards (uid -> id, version, model) and records CLOCK_MONOTONIC times
// (ns), so that a harness on the same clock can tell when the first request of a run arrived and
// when the last answer went out.
//
//   GET    /api/search               the stored dashboards, in uid order, as hits {"id","uid","title",
//                                    "uri":"db/UID","type":"dash-db",...}, paged as a current server
//                                    pages them: `limit` hits (default 1000, at most 5000) of page
//                                    `page` (from 1); a page past the end is []
//   DELETE /api/dashboards/db/SLUG   removes the dashboard whose uid is SLUG (the slug here is the uid)
//   DELETE /api/dashboards/uid/UID   removes it; both 404 for an unknown one
//   POST   /api/dashboards/import    stores a new version of the dashboard named by the body's
//                                    dashboard.uid (a new one "gen-K" when there is none, or the body
//                                    is over 80 MiB: only that much is kept to look at), and for a
//                                    body up to 8 MiB its model as a server before 12 writes it
//                                    (stored_form.h: sorted, compact, escaped, inputs replaced) and
//                                    the request's folderUid; answers its uid, importedUri and
//                                    version; --import-delay-ms before the answer
//   GET    /api/dashboards/uid/UID   {"dashboard":MODEL,"meta":{"version":V,"folderUid":F,...}}: the
//                                    stored model, or a small one for a dashboard stored without;
//                                    404 for an unknown uid; --get-delay-ms before the answer
//   GET    /api/datasources          one default prometheus datasource
//   GET    /apis/dashboard.grafana.app/   with the list API on (--list-api, or /_list?on=1): the group
//                                    (v0alpha1, v1beta1); else 404, as before 12
//   GET    /api/frontend/settings    {"namespace":"default"} with the list API on
//   GET    /apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards?limit=L&continue=T
//                                    the store in uid order: L items (50 when absent), fewer once a
//                                    page passes 2 MiB; T the next uid (escaped as it stands); the
//                                    spec the stored model (with its id, uid and version, which the
//                                    comparison leaves out: the same size within a few bytes); the
//                                    metadata alone for the Accept "...as=PartialObjectMetadataList";
//                                    --get-delay-ms before each page
//   POST   /_list?on=0|1             the list API off or on
//   POST   /_reset?n=N               clears the figures below; with n, the store becomes the N
//                                    dashboards "bench-00001"... at version 1
//   GET    /_stats                   the figures since the last reset, as one JSON object
//   GET    /_wait?imports=K          answers /_stats once K imports (or searches=K searches) are done
//
// Paths under "/_" are the harness's own and are left out of the figures. Uids are taken as they
// stand (no escapes, no percent-decoding): the harness's are plain. Listens on 127.0.0.1, port
// chosen by the kernel unless --port is given; prints the port on standard output. Ends by
// SIGTERM, or by SIGALRM after --lifetime seconds (default 3600), so it can never outlive a run.
//
// Usage: bench_server [--n=N] [--port=P] [--lifetime=SECONDS] [--import-delay-ms=MS] [--get-delay-ms=MS]
//                     [--list-api]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stored_form.h"

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Value of `key` in the query of `target` ("/p?a=1&b=2"), or -1.
long long queryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return -1;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::strtoll(std::string(pair.substr(eq + 1)).c_str(), nullptr, 10);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return -1;
}

constexpr size_t npos = std::string_view::npos;

// Just enough JSON walking to find the dashboard's uid in an import request.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Past the string that opens at s[i], or npos.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return npos;
}

// Past the value that starts at s[i], or npos.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (ch == '"') {
      i = skipString(s, i);
      if (i == npos) return npos;
      continue;
    }
    if (ch == '{' || ch == '[') ++depth;
    if ((ch == '}' || ch == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return npos;
}

// Where the value of member `key` of the object at s[i] starts, or npos. Stops at the first
// such member, so a uid near the top costs next to nothing.
size_t member(std::string_view s, size_t i, std::string_view key) {
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return npos;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t end = skipString(s, i);
    if (end == npos) return npos;
    std::string_view name = s.substr(i + 1, end - i - 2);
    i = skipSpace(s, end);
    if (i >= s.size() || s[i] != ':') return npos;
    i = skipSpace(s, i + 1);
    if (name == key) return i;
    i = skipSpace(s, skipValue(s, i));
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return npos;
}

// dashboard.uid of an import request, as it stands between its quotes; "" when there is none.
std::string dashboardUid(std::string_view body) {
  size_t v = member(body, member(body, 0, "dashboard"), "uid");
  if (v >= body.size() || body[v] != '"') return "";
  size_t end = skipString(body, v);
  return end == npos ? "" : std::string(body.substr(v + 1, end - v - 2));
}

constexpr size_t kMaxKeptBody = 80u << 20;  // import bodies up to this are kept to find the uid
constexpr size_t kMaxStoredBody = 8u << 20;  // and up to this their model is stored

enum class Kind { Search, Delete, Import, DashboardGet, Datasources, Group, Settings, ListPage, Other };

struct Dashboard {
  int64_t id = 0;
  int64_t version = 0;
  std::string model;  // as stored; empty when the import's body was not read for it
  std::string folderUid;
};

struct Stats {
  int64_t gen = 0;
  int64_t resetNs = 0;
  int64_t firstArrivalNs = 0;
  std::string firstRequest;
  int64_t searchArrivalNs = 0;
  int64_t searchDoneNs = 0;
  int64_t lastDoneNs = 0;
  int64_t lastImportDoneNs = 0;
  int64_t firstImportArrivalNs = 0;
  int64_t lastAnswerNs = 0;  // when the last answer to a data request was due (after its delay)
  int64_t searches = 0, deletes = 0, imports = 0, dashboardGets = 0, datasourceLists = 0, other = 0;
  int64_t groupGets = 0, listPages = 0, metadataPages = 0;
  int64_t versionsStored = 0, notFound = 0;
  int64_t bodyBytes = 0;
  int64_t chunkedImports = 0;
  int64_t dataConnections = 0;
  int64_t maxChunk = 0;
};

struct Conn {
  int fd = -1;
  std::string in;        // unparsed input
  size_t pos = 0;        // parse offset into `in`
  std::string out;       // unwritten output
  int64_t releaseNs = 0; // `out` is held until then (the delay of an answer)
  std::string body;      // an import's body, while it fits in kMaxKeptBody
  bool keepBody = false;
  int64_t gen = -1;      // reset generation of the last data request counted on this connection
  bool closeAfter = false;
  bool metadataOnly = false;  // the request's Accept asks for the items' metadata alone

  enum State { Head, BodyLength, ChunkSize, ChunkData, ChunkEnd, Trailer } state = Head;
  int64_t remaining = 0;
  int64_t headStartNs = 0;
  std::string method, target;
  bool chunked = false;
  bool waiting = false;  // an answer to /_wait is pending
  std::string waitKind;
  int64_t waitCount = 0;
};

class Server {
 public:
  Server(int listenFd, long long n, int64_t importDelayNs, int64_t getDelayNs)
      : listenFd_(listenFd), importDelayNs_(importDelayNs), getDelayNs_(getDelayNs) {
    setN(n);
  }

  void Run() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) die("epoll_create1");
    addFd(listenFd_, EPOLLIN);
    std::vector<epoll_event> events(256);
    std::vector<char> buf(1 << 18);
    for (;;) {
      // Wake for the earliest held answer, if any.
      int64_t due = 0;
      for (auto& [fd, conn] : conns_) {
        if (!conn->out.empty() && conn->releaseNs != 0 && (due == 0 || conn->releaseNs < due)) due = conn->releaseNs;
      }
      timespec wait{};
      if (due != 0) {
        int64_t left = std::max<int64_t>(0, due - nowNs());
        wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      }
      int k = epoll_pwait2(epfd_, events.data(), static_cast<int>(events.size()), due != 0 ? &wait : nullptr, nullptr);
      if (k < 0) {
        if (errno == EINTR) continue;
        die("epoll_pwait2");
      }
      releaseDue();
      for (int i = 0; i < k; ++i) {
        int fd = events[i].data.fd;
        if (fd == listenFd_) {
          acceptAll();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        bool alive = true;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = readAll(c, buf);
        if (alive && (events[i].events & EPOLLOUT)) alive = flush(c);
        if (!alive) closeConn(fd);
      }
    }
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "bench_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }

  void addFd(int fd, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) < 0) die("epoll_ctl");
  }

  // The store becomes the N dashboards "bench-00001"... (the harness's files' uids) at version 1.
  void setN(long long n) {
    store_.clear();
    for (long long i = 1; i <= n; ++i) {
      char uid[32];
      std::snprintf(uid, sizeof uid, "bench-%05lld", i);
      Dashboard& seeded = store_[uid];
      seeded.id = i;
      seeded.version = 1;
    }
    nextId_ = std::max<long long>(n, 0) + 1;
  }

  // One page of the search answer, as a current server cuts it.
  std::string searchPage(std::string_view target) const {
    long long limit = queryValue(target, "limit");
    long long page = queryValue(target, "page");
    if (limit <= 0) limit = 1000;
    if (limit > 5000) limit = 5000;
    if (page <= 0) page = 1;
    auto size = static_cast<long long>(store_.size());
    long long first = std::min(size, (page - 1) * limit), last = std::min(size, page * limit);
    std::string body = "[";
    auto it = std::next(store_.begin(), first);
    for (long long i = first; i < last; ++i, ++it) {
      const std::string& uid = it->first;
      if (i > first) body += ',';
      body += "{\"id\":" + std::to_string(it->second.id) + ",\"uid\":\"" + uid + "\",\"title\":\"" + uid +
              "\",\"uri\":\"db/" + uid + "\",\"url\":\"/d/" + uid + "/" + uid +
              "\",\"slug\":\"\",\"type\":\"dash-db\",\"tags\":[],\"isStarred\":false}";
    }
    body += ']';
    return body;
  }

  // One page of the list API, in uid order from the uid the token names.
  std::string listPage(std::string_view target, bool metadataOnly) const {
    long long limit = queryValue(target, "limit");
    if (limit <= 0) limit = 50;
    auto it = store_.begin();
    if (size_t at = target.find("continue="); at != std::string_view::npos) {
      std::string_view token = target.substr(at + 9);
      token = token.substr(0, token.find('&'));
      it = store_.lower_bound(std::string(token));
    }
    std::string body = metadataOnly ? "{\"kind\":\"PartialObjectMetadataList\",\"apiVersion\":\"meta.k8s.io/v1\","
                                    : "{\"kind\":\"DashboardList\",\"apiVersion\":\"dashboard.grafana.app/v0alpha1\",";
    std::string items;
    for (long long k = 0; it != store_.end() && k < limit && items.size() < (2u << 20); ++it, ++k) {
      const auto& [uid, stored] = *it;
      std::string version = std::to_string(stored.version);
      items += items.empty() ? "" : ",";
      items += "{\"kind\":\"Dashboard\",\"metadata\":{\"name\":\"" + uid + "\",\"namespace\":\"default\",\"generation\":" +
               version + ",\"resourceVersion\":\"" + version + "\"" +
               (stored.folderUid.empty() ? "" : ",\"annotations\":{\"grafana.app/folder\":\"" + stored.folderUid + "\"}") +
               "}";
      if (!metadataOnly) {
        items += ",\"spec\":" + (stored.model.empty() ? "{\"title\":\"" + uid + "\"}" : stored.model);
      }
      items += "}";
    }
    body += "\"metadata\":{\"resourceVersion\":\"1\"";
    if (it != store_.end()) body += ",\"continue\":\"" + it->first + "\"";
    return body + "},\"items\":[" + items + "]}";
  }

  // Writes the held answers whose time has come.
  void releaseDue() {
    int64_t now = nowNs();
    std::vector<int> gone;
    for (auto& [fd, conn] : conns_) {
      if (conn->out.empty() || conn->releaseNs == 0 || conn->releaseNs > now) continue;
      if (!flush(*conn) || (conn->closeAfter && conn->out.empty())) gone.push_back(fd);
    }
    for (int fd : gone) closeConn(fd);
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or a transient failure: the next event retries
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      addFd(fd, EPOLLIN | EPOLLRDHUP);
      conns_[fd] = std::move(c);
    }
  }

  void closeConn(int fd) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
  }

  // Reads what is there and handles every request it completes; false when the connection ends.
  bool readAll(Conn& c, std::vector<char>& buf) {
    for (;;) {
      ssize_t r = read(c.fd, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;
      }
      if (r == 0) return false;
      int64_t t = nowNs();
      if (c.pos == c.in.size()) {
        c.in.clear();
        c.pos = 0;
      } else if (c.pos > (1 << 20)) {
        c.in.erase(0, c.pos);
        c.pos = 0;
      }
      c.in.append(buf.data(), static_cast<size_t>(r));
      if (!parse(c, t)) return false;
      if (!c.out.empty() && !flush(c)) return false;
      if (c.closeAfter && c.out.empty()) return false;
    }
  }

  // Advances the request parser over the unparsed input; false on a malformed request.
  bool parse(Conn& c, int64_t t) {
    for (;;) {
      std::string_view rest(c.in.data() + c.pos, c.in.size() - c.pos);
      switch (c.state) {
        case Conn::Head: {
          if (rest.empty()) return true;
          if (c.headStartNs == 0) c.headStartNs = t;
          size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) return rest.size() < (1 << 16);
          if (!startRequest(c, rest.substr(0, end), t)) return false;
          c.pos += end + 4;
          break;
        }
        case Conn::BodyLength: {
          int64_t take = std::min<int64_t>(c.remaining, static_cast<int64_t>(rest.size()));
          stats_.bodyBytes += isControl(c) ? 0 : take;
          keep(c, rest.substr(0, static_cast<size_t>(take)));
          c.remaining -= take;
          c.pos += static_cast<size_t>(take);
          if (c.remaining > 0) return true;
          finishRequest(c, t);
          break;
        }
        case Conn::ChunkSize: {
          size_t eol = rest.find("\r\n");
          if (eol == std::string_view::npos) return rest.size() < 1024;
          std::string line(rest.substr(0, eol));
          char* endp = nullptr;
          long long size = std::strtoll(line.c_str(), &endp, 16);
          if (endp == line.c_str() || size < 0) return false;
          c.pos += eol + 2;
          if (size > stats_.maxChunk && !isControl(c)) stats_.maxChunk = size;
          if (size == 0) {
            c.state = Conn::Trailer;
          } else {
            c.remaining = size;
            c.state = Conn::ChunkData;
          }
          break;
        }
        case Conn::ChunkData: {
          int64_t take = std::min<int64_t>(c.remaining, static_cast<int64_t>(rest.size()));
          stats_.bodyBytes += isControl(c) ? 0 : take;
          keep(c, rest.substr(0, static_cast<size_t>(take)));
          c.remaining -= take;
          c.pos += static_cast<size_t>(take);
          if (c.remaining > 0) return true;
          c.state = Conn::ChunkEnd;
          break;
        }
        case Conn::ChunkEnd: {
          if (rest.size() < 2) return true;
          if (rest.substr(0, 2) != "\r\n") return false;
          c.pos += 2;
          c.state = Conn::ChunkSize;
          break;
        }
        case Conn::Trailer: {
          size_t eol = rest.find("\r\n");
          if (eol == std::string_view::npos) return rest.size() < 1024;
          c.pos += eol + 2;
          if (eol == 0) finishRequest(c, t);  // the empty line ends the trailer
          break;
        }
      }
    }
  }

  // Keeps a piece of an import's body while the whole stays within kMaxKeptBody.
  static void keep(Conn& c, std::string_view piece) {
    if (!c.keepBody) return;
    if (c.body.size() + piece.size() > kMaxKeptBody) {
      c.keepBody = false;
      std::string().swap(c.body);
      return;
    }
    c.body += piece;
  }

  static bool isControl(const Conn& c) {
    return c.target.size() >= 2 && c.target[0] == '/' && c.target[1] == '_';
  }

  bool startRequest(Conn& c, std::string_view head, int64_t t) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    c.method = std::string(line.substr(0, sp1));
    c.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    c.chunked = false;
    c.metadataOnly = false;
    c.remaining = 0;
    c.keepBody = kindOf(c) == Kind::Import;
    c.body.clear();
    bool expectContinue = false;
    std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!fields.empty()) {
      size_t e = fields.find("\r\n");
      std::string_view f = fields.substr(0, e);
      size_t colon = f.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = f.substr(0, colon), value = trim(f.substr(colon + 1));
        if (iequals(name, "content-length")) c.remaining = std::strtoll(std::string(value).c_str(), nullptr, 10);
        if (iequals(name, "transfer-encoding") && iequals(value, "chunked")) c.chunked = true;
        if (iequals(name, "expect") && iequals(value, "100-continue")) expectContinue = true;
        if (iequals(name, "connection") && iequals(value, "close")) c.closeAfter = true;
        if (iequals(name, "accept")) c.metadataOnly = value.find("as=PartialObjectMetadataList") != std::string_view::npos;
      }
      if (e == std::string_view::npos) break;
      fields.remove_prefix(e + 2);
    }
    if (!isControl(c)) {
      if (c.gen != stats_.gen) {
        c.gen = stats_.gen;
        ++stats_.dataConnections;
      }
      if (stats_.firstArrivalNs == 0) {
        stats_.firstArrivalNs = c.headStartNs;
        stats_.firstRequest = c.method + " " + c.target;
      }
      if (kindOf(c) == Kind::Search && stats_.searchArrivalNs == 0) stats_.searchArrivalNs = c.headStartNs;
      if (kindOf(c) == Kind::Import && stats_.firstImportArrivalNs == 0) {
        stats_.firstImportArrivalNs = c.headStartNs;
      }
      if (kindOf(c) == Kind::Import && c.chunked) ++stats_.chunkedImports;
    }
    if (expectContinue) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    c.state = c.chunked ? Conn::ChunkSize : Conn::BodyLength;
    if (!c.chunked && c.remaining == 0) finishRequest(c, t);
    return true;
  }

  static Kind kindOf(const Conn& c) {
    std::string_view path(c.target);
    path = path.substr(0, path.find('?'));
    if (c.method == "GET" && path == "/api/search") return Kind::Search;
    if (c.method == "DELETE" && path.starts_with("/api/dashboards/db/")) return Kind::Delete;
    if (c.method == "DELETE" && path.starts_with("/api/dashboards/uid/")) return Kind::Delete;
    if (c.method == "POST" && path == "/api/dashboards/import") return Kind::Import;
    if (c.method == "GET" && path.starts_with("/api/dashboards/uid/")) return Kind::DashboardGet;
    if (c.method == "GET" && path == "/api/datasources") return Kind::Datasources;
    if (c.method == "GET" && path == "/apis/dashboard.grafana.app/") return Kind::Group;
    if (c.method == "GET" && path == "/api/frontend/settings") return Kind::Settings;
    if (c.method == "GET" && path == "/apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards") {
      return Kind::ListPage;
    }
    return Kind::Other;
  }

  void finishRequest(Conn& c, int64_t t) {
    c.state = Conn::Head;
    c.headStartNs = 0;
    if (isControl(c)) {
      control(c);
      return;
    }
    stats_.lastDoneNs = t;
    std::string_view path(c.target);
    path = path.substr(0, path.find('?'));
    // The uid or slug after the route's last "/".
    const std::string uid(path.substr(path.rfind('/') + 1));
    int64_t delay = 0;
    switch (kindOf(c)) {
      case Kind::Search:
        ++stats_.searches;
        stats_.searchDoneNs = t;
        respond(c, 200, searchPage(c.target));
        break;
      case Kind::Delete:
        ++stats_.deletes;
        if (store_.erase(uid) == 0) {
          notFound(c);
        } else {
          respond(c, 200, "{\"title\":\"" + uid + "\",\"message\":\"Dashboard " + uid + " deleted\"}");
        }
        break;
      case Kind::Import: {
        ++stats_.imports;
        stats_.lastImportDoneNs = t;
        std::optional<bench::Import> import;
        if (c.keepBody && c.body.size() <= kMaxStoredBody) import = bench::ReadImport(c.body);
        std::string named = import ? import->uid : c.keepBody ? dashboardUid(c.body) : "";
        if (named.empty()) named = "gen-" + std::to_string(nextId_);
        auto [it, added] = store_.try_emplace(named);
        if (added) it->second.id = nextId_++;
        Dashboard& stored = it->second;
        ++stored.version;
        stored.model = import ? bench::StoredModel(*import, named, stored.id, stored.version).value_or("") : "";
        stored.folderUid = import ? import->folderUid : "";
        std::string().swap(c.body);  // a large body must not linger
        ++stats_.versionsStored;
        respond(c, 200, "{\"id\":" + std::to_string(it->second.id) + ",\"uid\":\"" + named + "\",\"slug\":\"" + named +
                            "\",\"importedUri\":\"db/" + named + "\",\"importedUrl\":\"/d/" + named + "/" + named +
                            "\",\"imported\":true,\"version\":" + std::to_string(it->second.version) + "}");
        delay = importDelayNs_;
        break;
      }
      case Kind::DashboardGet: {
        ++stats_.dashboardGets;
        delay = getDelayNs_;
        auto it = store_.find(uid);
        if (it == store_.end()) {
          notFound(c);
          break;
        }
        const Dashboard& stored = it->second;
        std::string id = std::to_string(stored.id), version = std::to_string(stored.version);
        std::string model = stored.model.empty() ? "{\"id\":" + id + ",\"title\":\"" + uid + "\",\"uid\":\"" + uid +
                                                       "\",\"version\":" + version + "}"
                                                 : stored.model;
        respond(c, 200, "{\"dashboard\":" + model + ",\"meta\":{\"slug\":\"" + uid + "\",\"url\":\"/d/" + uid + "/" +
                            uid + "\",\"version\":" + version + ",\"folderId\":0,\"folderUid\":\"" +
                            stored.folderUid + "\",\"provisioned\":false}}");
        break;
      }
      case Kind::Datasources:
        ++stats_.datasourceLists;
        respond(c, 200,
                "[{\"id\":1,\"uid\":\"bench-prometheus\",\"orgId\":1,\"name\":\"Prometheus\",\"type\":\"prometheus\","
                "\"typeName\":\"Prometheus\",\"access\":\"proxy\",\"url\":\"http://127.0.0.1:9090\",\"isDefault\":true,"
                "\"readOnly\":false}]");
        break;
      case Kind::Group:
        ++stats_.groupGets;
        if (!listApi_) {
          respond(c, 404, "{\"message\":\"not found\"}");
          break;
        }
        respond(c, 200,
                "{\"kind\":\"APIGroup\",\"apiVersion\":\"v1\",\"name\":\"dashboard.grafana.app\",\"versions\":["
                "{\"groupVersion\":\"dashboard.grafana.app/v0alpha1\",\"version\":\"v0alpha1\"},"
                "{\"groupVersion\":\"dashboard.grafana.app/v1beta1\",\"version\":\"v1beta1\"}],"
                "\"preferredVersion\":{\"groupVersion\":\"dashboard.grafana.app/v1beta1\",\"version\":\"v1beta1\"}}");
        break;
      case Kind::Settings:
        ++stats_.other;
        respond(c, 200, listApi_ ? "{\"namespace\":\"default\"}" : "{}");
        break;
      case Kind::ListPage:
        if (!listApi_) {
          ++stats_.other;
          respond(c, 404, "{\"message\":\"not found\"}");
          break;
        }
        ++stats_.listPages;
        stats_.metadataPages += c.metadataOnly ? 1 : 0;
        respond(c, 200, listPage(c.target, c.metadataOnly));
        delay = getDelayNs_;
        break;
      case Kind::Other:
        ++stats_.other;
        respond(c, 404, "{\"message\":\"not found\"}");
        break;
    }
    if (delay != 0) c.releaseNs = std::max(c.releaseNs, t + delay);
    stats_.lastAnswerNs = std::max(stats_.lastAnswerNs, std::max(t, c.releaseNs));
    wakeWaiters();
  }

  void notFound(Conn& c) {
    ++stats_.notFound;
    respond(c, 404, "{\"message\":\"Dashboard not found\"}");
  }

  void control(Conn& c) {
    std::string_view path(c.target);
    path = path.substr(0, path.find('?'));
    if (path == "/_reset") {
      long long n = queryValue(c.target, "n");
      if (n >= 0) setN(n);
      int64_t gen = stats_.gen + 1;
      stats_ = Stats{};
      stats_.gen = gen;
      stats_.resetNs = nowNs();
      respond(c, 200, statsJson());
    } else if (path == "/_list") {
      listApi_ = queryValue(c.target, "on") == 1;
      respond(c, 200, statsJson());
    } else if (path == "/_stats") {
      respond(c, 200, statsJson());
    } else if (path == "/_wait") {
      long long k = queryValue(c.target, "imports");
      c.waitKind = "imports";
      if (k < 0) {
        k = queryValue(c.target, "searches");
        c.waitKind = "searches";
      }
      c.waitCount = k;
      c.waiting = true;
      wakeWaiters();
    } else {
      respond(c, 404, "{}");
    }
  }

  void wakeWaiters() {
    for (auto& [fd, conn] : conns_) {
      Conn& w = *conn;
      if (!w.waiting) continue;
      int64_t have = w.waitKind == "imports" ? stats_.imports : stats_.searches;
      if (have < w.waitCount) continue;
      w.waiting = false;
      respond(w, 200, statsJson());
      flush(w);  // a failure shows at the connection's next event
    }
  }

  std::string statsJson() const {
    const Stats& s = stats_;
    std::string j = "{";
    auto num = [&](const char* k, int64_t v) { j += "\"" + std::string(k) + "\":" + std::to_string(v) + ","; };
    num("gen", s.gen);
    num("stored", static_cast<int64_t>(store_.size()));
    num("reset_ns", s.resetNs);
    num("first_arrival_ns", s.firstArrivalNs);
    num("search_arrival_ns", s.searchArrivalNs);
    num("search_done_ns", s.searchDoneNs);
    num("first_import_arrival_ns", s.firstImportArrivalNs);
    num("last_import_done_ns", s.lastImportDoneNs);
    num("last_done_ns", s.lastDoneNs);
    num("last_answer_ns", s.lastAnswerNs);
    num("searches", s.searches);
    num("deletes", s.deletes);
    num("imports", s.imports);
    num("dashboard_gets", s.dashboardGets);
    num("datasource_lists", s.datasourceLists);
    num("versions_stored", s.versionsStored);
    num("not_found", s.notFound);
    num("chunked_imports", s.chunkedImports);
    num("other", s.other);
    num("group_gets", s.groupGets);
    num("list_pages", s.listPages);
    num("metadata_pages", s.metadataPages);
    num("body_bytes", s.bodyBytes);
    num("max_chunk", s.maxChunk);
    num("data_connections", s.dataConnections);
    num("now_ns", nowNs());
    j += "\"first_request\":\"";
    for (char ch : s.firstRequest) {
      if (ch == '"' || ch == '\\') j += '\\';
      if (static_cast<unsigned char>(ch) >= 0x20) j += ch;
    }
    j += "\"}";
    return j;
  }

  void respond(Conn& c, int status, std::string_view body) {
    c.out += "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    c.out += body;
  }

  // Writes pending output unless it is held; false when the connection is gone.
  bool flush(Conn& c) {
    if (c.releaseNs > nowNs()) return true;
    size_t done = 0;
    while (done < c.out.size()) {
      ssize_t w = write(c.fd, c.out.data() + done, c.out.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    c.out.erase(0, done);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    e.data.fd = c.fd;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &e);
    if (c.out.empty() && c.closeAfter) {
      shutdown(c.fd, SHUT_WR);
    }
    return true;
  }

  int listenFd_;
  int64_t importDelayNs_, getDelayNs_;
 public:
  bool listApi_ = false;
 private:
  int epfd_ = -1;
  std::map<std::string, Dashboard> store_;
  long long nextId_ = 1;
  Stats stats_;
  std::map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  long long n = 0;
  int port = 0;
  unsigned lifetime = 3600;
  int64_t importDelayMs = 0, getDelayMs = 0;
  bool listApi = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--n=")) n = std::atoll(argv[i] + 4);
    else if (a.starts_with("--port=")) port = std::atoi(argv[i] + 7);
    else if (a.starts_with("--lifetime=")) lifetime = static_cast<unsigned>(std::atoi(argv[i] + 11));
    else if (a.starts_with("--import-delay-ms=")) importDelayMs = std::atoll(argv[i] + 18);
    else if (a.starts_with("--get-delay-ms=")) getDelayMs = std::atoll(argv[i] + 15);
    else if (a == "--list-api") listApi = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_server [--n=N] [--port=P] [--lifetime=SECONDS] [--import-delay-ms=MS] "
                   "[--get-delay-ms=MS] [--list-api]\n");
      return 2;
    }
  }
  alarm(lifetime);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 512) < 0) {
    std::perror("bench_server: bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  Server server(fd, n, importDelayMs * 1'000'000, getDelayMs * 1'000'000);
  server.listApi_ = listApi;
  server.Run();
}
