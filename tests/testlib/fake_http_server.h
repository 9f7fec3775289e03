#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testlib {

// One request as it arrived, byte for byte.
struct RecordedRequest {
  std::string requestLine;                                   // "GET /p HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string rawBody;  // the body as framed on the wire (chunk sizes included)
  std::string body;     // the body with the chunked framing undone
  int connection = 0;   // 0 for the server's first connection, 1 for the next, ...

  // The value of the first field of that name (any case), "" when there is none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The field names in order, as sent.
  std::vector<std::string> HeaderNames() const;
};

// What the server does with one request.
struct Reply {
  enum class Action {
    Answer,              // send the answer below
    CloseWithoutAnswer,  // close the connection having read the request
    Stall,               // send nothing and keep the connection open until the client goes
    ResetMidAnswer,      // send the head and half the body, then reset the connection
    Endless,             // send the head, then the body as chunks again and again until the client goes
  };
  Action action = Action::Answer;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  bool gzip = false;        // send the body gzip-compressed with Content-Encoding: gzip
  bool closeAfter = false;  // close the connection once the answer is written
  std::chrono::milliseconds trickle{0};  // send the body one byte at a time with this pause

  static Reply Status(int status, std::string reason = "") {
    Reply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
  }
  static Reply Redirect(int status, std::string location) {
    Reply reply = Status(status, "Redirect");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  static Reply Do(Action action) {
    Reply reply;
    reply.action = action;
    return reply;
  }
};

struct FakeHttpServerOptions {
  // TLS with this certificate and key (PEM); plain HTTP when empty.
  std::string certificatePem;
  std::string keyPem;
  // Act as a proxy: CONNECT requests open a tunnel to their target; others are answered.
  bool tunnelConnect = false;
  // Bytes written as soon as a connection is accepted, before anything is read; the connection
  // is then closed. Empty for a normal server.
  std::string greeting;
  // Answers each request by what it asks (called on the connection's thread, any number at
  // once), in place of the script; unset for the script.
  std::function<Reply(const RecordedRequest&)> handler;
};

// An HTTP/1.1 server on 127.0.0.1 for tests. It records every request and answers each from a
// script of replies, in order; when the script is used up it answers 200 with an empty body.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Appends replies to the script.
  void Push(Reply reply);
  // "127.0.0.1:PORT".
  std::string HostPort() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string BaseUrl() const;
  int Port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  int Connections() const;
  // How many connections have ended (closed by either side).
  int ClosedConnections() const;

 private:
  void acceptLoop();
  void serve(int fd, int index);
  Reply nextReply(const RecordedRequest& request);
  void record(RecordedRequest request);

  FakeHttpServerOptions options_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the server stops
  int port_ = 0;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_{nullptr, SSL_CTX_free};

  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testlib
