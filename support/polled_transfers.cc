/*
 * Runs HTTP GET transfers on libcurl's multi interface inside a poll loop that the caller owns.
 * Start configures an easy handle and adds it; libcurl then reports through onSocket and onTimer
 * which sockets and deadline it waits for, and AddPollFds and Due pass these on to the loop.
 * Dispatch feeds the results of the wait back through act, during which onHeader and onBody hand
 * the answer to the transfer's observer. finishDone then takes ended transfers out and calls
 * OnEnd. The maps and the timer have no lock, so calls must not overlap between threads.
 */
#include "support/polled_transfers.h"

#include <climits>
#include <new>
#include <utility>

namespace support {

namespace {

constexpr char kUserAgent[] = "dashsync/1.0";
// An answer's head is kept to this many fields; the rest are dropped.
constexpr size_t kMaxHeaderFields = 100;

// Cuts line ends only at the back, blanks at both ends. The result is a view into the argument and
// lives no longer than its bytes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// One running transfer. libcurl keeps raw pointers to this object and to its error buffer, so it
// lives on the heap and must not move while its handle is in use.
struct PolledTransfers::Transfer {
  Id id = 0;
  TransferObserver* observer = nullptr;
  CurlEasy easy;
  CurlList headerLines;
  std::string url;
  std::string proxy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The answer's head as it comes.
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  // Set by the blank line that closes a head of status 200 or above. From then on onHeader ignores
  // fields, and without it finishDone reports "no answer" for a transfer that libcurl calls a
  // success.
  bool headDone = false;
  bool stopped = false;                   // OnBody asked to end
  const char* callbackFailure = nullptr;  // an exception caught in a callback; a literal
};

namespace {

// Runs an observer call inside a libcurl callback; an exception never crosses libcurl's C frames:
// it becomes the transfer's failure and `abort` ends the transfer.
template <class Body>
size_t guarded(const char*& failure, size_t abort, Body&& body) noexcept {
  // The failures are recorded as literals because building a string could itself throw when memory
  // has run out.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "unexpected failure in a transfer";
  }
  return abort;
}

}  // namespace

// libcurl gets the object's own address as callback data. Moving the unique_ptr out leaves that
// address unchanged, but the object itself must stay where it is.
Expected<std::unique_ptr<PolledTransfers>> PolledTransfers::Create() {
  std::unique_ptr<PolledTransfers> self(new PolledTransfers());
  self->multi_.reset(curl_multi_init());
  if (!self->multi_) return Fail("curl_multi_init failed");
  CURLM* multi = self->multi_.get();
  if (curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &PolledTransfers::onSocket) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(self.get())) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &PolledTransfers::onTimer) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(self.get())) != CURLM_OK) {
    return Fail("curl_multi_setopt failed");
  }
  return self;
}

PolledTransfers::~PolledTransfers() {
  // libcurl calls back into this object while handles leave and while the multi handle closes
  // its cached connections: both happen here, while every member still stands.
  for (auto& [id, transfer] : transfers_) curl_multi_remove_handle(multi_.get(), transfer->easy.get());
  // The easy handles have left the multi handle by now, so they can be freed, and the multi handle
  // closes last. Transfers dropped here get no OnEnd.
  transfers_.clear();
  multi_.reset();
}

