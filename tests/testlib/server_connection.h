#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/unique_fd.h"

namespace testlib {

// Waits until `fd` is readable or `stopFd` is; false when it was `stopFd` (the server stops).
bool WaitReadable(int fd, int stopFd);
// Sends every byte, retrying short writes; false once the peer is gone.
bool SendAll(int fd, std::string_view data);

// Starts a test server's thread running `serve`. Writes to a connection the client already closed
// raise SIGPIPE in the writing thread: the server's threads (this one and those it starts) block
// it, the rest of the process not.
std::thread StartServerThread(std::function<void()> serve);

// One accepted connection of a test server, plain or TLS, owning its descriptor, with a read
// buffer. Blocking reads end early when `stopFd` becomes readable.
class ServerConnection {
 public:
  // Takes `fd`; with `tls`, does the TLS handshake first (Ok() is false when it fails).
  ServerConnection(int fd, int stopFd, SSL_CTX* tls);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  bool Ok() const { return ok_; }
  int Fd() const { return fd_.Get(); }
  bool Tls() const { return ssl_ != nullptr; }

  // Reads more bytes into the buffer; false at the end of the stream or when the server stops.
  bool Fill();
  // The next `count` bytes, or nullopt when the stream ends first.
  std::optional<std::string> Take(size_t count);
  // Bytes up to and including `delimiter`.
  std::optional<std::string> TakeThrough(std::string_view delimiter);
  bool Write(std::string_view data);
  // What is buffered and not yet taken.
  std::string TakeBuffered() { return std::exchange(buffer_, ""); }
  // Ends the connection with a reset (RST) rather than a close, once the object goes.
  void ResetOnClose();

 private:
  support::UniqueFd fd_;
  int stopFd_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_{nullptr, SSL_free};
  std::string buffer_;
  bool ok_ = true;
  bool reset_ = false;
};

}  // namespace testlib
