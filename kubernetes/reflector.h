#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/config_map_store.h"
#include "kubernetes/discovery.h"
#include "support/metrics.h"
#include "support/polled_transfers.h"

namespace kubernetes {

// What every reflector of one discovery shares.
struct ReflectorContext {
  const DiscoveryOptions& options;
  support::PolledTransfers& transfers;
  ConfigMapStore& store;
  support::Metrics& metrics;
  std::string caFile;
  std::string tokenFile;
  bool runsStarted = false;  // a 400 is then an error line, no longer fatal
};

// Keeps the ConfigMaps of one namespace (or of all: "*") current in the store: lists them page
// by page, watches from the list's resourceVersion, watches again from the newest one seen when a
// stream ends, and lists again when that has expired (410), applying what changed meanwhile.
// Failures wait a jittered time that doubles, reset only by a stream that lived 1 s or brought a
// change, so that no answer the server gives makes it ask faster than that; nothing is sent but
// GET requests.
class Reflector : public support::TransferObserver {
 public:
  using Clock = std::chrono::steady_clock;

  Reflector(std::string scope, ReflectorContext& context);
  ~Reflector() override;
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;

  // Sends the first list.
  void Start();
  // When it next has to act on its own: a wait that ends, or a transfer's stall deadline.
  std::optional<Clock::time_point> Due() const;
  // Does what is due by `now`.
  void Tick(Clock::time_point now);

  const std::string& Scope() const { return scope_; }
  // The first list ended, listed or failed.
  bool FirstListEnded() const { return firstListEnded_ || fatal_.has_value(); }
  // Listed at least once.
  bool Listed() const { return listed_; }
  // A 400 to a list before any run: the process must end.
  const std::optional<support::Error>& Fatal() const { return fatal_; }

  void OnHead(int status, std::string_view reason, const std::vector<support::HttpHeader>& headers) override;
  bool OnBody(std::string_view bytes) override;
  void OnEnd(support::Expected<void> result) override;

 private:
  enum class Step { List, Watch };
  // Why this side ended a transfer early: an answer too large, an expired watch, a broken
  // stream, or a refusal read far enough.
  enum class Stop { None, TooLarge, Expired, Broken, Enough };

  void send();
  std::string url() const;
  bool takeLine(std::string_view line);
  void listEnded(const support::Expected<void>& result);
  void watchEnded(const support::Expected<void>& result);
  // The transfer failed with `cause`: an error line, then the same step (a list from its start)
  // after `wait`.
  void failed(const std::string& cause, std::chrono::milliseconds wait, Step next);
  // "error: listing ConfigMaps in namespace NS: CAUSE" (or watching, or in every namespace).
  void logError(const std::string& cause) const;
  void waitThen(std::chrono::milliseconds wait, Step next);
  std::chrono::milliseconds backoff();
  std::chrono::milliseconds jittered(std::chrono::milliseconds wait);
  std::chrono::milliseconds stallLimit() const;
  std::string answered() const;
  void countFailure();

  std::string scope_;
  ReflectorContext& context_;
  std::minstd_rand random_;

  Step step_ = Step::List;
  std::optional<support::PolledTransfers::Id> transfer_;
  std::optional<Clock::time_point> wakeAt_;  // while waiting: when the next request goes
  std::chrono::milliseconds lastWait_{0};    // the backoff of the last failure; 0: none since it was reset
  bool retriedUnauthorized_ = false;
  bool firstListEnded_ = false;
  bool listed_ = false;
  std::optional<support::Error> fatal_;

  // The list under way.
  int pageSize_;  // ConfigMaps a page asks for
  bool descending_ = false;  // halving the page size in this list, its line logged
  int continueExpiries_ = 0;  // continue tokens expired since a list last ended whole
  std::string continue_;
  std::vector<HeldConfigMap> listedSoFar_;
  // The watch.
  std::string resourceVersion_;  // the newest seen, of a list, an event or a bookmark
  bool watchHealthy_ = false;    // a change came (a bookmark is none), or the stream lived 1 s

  // The answer under way.
  Clock::time_point sentAt_{};
  Clock::time_point lastByte_{};
  std::optional<Clock::time_point> headAt_;
  int status_ = 0;
  std::string reason_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::string body_;  // a list page, a refusal's start, or the watch event being received
  Stop stop_ = Stop::None;
  std::string stopCause_;
};

}  // namespace kubernetes