// Only sets the transfer up: adding the handle makes libcurl ask for a timer, and the work begins
// in a later Dispatch. A failure is returned here and never reaches OnEnd. The observer is kept by
// pointer and must outlive the transfer.
Expected<PolledTransfers::Id> PolledTransfers::Start(const TransferRequest& request, TransferObserver& observer) {
  auto transfer = std::make_unique<Transfer>();
  transfer->id = nextId_++;
  transfer->observer = &observer;
  transfer->url = request.url;
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return Fail("curl_easy_init failed");
  std::vector<std::string> lines = {std::string("User-Agent: ") + kUserAgent};
  lines.insert(lines.end(), request.headerLines.begin(), request.headerLines.end());
  // A header name with nothing after the colon tells libcurl to leave that header out.
  lines.push_back("Expect:");
  Expected<CurlList> headerLines = MakeCurlList(lines);
  if (!headerLines) return std::unexpected(headerLines.error());
  transfer->headerLines = std::move(*headerLines);
  if (request.proxy) transfer->proxy = CurlProxyAddress(*request.proxy);

  CURL* curl = transfer->easy.get();
  CurlOptions set(curl);
  set.Set(CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  set.Set(CURLOPT_NOSIGNAL, 1L);
  // Lets finishDone get from a finished easy handle back to its Transfer.
  set.Set(CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
  set.Set(CURLOPT_URL, transfer->url.c_str());
  set.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  set.Set(CURLOPT_HTTPGET, 1L);
  set.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect is not followed; its 3xx status reaches OnHead like any other answer.
  set.Set(CURLOPT_FOLLOWLOCATION, 0L);
  set.Set(CURLOPT_HTTPHEADER, transfer->headerLines.get());
  // Without this, a proxy's "200" answer to CONNECT would pass through onHeader and set headDone,
  // and the server's real head would then be ignored as trailer fields.
  set.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Limits only the connecting phase. No limit is set for the whole transfer, so an answer may
  // stream for as long as it likes.
  set.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  // Probes a connection after 30 idle seconds and every 30 seconds from then on, so a dead peer is
  // noticed even when a quiet stream sends nothing.
  set.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  set.Set(CURLOPT_TCP_KEEPIDLE, 30L);
  set.Set(CURLOPT_TCP_KEEPINTVL, 30L);
  set.Set(CURLOPT_HEADERFUNCTION, &PolledTransfers::onHeader);
  set.Set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  set.Set(CURLOPT_WRITEFUNCTION, &PolledTransfers::onBody);
  set.Set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  set.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  set.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  set.Set(CURLOPT_CAINFO, request.caFile.c_str());
  // No directory of roots either: the file alone is trusted.
  set.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // Always explicit, so that libcurl never reads the proxy variables itself.
  set.Set(CURLOPT_PROXY, transfer->proxy.c_str());
  set.Set(CURLOPT_NOPROXY, "");
  if (request.proxy && request.proxy->hasUser) {
    set.Set(CURLOPT_PROXYUSERNAME, request.proxy->username.c_str());
    set.Set(CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
    set.Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  if (Expected<void> done = set.Result(); !done) return std::unexpected(done.error());
  if (CURLMcode added = curl_multi_add_handle(multi_.get(), curl); added != CURLM_OK) {
    return Fail(std::string("curl_multi_add_handle: ") + curl_multi_strerror(added));
  }
  Id id = transfer->id;
  // Moving the pointer into the map leaves the Transfer at the address libcurl was given.
  transfers_.emplace(id, std::move(transfer));
  return id;
}

// Ends a transfer without calling OnEnd; an unknown or finished id does nothing. Not for use
// inside OnHead or OnBody: those run within a libcurl callback, where libcurl refuses to remove a
// handle, and the erase would free the Transfer still in use.
void PolledTransfers::Cancel(Id id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  curl_multi_remove_handle(multi_.get(), it->second->easy.get());
  transfers_.erase(it);
}

void PolledTransfers::AddPollFds(std::vector<pollfd>& fds) {
  for (const auto& [socket, events] : sockets_) fds.push_back({socket, events, 0});
}

std::optional<PollSource::Clock::time_point> PolledTransfers::Due() { return timerAt_; }

// Walks the caller's list, not sockets_, because act can make libcurl call onSocket, which changes
// that map.
void PolledTransfers::Dispatch(std::span<const pollfd> fds) {
  for (const pollfd& fd : fds) {
    if (fd.revents == 0) continue;
    int mask = 0;
    if (fd.revents & POLLIN) mask |= CURL_CSELECT_IN;
    if (fd.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
    // A hang-up is read as such; an error is libcurl's to find.
    if (fd.revents & (POLLERR | POLLHUP)) mask |= CURL_CSELECT_IN | CURL_CSELECT_ERR;
    act(fd.fd, mask);
  }
  if (timerAt_ && Clock::now() >= *timerAt_) {
    // Cleared before act, since libcurl may set a new deadline through onTimer during the call and
    // clearing afterwards would lose it.
    timerAt_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  finishDone();
}

// The socket, timer, header and body callbacks can all run inside this call.
void PolledTransfers::act(curl_socket_t socket, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), socket, mask, &running);
}

void PolledTransfers::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // Both fields are copied out first, because the message does not survive
    // curl_multi_remove_handle.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    Transfer* found = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&found));
    if (found == nullptr) continue;
    auto it = transfers_.find(found->id);
    if (it == transfers_.end()) continue;
    // Taken out of the map before OnEnd runs, so the observer can change the map freely, while the
    // local pointer keeps the error buffer alive until the result is built.
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);
    Expected<void> result;
    // The transfer's own marks are checked before libcurl's code: a callback that fails or stops
    // returns 0, which libcurl would report only as a general write error.
    if (transfer->callbackFailure != nullptr) {
      result = Fail(transfer->callbackFailure);
    } else if (transfer->stopped) {
      result = Fail("stopped");
    } else if (code != CURLE_OK) {
      result = Fail(transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer : curl_easy_strerror(code));
    } else if (!transfer->headDone) {
      result = Fail("no answer");
    }
    // The observer may start transfers of its own; this one is already gone.
    transfer->observer->OnEnd(std::move(result));
  }
}

// libcurl passes one whole header line per call, line end included, and any return other than its
// length ends the transfer. "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; the
// blank line after the fields then triggers OnHead.
size_t PolledTransfers::onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  return guarded(transfer->callbackFailure, 0, [&] {
    std::string_view line = trim({data, length});
    if (transfer->headDone) return length;  // trailer fields
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim answer) starts the head afresh.
      transfer->headers.clear();
      transfer->status = 0;
      size_t space = line.find(' ');
      size_t i = space == line.npos ? line.size() : space + 1;
      // At most three digits are read, which keeps the status at 999 or below however long the
      // number is.
      for (size_t digits = 0; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        transfer->status = transfer->status * 10 + (line[i] - '0');
      }
      transfer->reason = trim(line.substr(i));
    } else if (line.empty()) {
      // An interim answer such as 103 ends in a blank line too, but leaves headDone unset so that
      // the next status line can begin the real head.
      if (transfer->status >= 200) {
        transfer->headDone = true;
        transfer->observer->OnHead(transfer->status, transfer->reason, transfer->headers);
      }
    } else if (size_t colon = line.find(':'); colon != line.npos && transfer->headers.size() < kMaxHeaderFields) {
      transfer->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return length;
  });
}

