#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/curl_handle.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/poll_source.h"
#include "support/url.h"

namespace support {

// What one transfer reports as it goes. Every call comes on the loop's thread from inside
// PolledTransfers::Dispatch.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The final answer's status, reason phrase and header fields, once its head has ended.
  virtual void OnHead(int status, std::string_view reason, const std::vector<HttpHeader>& headers) = 0;
  // Bytes of the answer's body as they arrive; false ends the transfer at once.
  virtual bool OnBody(std::string_view bytes) = 0;
  // The transfer is over: success once the whole answer arrived, else the cause ("stopped" when
  // OnBody ended it). May start or cancel transfers.
  virtual void OnEnd(Expected<void> result) = 0;
};

// One GET as a transfer sends it.
struct TransferRequest {
  std::string url;                       // scheme://host[:port]/path?query, escaped
  std::vector<std::string> headerLines;  // "Name: value"
  std::string caFile;                    // the only roots trusted (no system roots); the host is checked
  std::optional<Url> proxy;              // none: connect directly
  std::chrono::milliseconds connectTimeout{30'000};
};

// GET transfers over one libcurl multi handle, without a thread: the loop polls the sockets
// libcurl names and calls Dispatch, which moves every transfer on as far as it can without
// blocking. libcurl asks for a wake-up only when it has a timer of its own running.
class PolledTransfers : public PollSource {
 public:
  using Id = uint64_t;

  // Fails when libcurl cannot make a multi handle.
  static Expected<std::unique_ptr<PolledTransfers>> Create();
  ~PolledTransfers() override;
  PolledTransfers(const PolledTransfers&) = delete;
  PolledTransfers& operator=(const PolledTransfers&) = delete;

  // Starts a GET whose progress goes to `observer`, which must outlive it. Not to be called from
  // inside OnHead or OnBody.
  Expected<Id> Start(const TransferRequest& request, TransferObserver& observer);
  // Ends a transfer at once without a call to its observer; an ended one is ignored. Not to be
  // called from inside OnHead or OnBody.
  void Cancel(Id id);
  // The transfers under way.
  size_t Active() const { return transfers_.size(); }

  void AddPollFds(std::vector<pollfd>& fds) override;
  std::optional<Clock::time_point> Due() override;
  void Dispatch(std::span<const pollfd> fds) override;

 private:
  struct Transfer;

  PolledTransfers() = default;
  static size_t onHeader(char* data, size_t size, size_t count, void* transfer);
  static size_t onBody(char* data, size_t size, size_t count, void* transfer);
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  void act(curl_socket_t socket, int mask);
  void finishDone();

  CurlMulti multi_;
  std::map<curl_socket_t, short> sockets_;  // the sockets libcurl waits on, with the poll events
  std::optional<Clock::time_point> timerAt_;
  std::map<Id, std::unique_ptr<Transfer>> transfers_;
  Id nextId_ = 1;
};

}  // namespace support
