/*
 * Reads and writes one accepted socket for a test server, in the clear or through OpenSSL. Fill is
 * the one place that receives bytes; Take and TakeThrough call it until the buffer holds what they
 * want, then cut that from the front. Before it blocks, Fill waits on the socket and the stop
 * descriptor together, which lets a stopping server get its threads back.
 */
#include "testlib/server_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace testlib {

// When both descriptors are ready, the stop wins. An error or hang-up on `fd` counts as readable,
// so the read that follows reports it.
bool WaitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ServerConnection::ServerConnection(int fd, int stopFd, SSL_CTX* tls) : fd_(fd), stopFd_(stopFd) {
  if (tls != nullptr) {
    ssl_.reset(SSL_new(tls));
    SSL_set_fd(ssl_.get(), fd);
    if (!WaitReadable(fd, stopFd) || SSL_accept(ssl_.get()) != 1) ok_ = false;
  }
}

ServerConnection::~ServerConnection() {
  // The descriptor closes only after this body, when fd_ is destroyed, so the linger option is in
  // force by then.
  if (reset_) {
    linger reset{1, 0};  // close with RST, not FIN
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  if (ssl_ && ok_) SSL_shutdown(ssl_.get());
}

void ServerConnection::ResetOnClose() { reset_ = true; }

bool ServerConnection::Fill() {
  char chunk[16384];
  // poll sees the socket, not bytes that OpenSSL has already decrypted; waiting while some are
  // pending could block with data at hand.
  if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
    if (!WaitReadable(fd_.Get(), stopFd_)) return false;
  }
  ssize_t n;
  if (ssl_) {
    n = SSL_read(ssl_.get(), chunk, sizeof chunk);
  } else {
    do {
      n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ServerConnection::Take(size_t count) {
  while (buffer_.size() < count) {
    if (!Fill()) return std::nullopt;
  }
  std::string taken = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return taken;
}

std::optional<std::string> ServerConnection::TakeThrough(std::string_view delimiter) {
  size_t at;
  while ((at = buffer_.find(delimiter)) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  return Take(at + delimiter.size());
}

bool ServerConnection::Write(std::string_view data) {
  if (!ssl_) return SendAll(fd_.Get(), data);
  while (!data.empty()) {
    int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::thread StartServerThread(std::function<void()> serve) {
  return std::thread([serve = std::move(serve)] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // OpenSSL's own socket writes do not pass MSG_NOSIGNAL as SendAll does, so the signal has to
    // be blocked before `serve` runs.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serve();
  });
}

}  // namespace testlib
