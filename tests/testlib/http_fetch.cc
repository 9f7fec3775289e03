/*
 * Gives tests two blocking HTTP clients and a listening socket. Fetch writes one plain request on
 * a raw loopback socket and splits the answer at its first empty line, decoding nothing, so a test
 * sees the body as it was sent. FetchUrl leaves TLS, framing and the deadline to libcurl and then
 * trims the head to the same shape. Both report a failed exchange through a status of 0, while
 * ListenOnLoopback throws.
 */
#include "testlib/http_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <stdexcept>

#include "support/curl_handle.h"
#include "support/unique_fd.h"

namespace testlib {
namespace {

// libcurl aborts the transfer when a callback returns anything but the number of bytes it was
// handed, hence the full product. Header lines and body chunks both come through here, each with
// its own string as target.
size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string FetchResult::Header(const std::string& name) const {
  // Starting at the first CRLF skips the status line; `pos` stays on the CRLF before the line
  // being read.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    size_t colon = line.find(':');
    // Comparing lengths first keeps "Content" from matching "Content-Type". A line without a colon
    // gives npos, which equals no name's length.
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
  // A close by the server (0) and an error or 10 s without data (-1) both end the loop; what
  // arrived until then is still parsed.
  for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  size_t split = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return result;
  // The prefix is 9 characters long and atoi stops at the space after the code: "HTTP/1.1 404 Not
  // Found" gives 404.
  result.status = std::atoi(answer.c_str() + 9);
  result.head = answer.substr(0, split);
  result.body = answer.substr(split + 4);
  return result;
}

FetchResult FetchUrl(const UrlRequest& request) {
  FetchResult result;
  support::CurlEasy curl(curl_easy_init());
  if (!curl) {
    result.body = "curl_easy_init failed";
    return result;
  }
  std::vector<std::string> lines;
  if (!request.bearerToken.empty()) lines.push_back("Authorization: Bearer " + request.bearerToken);
  if (!request.body.empty()) lines.push_back("Content-Type: " + request.contentType);
  auto headers = support::MakeCurlList(lines);
  if (!headers) {
    result.body = headers.error().Message();
    return result;
  }
  char error[CURL_ERROR_SIZE] = "";
  support::CurlOptions options(curl.get());
  options.Set(CURLOPT_URL, request.url.c_str());
  options.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // "*" matches every host, so proxy variables in the environment have no effect.
  options.Set(CURLOPT_NOPROXY, "*");
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_TIMEOUT_MS, 30'000L);
  options.Set(CURLOPT_ERRORBUFFER, error);
  options.Set(CURLOPT_HTTPHEADER, headers->get());
  if (!request.caFile.empty()) options.Set(CURLOPT_CAINFO, request.caFile.c_str());
  if (!request.body.empty()) {
    options.Set(CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body with zero bytes go out whole. libcurl does not copy the body,
    // so `request` has to outlive the transfer.
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  options.Set(CURLOPT_HEADERFUNCTION, appendTo);
  options.Set(CURLOPT_HEADERDATA, &result.head);
  options.Set(CURLOPT_WRITEFUNCTION, appendTo);
  options.Set(CURLOPT_WRITEDATA, &result.body);
  if (auto set = options.Result(); !set) {
    result.body = set.error().Message();
    return result;
  }
  if (curl_easy_perform(curl.get()) != CURLE_OK) {
    // A transfer can fail halfway, so the partial head is dropped and the reason replaces any
    // partial body.
    result.head.clear();
    result.body = error;
    return result;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<int>(status);
  // The head as Fetch gives it: the status line and fields, without the empty line after them.
  while (result.head.ends_with("\r\n")) result.head.resize(result.head.size() - 2);
  return result;
}

support::UniqueFd ListenOnLoopback(int& port, int backlog) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, which asks the kernel for a free one; getsockname reads back its choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.Get(), backlog) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace testlib
