// A small, fast and neutral stand-in of the dashboard API for the benchmarks: one thread, one
// epoll loop, HTTP/1.1 with keep-alive, request bodies framed by Content-Length or chunked and
// counted, never kept. It answers canned bodies and records CLOCK_MONOTONIC times (ns), so that
// a harness on the same clock can tell when the first request of a run arrived and when the last
// import was received.
//
//   GET    /api/search               a JSON array of the N hits {"id":i,"title":"t i","uri":"db/dash-i"},
//                                    paged as a current server pages it: `limit` hits (default 1000,
//                                    at most 5000) of page `page` (from 1); a page past the end is []
//   DELETE /api/dashboards/db/SLUG   200 {"message":"Dashboard deleted"}
//   POST   /api/dashboards/import    200 {"imported":true}
//   POST   /_reset?n=N               clears the figures below and sets N
//   GET    /_stats                   the figures since the last reset, as one JSON object
//   GET    /_wait?imports=K          answers /_stats once K imports (or searches=K searches) are done
//
// Paths under "/_" are the harness's own and are left out of the figures. Listens on 127.0.0.1,
// port chosen by the kernel unless --port is given; prints the port on standard output. Ends by
// SIGTERM, or by SIGALRM after --lifetime seconds (default 3600), so it can never outlive a run.
//
// Usage: bench_server [--n=N] [--port=P] [--lifetime=SECONDS]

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
#include <string>
#include <string_view>
#include <vector>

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

enum class Kind { Search, Delete, Import, Other };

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
  int64_t searches = 0, deletes = 0, imports = 0, other = 0;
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
  int64_t gen = -1;      // reset generation of the last data request counted on this connection
  bool closeAfter = false;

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
  Server(int listenFd, long long n) : listenFd_(listenFd) { setN(n); }

  void Run() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) die("epoll_create1");
    addFd(listenFd_, EPOLLIN);
    std::vector<epoll_event> events(256);
    std::vector<char> buf(1 << 18);
    for (;;) {
      int k = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
      if (k < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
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

  void setN(long long n) {
    n_ = n < 0 ? 0 : n;
    hits_.clear();
    hits_.reserve(static_cast<size_t>(n_) * 48);
    hitStart_.assign(1, 0);
    for (long long i = 1; i <= n_; ++i) {
      std::string id = std::to_string(i);
      hits_ += "{\"id\":" + id + ",\"title\":\"t " + id + "\",\"uri\":\"db/dash-" + id + "\"},";
      hitStart_.push_back(hits_.size());
    }
  }

  // One page of the search answer, as a current server cuts it.
  std::string searchPage(std::string_view target) const {
    long long limit = queryValue(target, "limit");
    long long page = queryValue(target, "page");
    if (limit <= 0) limit = 1000;
    if (limit > 5000) limit = 5000;
    if (page <= 0) page = 1;
    long long first = std::min(n_, (page - 1) * limit), last = std::min(n_, page * limit);
    std::string body = "[";
    if (last > first) {
      size_t from = hitStart_[static_cast<size_t>(first)], to = hitStart_[static_cast<size_t>(last)];
      body.append(hits_, from, to - from - 1);  // without the last comma
    }
    body += ']';
    return body;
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
    c.remaining = 0;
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
    if (c.method == "POST" && path == "/api/dashboards/import") return Kind::Import;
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
    switch (kindOf(c)) {
      case Kind::Search:
        ++stats_.searches;
        stats_.searchDoneNs = t;
        respond(c, 200, searchPage(c.target));
        break;
      case Kind::Delete:
        ++stats_.deletes;
        respond(c, 200, "{\"message\":\"Dashboard deleted\"}");
        break;
      case Kind::Import:
        ++stats_.imports;
        stats_.lastImportDoneNs = t;
        respond(c, 200, "{\"imported\":true}");
        break;
      case Kind::Other:
        ++stats_.other;
        respond(c, 404, "{\"message\":\"not found\"}");
        break;
    }
    wakeWaiters();
  }

  void control(Conn& c) {
    std::string_view path(c.target);
    path = path.substr(0, path.find('?'));
    if (path == "/_reset") {
      long long n = queryValue(c.target, "n");
      if (n >= 0 && n != n_) setN(n);
      int64_t gen = stats_.gen + 1;
      stats_ = Stats{};
      stats_.gen = gen;
      stats_.resetNs = nowNs();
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
    num("n", n_);
    num("reset_ns", s.resetNs);
    num("first_arrival_ns", s.firstArrivalNs);
    num("search_arrival_ns", s.searchArrivalNs);
    num("search_done_ns", s.searchDoneNs);
    num("first_import_arrival_ns", s.firstImportArrivalNs);
    num("last_import_done_ns", s.lastImportDoneNs);
    num("last_done_ns", s.lastDoneNs);
    num("searches", s.searches);
    num("deletes", s.deletes);
    num("imports", s.imports);
    num("chunked_imports", s.chunkedImports);
    num("other", s.other);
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

  // Writes pending output; false when the connection is gone.
  bool flush(Conn& c) {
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
  int epfd_ = -1;
  long long n_ = 0;
  std::string hits_;               // every hit, each followed by a comma
  std::vector<size_t> hitStart_;   // offset of hit i (from 0) in hits_; one more for the end
  Stats stats_;
  std::map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  long long n = 0;
  int port = 0;
  unsigned lifetime = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--n=")) n = std::atoll(argv[i] + 4);
    else if (a.starts_with("--port=")) port = std::atoi(argv[i] + 7);
    else if (a.starts_with("--lifetime=")) lifetime = static_cast<unsigned>(std::atoi(argv[i] + 11));
    else {
      std::fprintf(stderr, "usage: bench_server [--n=N] [--port=P] [--lifetime=SECONDS]\n");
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
  Server(fd, n).Run();
}
