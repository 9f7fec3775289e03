/*
 * Makes one blocking HTTP/1.1 exchange over a plain loopback socket and splits the answer at its
 * first blank line, leaving the body undecoded. The request asks the server to close the
 * connection, and that close is what marks the end of the answer. A fetch that cannot connect,
 * send or find a status line returns status 0 with empty strings, whereas the listening helper
 * throws.
 */
#include "testlib/http_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <stdexcept>

#include "support/unique_fd.h"

namespace testlib {

std::string FetchResult::Header(const std::string& name) const {
  // Starting at the first CRLF skips the status line; `pos` then marks the CRLF before the field
  // examined. The last field has no CRLF after it, so `end` becomes npos and the loop stops.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    size_t colon = line.find(':');
    // Comparing the colon's position with the name's length rules out prefixes: in
    // "Content-Length: 5" the colon is at 14, so "Content" (7) does not match.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t start = line.find_first_not_of(' ', colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
    pos = end;
  }
  return "";
}

FetchResult Fetch(int port, const std::string& method, const std::string& target) {
  FetchResult result;
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return result;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return result;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  size_t split = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return result;
  result.status = std::atoi(answer.c_str() + 9);
  result.head = answer.substr(0, split);
  result.body = answer.substr(split + 4);
  return result;
}

support::UniqueFd ListenOnLoopback(int& port) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, which makes bind choose a free one; getsockname then writes it into
  // `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.Get(), 16) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace testlib
