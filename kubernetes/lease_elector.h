#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kubernetes/lease_record.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/unique_fd.h"
#include "support/url.h"

namespace kubernetes {

// What an elector is built with.
struct LeaseElectorOptions {
  support::Url api;               // https://HOST:PORT of the API server
  std::string serviceAccountDir;  // holds token, ca.crt and namespace
  std::string ns;                 // the Lease's namespace; "" for the service account's
  std::string name;               // the Lease's name
  std::chrono::milliseconds leaseDuration{15'000};  // D; written in whole seconds
  std::string identity;           // holderIdentity; ProcessIdentity() for a real process
  // The proxy for the API's URL (none when it gives nothing); empty: no proxy at all.
  std::function<support::Expected<std::optional<support::Url>>(const support::Url&)> proxyFor;
};

// Leader election through one coordination.k8s.io/v1 Lease, as client-go's leaderelection does
// it, on a thread of its own so that renewals go on while a run blocks the loop: it tries every
// D/7.5 (up to 20 % later), reads the Lease, creates it when missing, takes it once another's
// record has not changed for its duration on this process's monotonic clock, and renews it while
// it holds it; every write carries the resourceVersion read, so a 409 means another won.
// Unlike client-go it stops leading as soon as a renewal finds another holder, and when no
// renewal succeeded for 2/3 D. Leading() and Term() may be asked from any thread; the wake-up
// descriptor becomes readable whenever either changes.
class LeaseElector {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the service account directory (the namespace file only when `ns` is empty), then
  // starts the thread. Fails on a missing ca.crt or namespace file, or when no eventfd is had.
  static support::Expected<std::unique_ptr<LeaseElector>> Start(LeaseElectorOptions options);
  ~LeaseElector();
  LeaseElector(const LeaseElector&) = delete;
  LeaseElector& operator=(const LeaseElector&) = delete;

  // True while this process holds the Lease and its last renewal is younger than 2/3 D.
  bool Leading() const;
  // Grows by one each time this process becomes leader.
  uint64_t Term() const;
  // While leading: when leadership ends unless a renewal succeeds first.
  std::optional<Clock::time_point> LeadingUntil() const;
  // Success while leading, else why this process may not write ("not leading (lease NS/NAME)").
  support::Expected<void> MayWrite() const;

  // Readable after a change of Leading() or Term(); Drain empties it.
  int WakeFd() const { return wake_.Get(); }
  void Drain() const;

  // Stops trying, and when this process holds the Lease gives it up (holder "", duration 1 s, as
  // client-go's release), taking at most `budget`. Any thread may call it, once.
  void Release(std::chrono::milliseconds budget);

  // "NS/NAME".
  const std::string& LeaseName() const { return leaseName_; }
  const std::string& Identity() const { return options_.identity; }

 private:
  // What one try ended with.
  struct Outcome;

  LeaseElector(LeaseElectorOptions options, std::string caFile, support::UniqueFd wake);
  void run(std::stop_token stop);
  Outcome tryAcquireOrRenew(support::HttpClient& http);
  void apply(const Outcome& outcome);
  // Ends leadership with a "Lost lease" line; called with mu_ held.
  void endLeading(const std::string& reason);
  // Ends it when no renewal succeeded for 2/3 D; called with mu_ held.
  void endLeadingIfLapsed(Clock::time_point now);
  std::chrono::milliseconds nextWait();
  std::chrono::milliseconds requestTimeout() const;
  // When leading ends without a renewal (2/3 D after the last), and what is left of it; called
  // with mu_ held.
  Clock::time_point leadEnds() const;
  std::chrono::milliseconds leftToLead() const;
  support::Expected<support::HttpResponse> send(support::HttpClient& http, const char* method, const std::string& path,
                                                const std::string& body, std::chrono::milliseconds timeout) const;
  void logError(const std::string& cause);
  void wake() const;

  LeaseElectorOptions options_;
  std::string caFile_;
  std::string leaseName_;
  std::string leasePath_;  // /apis/coordination.k8s.io/v1/namespaces/NS/leases
  support::UniqueFd wake_;
  std::minstd_rand random_;  // the thread's alone

  // Of the thread alone: what it last read, and when it first saw that record.
  std::optional<LeaseObject> observed_;
  Clock::time_point observedAt_{};
  std::string followedHolder_;  // the holder last logged as followed
  std::optional<Clock::time_point> lastErrorLog_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool leading_ = false;
  Clock::time_point renewedAt_{};
  uint64_t term_ = 0;
  bool released_ = false;
  std::optional<LeaseObject> held_;  // the Lease as last written or read while this process held it

  std::jthread thread_;  // last: it stops and joins before the members above go
};

// The holder identity of this process: $HOSTNAME (else the host name), "_" and a random suffix
// made once.
std::string ProcessIdentity();

// The renewal period for a lease of `duration`: D/7.5.
inline std::chrono::milliseconds RenewPeriod(std::chrono::milliseconds duration) { return duration * 2 / 15; }

}  // namespace kubernetes
