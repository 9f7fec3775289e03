#pragma once

#include <string>

#include "support/unique_fd.h"

namespace testlib {

// An answer as it came over the wire.
struct FetchResult {
  int status = 0;    // 0 when the connection failed or no status line came
  std::string head;  // the status line and header fields
  std::string body;

  // The value of the first field of that name (any case), "" when there is none.
  std::string Header(const std::string& name) const;
};

// Sends "METHOD TARGET HTTP/1.1" with Host and "Connection: close" to 127.0.0.1:port and reads
// until the server closes the connection (at most 10 s).
FetchResult Fetch(int port, const std::string& method, const std::string& target);

// One request through libcurl, to a URL over http or https; never through a proxy.
struct UrlRequest {
  std::string method = "GET";
  std::string url;
  std::string caFile;       // the roots trusted for https; "" for the system's
  std::string bearerToken;  // sent as "Authorization: Bearer TOKEN"; "" for none
  std::string body;         // sent with `contentType` when not empty
  std::string contentType = "application/json";
};

// Performs the request (at most 30 s). A failed exchange gives status 0 and libcurl's reason as
// the body.
FetchResult FetchUrl(const UrlRequest& request);

// A socket listening on 127.0.0.1 at a port the kernel chose, which `port` gets. Failures throw.
support::UniqueFd ListenOnLoopback(int& port, int backlog = 16);

}  // namespace testlib