size_t PolledTransfers::onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  // The return type is spelled out because the two returns, a size_t and a plain 0, would
  // otherwise deduce different types.
  return guarded(transfer->callbackFailure, 0, [&]() -> size_t {
    if (transfer->observer->OnBody({data, length})) return length;
    transfer->stopped = true;
    return 0;
  });
}

// Each report replaces the socket's earlier events and is not added to them: IN followed by OUT
// leaves only POLLOUT.
int PolledTransfers::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* transfers = static_cast<PolledTransfers*>(self);
  try {
    switch (what) {
      case CURL_POLL_IN: transfers->sockets_[socket] = POLLIN; break;
      case CURL_POLL_OUT: transfers->sockets_[socket] = POLLOUT; break;
      case CURL_POLL_INOUT: transfers->sockets_[socket] = POLLIN | POLLOUT; break;
      case CURL_POLL_REMOVE: transfers->sockets_.erase(socket); break;
      default: break;
    }
  } catch (...) {
    return -1;  // libcurl fails the transfer
  }
  return 0;
}

// libcurl has one timer per multi handle, so a new time replaces the old and a negative one
// removes it. A timeout of 0 is due at once but still waits for Dispatch, as libcurl must not be
// called again from inside its own callback.
int PolledTransfers::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* transfers = static_cast<PolledTransfers*>(self);
  if (timeoutMs < 0) {
    transfers->timerAt_.reset();
  } else {
    transfers->timerAt_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

}  // namespace support
