/*
 * Runs a small HTTP/1.1 server on loopback, with TLS if a certificate is given, whose answers the
 * test dictates. An acceptor thread gives each accepted connection its own thread, which reads a
 * request, records it and then plays out the reply that the handler or the script supplies. Test,
 * acceptor and connection threads share the script, the recorded requests, the counters and the
 * list of open sockets, so one mutex guards them. Destruction signals the eventfd, joins the
 * acceptor, shuts down the open sockets and then joins the connection threads, and that order
 * matters.
 */
#include "testlib/fake_http_server.h"

#include "support/unique_fd.h"
#include "testlib/http_fetch.h"
#include "testlib/server_connection.h"
#include "testlib/test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace testlib {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Sized for the worst case, so that one Z_FINISH call can complete without an output loop;
  // total_out then gives the real length.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

using support::UniqueFd;

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

}  // namespace

// A field sent with an empty value also gives "", so only HasHeader tells it from an absent one.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return EqualFold(field.first, name); });
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) : options_(std::move(options)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
  listenFd_ = ListenOnLoopback(port_, 64).Release();

  if (!options_.certificatePem.empty()) {
    tls_ = MakeServerTlsContext(options_.certificatePem, options_.keyPem);
  }
  // Started last, because the loop polls both descriptors and the connection threads read tls_
  // without the mutex.
  acceptor_ = StartServerThread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // An eventfd takes writes of eight bytes, hence the uint64_t.
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Once the acceptor is gone nothing adds to threads_ or openFds_, so threads_ can be walked
  // below without the lock.
  acceptor_.join();
  {
    // Held only for the shutdowns: each connection thread takes mu_ in its last steps, so joining
    // with it held would deadlock.
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void FakeHttpServer::Push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::string FakeHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::BaseUrl() const {
  return (tls_ ? "https://" : "http://") + HostPort();
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeHttpServer::ClosedConnections() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Reply FakeHttpServer::nextReply(const RecordedRequest& request) {
  // The handler runs without the mutex, so connections can call it at the same time and it may
  // itself use the server's locking accessors.
  if (options_.handler) return options_.handler(request);
  std::lock_guard lock(mu_);
  if (script_.empty()) return Reply{};
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void FakeHttpServer::record(RecordedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

void FakeHttpServer::acceptLoop() {
  while (WaitReadable(listenFd_, stopFd_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The new thread needs this mutex to record or to finish, so it cannot do either before its
    // descriptor and index are registered.
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    int index = connections_++;
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void FakeHttpServer::serve(int fd, int index) {
  // Must run while the object that holds the descriptor is still in scope, so that the number is
  // off the list before it can be closed and reused. The loop below is left by break for the same
  // reason: every way out passes through here.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    std::erase(openFds_, fd);
    ++closed_;
  };
  if (!options_.greeting.empty()) {
    UniqueFd owner(fd);
    SendAll(fd, options_.greeting);
    // Drain what the client sends until it gives up, so it sees the greeting, not a reset.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (WaitReadable(fd, stopFd_) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    forget();
    return;
  }
  ServerConnection connection(fd, stopFd_, tls_.get());
  while (connection.Ok()) {
    std::optional<std::string> head = connection.TakeThrough("\r\n\r\n");
    if (!head) break;
    RecordedRequest request;
    request.connection = index;
    std::string_view rest(*head);
    // For "GET /p HTTP/1.1", "Host: x" and the blank line, the request line is cut off first, then
    // one field, and what remains starts with CRLF, so find gives 0 and the field loop ends.
    size_t end = rest.find("\r\n");
    request.requestLine = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 2);
    while ((end = rest.find("\r\n")) != 0 && end != std::string_view::npos) {
      std::string_view line = rest.substr(0, end);
      // Without a colon, npos + 1 wraps to 0, and the whole line is recorded as both name and
      // value.
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      rest.remove_prefix(end + 2);
    }

    bool broken = false;
    if (EqualFold(request.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::optional<std::string> sizeLine = connection.TakeThrough("\r\n");
        if (!sizeLine) {
          broken = true;
          break;
        }
        request.rawBody += *sizeLine;
        // stoul stops at the first character that is not a hex digit, so "1a\r\n" gives 26. Take
        // then asks for 28 bytes, the data and its CRLF; rawBody keeps them all, body only the
        // first 26. For the last chunk, size 0, the two bytes are the closing blank line.
        size_t size = std::stoul(*sizeLine, nullptr, 16);
        std::optional<std::string> data = connection.Take(size + 2);
        if (!data) {
          broken = true;
          break;
        }
        request.rawBody += *data;
        request.body += data->substr(0, size);
        if (size == 0) break;
      }
    } else if (request.HasHeader("Content-Length")) {
      std::optional<std::string> data =
          connection.Take(std::stoul(request.Header("Content-Length")));
      if (!data) {
        broken = true;
      } else {
        request.rawBody = request.body = *data;
      }
    }
    bool isConnect = request.requestLine.starts_with("CONNECT ");
    // Recorded before a broken body ends the connection, so a test also sees requests that were
    // cut off.
    record(request);
    if (broken) break;

    if (isConnect && options_.tunnelConnect) {
      std::string target = request.requestLine.substr(8, request.requestLine.find(' ', 8) - 8);
      size_t colon = target.rfind(':');
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
      ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr);
      UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(upstream.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        connection.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      connection.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      // Bytes sent right behind the CONNECT head may already sit in the connection's buffer, where
      // poll on the socket cannot see them, so they go upstream first.
      SendAll(upstream.Get(), connection.TakeBuffered());
      pollfd fds[3] = {{fd, POLLIN, 0}, {upstream.Get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
      char chunk[16384];
      for (;;) {
        if (::poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[2].revents != 0) break;
        // Only one direction moves per round, the client's first; the other side stays readable
        // for the next poll. End of stream or an error on either side ends the whole tunnel.
        int from = fds[0].revents != 0 ? fd : upstream.Get();
        int to = from == fd ? upstream.Get() : fd;
        ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        if (n <= 0 || !SendAll(to, {chunk, static_cast<size_t>(n)})) break;
      }
      break;
    }

    Reply reply = nextReply(request);
    if (reply.action == Reply::Action::CloseWithoutAnswer) break;
    if (reply.action == Reply::Action::Stall) {
      while (connection.Fill()) {
      }
      break;
    }
    std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
    if (reply.gzip) answer += "Content-Encoding: gzip\r\n";
    // Counted after compression, since the length must match the bytes on the wire.
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (reply.action == Reply::Action::ResetMidAnswer) {
      // The head announces the full length: for a 10-byte body it says 10 and 5 follow, so the
      // client can tell that the answer was cut.
      connection.Write(answer + body.substr(0, body.size() / 2));
      connection.ResetOnClose();
      break;
    }
    if (reply.action == Reply::Action::Endless) {
      // An empty body would be framed as "0\r\n\r\n", which ends a chunked answer, so the repeat
      // loop below is skipped for it. The head is built afresh because chunked framing replaces
      // Content-Length; the reply's own headers and gzip play no part here.
      std::string chunk = Hex(reply.body.size()) + "\r\n" + reply.body + "\r\n";
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (connection.Write(head) && !reply.body.empty()) {
        while (connection.Write(chunk)) {
        }
      }
      break;
    }
    if (reply.trickle.count() == 0) {
      answer += body;
      if (!connection.Write(answer)) break;
    } else {
      if (!connection.Write(answer)) break;
      bool written = true;
      for (char byte : body) {
        // The pause comes before each byte, so 100 bytes at 10 ms take at least a second.
        std::this_thread::sleep_for(reply.trickle);
        if (!(written = connection.Write({&byte, 1}))) break;
      }
      if (!written) break;
    }
    if (reply.closeAfter) break;
  }
  forget();
}

}  // namespace testlib
