/*
 * Holds a Kubernetes Lease so that one process at a time leads. A background thread loops in
 * run(): tryAcquireOrRenew() talks to the API, apply() turns the outcome into state, and
 * nextWait() sets the pause. Other threads read that state under mu_, which is not held during
 * requests, and are woken through an eventfd when leadership starts or ends. Leadership lapses by
 * the local clock, before the Lease itself runs out for others. Release() ends it for good and
 * tries to hand the Lease over early.
 */
#include "kubernetes/lease_elector.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kubernetes/config_map.h"
#include "kubernetes/service_account.h"
#include "support/errno_text.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/token_file.h"

namespace kubernetes {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kLeaseBytes = 1 << 20;
constexpr auto kErrorLogInterval = 60s;

// A leader stops after two thirds of the duration without a renewal, while others wait for all of
// it. With 15 s it stops at 10 s, which leaves 5 s between the old leader and the next.
std::chrono::milliseconds renewDeadline(std::chrono::milliseconds duration) { return duration * 2 / 3; }

// The Lease carries whole seconds: 2500 ms is written as 2, and 400 ms as 1 rather than 0, which
// would let others take the Lease at once.
int64_t wholeSeconds(std::chrono::milliseconds duration) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// "server answered CODE REASON: MESSAGE", the message the Status's (or the body, when it is none).
std::string answered(const support::HttpResponse& response) {
  std::string text = "server answered " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  Status status = DecodeStatus(response.body);
  // A body that decodes to neither a code nor a message is taken for plain text and quoted itself,
  // cut to 200 bytes.
  std::string message = status.code != 0 || !status.message.empty() ? status.message : response.body;
  if (message.size() > 200) message = message.substr(0, 200) + "...";
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace

// What one try ended with.
struct LeaseElector::Outcome {
  enum class Kind {
    Held,         // this process holds the Lease now: `lease` as written
    HeldByOther,  // another holds it and its record is still valid
    Raced,        // a write of ours lost to another's (409): the next try reads again
    Failed,       // no usable answer: `cause`
  };
  Kind kind = Kind::Failed;
  std::optional<LeaseObject> lease;
  std::string holder;
  std::string cause;
  // Set for a refused write, not for a refused read; it lets a renewal answered 404 go on to
  // create the Lease again.
  int status = 0;              // a refusal's HTTP status
  Clock::time_point sentAt{};  // when the successful write went out
};

// Made once and then the same for the life of the process. The random suffix tells a restarted
// process from its predecessor on the same host, whose record it must not take for its own.
std::string ProcessIdentity() {
  static const std::string identity = [] {
    std::string host;
    if (const char* named = std::getenv("HOSTNAME"); named != nullptr && *named != '\0') {
      host = named;
    } else {
      char name[256] = {};
      // The array is zeroed and its last byte kept back, so a name cut short still ends in a null.
      host = ::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "dashsync";
    }
    std::random_device device;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(device()));
    return host + "_" + suffix;
  }();
  return identity;
}

support::Expected<std::unique_ptr<LeaseElector>> LeaseElector::Start(LeaseElectorOptions options) {
  if (options.api.scheme != "https" || options.api.host.empty()) {
    return support::Fail("the Kubernetes API's address must be https://HOST:PORT, not " + options.api.Redacted());
  }
  if (auto ca = CheckServiceAccountCa(options.serviceAccountDir); !ca) return std::unexpected(ca.error());
  if (options.ns.empty()) {
    auto own = ReadServiceAccountNamespace(options.serviceAccountDir);
    if (!own) return std::unexpected(own.error());
    options.ns = std::move(*own);
  }
  // Nonblocking, so that Drain() returns at once when no wake is pending.
  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return support::Fail("eventfd: " + support::ErrnoText(errno));
  std::string caFile = options.serviceAccountDir + "/ca.crt";
  support::ProcessMetrics().leaderElectionOn = true;
  return std::unique_ptr<LeaseElector>(new LeaseElector(std::move(options), std::move(caFile), std::move(wake)));
}

// The members are built from options_, as `options` has been moved from. The thread starts in the
// body, when the other members it uses are ready.
LeaseElector::LeaseElector(LeaseElectorOptions options, std::string caFile, support::UniqueFd wake)
    : options_(std::move(options)),
      caFile_(std::move(caFile)),
      leaseName_(options_.ns + "/" + options_.name),
      leasePath_("/apis/coordination.k8s.io/v1/namespaces/" + options_.ns + "/leases"),
      wake_(std::move(wake)),
      random_(std::random_device()()) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Stops the thread but does not give the Lease up: without Release(), others must wait for it to
// expire.
LeaseElector::~LeaseElector() {
  thread_.request_stop();
  changed_.notify_all();
}

bool LeaseElector::Leading() const {
  std::lock_guard lock(mu_);
  // The clock is checked as well as the flag: the thread may be busy in a request when leadership
  // lapses and clear leading_ only later.
  return leading_ && !released_ && Clock::now() < leadEnds();
}

// Grows each time leadership is gained, so a caller can tell that it was lost and regained between
// two looks.
uint64_t LeaseElector::Term() const {
  std::lock_guard lock(mu_);
  return term_;
}

// The time may already be past, when the thread has yet to notice the lapse.
std::optional<Clock::time_point> LeaseElector::LeadingUntil() const {
  std::lock_guard lock(mu_);
  if (!leading_ || released_) return std::nullopt;
  return leadEnds();
}

support::Expected<void> LeaseElector::MayWrite() const {
  if (Leading()) return {};
  return support::Fail("not leading (lease " + leaseName_ + ")");
}

void LeaseElector::Drain() const {
  uint64_t count = 0;
  // One read sets the counter back to zero, however many wakes were written. With none pending it
  // fails with EAGAIN, which ends the loop; only an interrupted read is repeated.
  while (::read(wake_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void LeaseElector::wake() const {
  const uint64_t one = 1;
  while (::write(wake_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// An answer with any HTTP status is a success here, and the caller judges it. Errors are an
// unreadable token, a bad URL or a request that got no answer.
support::Expected<support::HttpResponse> LeaseElector::send(support::HttpClient& http, const char* method,
                                                            const std::string& path, const std::string& body,
                                                            std::chrono::milliseconds timeout) const {
  // The token rotates: it is read anew for every request.
  auto token = support::ReadTokenFile(options_.serviceAccountDir + "/token");
  if (!token) return std::unexpected(token.error());
  auto url = support::ParseUrl(options_.api.String() + path);
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.headers = {{"Accept", "application/json"}};
  if (!body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.bodyBytes = body;
  }
  request.keepBody = kLeaseBytes;
  request.bearerToken = std::move(*token);
  request.timeout = timeout;
  auto answer = http.Do(request);
  if (!answer) return support::Fail(std::string(method) + " " + answer.error().url + ": " + answer.error().cause);
  return std::move(*answer);
}

// Needs mu_ held. The count runs from when the last successful write was sent: with a 15 s
// duration and a write sent at 0 s, leadership ends at 10 s even if the answer came at 3 s.
Clock::time_point LeaseElector::leadEnds() const { return renewedAt_ + renewDeadline(options_.leaseDuration); }

// Negative once leadership has lapsed, so callers clamp it.
std::chrono::milliseconds LeaseElector::leftToLead() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(leadEnds() - Clock::now());
}

// Needs mu_ held, as endLeading() does.
void LeaseElector::endLeadingIfLapsed(Clock::time_point now) {
  if (leading_ && now >= leadEnds()) {
    endLeading("no renewal succeeded for " + secondsText(renewDeadline(options_.leaseDuration)));
  }
}

std::chrono::milliseconds LeaseElector::requestTimeout() const {
  // A third of the duration leaves room for a second try before the renewal deadline. With 15 s it
  // is 5 s, or 2 s when only 2 s of leadership are left.
  std::chrono::milliseconds timeout = options_.leaseDuration / 3;
  std::lock_guard lock(mu_);
  if (leading_) {
    // A renewal that could only succeed after leadership ended is of no use: the thread wakes by
    // then to say so.
    timeout = std::clamp(leftToLead(), std::chrono::milliseconds(1), timeout);
  }
  return timeout;
}

// One try: renew the held object directly, or else read the Lease and then create it, take it over
// or report its holder. It changes only what was observed; leadership itself is left to apply().
LeaseElector::Outcome LeaseElector::tryAcquireOrRenew(support::HttpClient& http) {
  using Kind = Outcome::Kind;
  const std::string now = MicroTime(std::chrono::system_clock::now());
  const int64_t duration = wholeSeconds(options_.leaseDuration);
  const std::string leasePath = leasePath_ + "/" + options_.name;
  auto write = [&](const char* method, const std::string& path, const std::string& body) -> Outcome {
    // Taken before sending: the server may record the write at any moment after this, so counting
    // from the answer would make this process lead too long.
    const Clock::time_point sentAt = Clock::now();
    auto answer = send(http, method, path, body, requestTimeout());
    if (!answer) return {.cause = answer.error().Message()};
    // For a PUT the object changed since it was read; for a POST another process created it first.
    if (answer->status == 409) return {.kind = Kind::Raced};
    if (answer->status < 200 || answer->status > 299) return {.cause = answered(*answer), .status = answer->status};
    auto lease = DecodeLease(std::move(answer->body));
    // Without a readable object there is nothing to base the next renewal on, so this is a failure
    // even though the write was accepted.
    if (!lease) return {.cause = lease.error().Message()};
    return {.kind = Kind::Held, .lease = std::move(*lease), .sentAt = sentAt};
  };

  // The fast path: while leading, the held object with a new renewTime.
  std::optional<LeaseObject> held;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, because Release() may change the state from another thread while the
    // request runs.
    if (leading_) held = held_;
  }
  if (held) {
    LeaseRecord record = held->record;
    // The holder, acquireTime and transitions stay as they were, since a renewal is no change of
    // leader.
    record.renewTime = now;
    record.leaseDurationSeconds = duration;
    Outcome renewed = write("PUT", leasePath, LeaseWithSpec(*held, record));
    // A conflict means the object changed under us, a 404 that it was deleted: read it to see
    // who holds it now, or make it again.
    if (renewed.kind != Kind::Raced && renewed.status != 404) return renewed;
  }

  auto answer = send(http, "GET", leasePath, "", requestTimeout());
  if (!answer) return {.cause = answer.error().Message()};
  if (answer->status == 404) {
    // A new Lease starts with this process as holder, equal acquire and renew times and no
    // transitions.
    const LeaseRecord record{options_.identity, duration, now, now, 0};
    return write("POST", leasePath_, NewLease(options_.ns, options_.name, record));
  }
  if (answer->status < 200 || answer->status > 299) return {.cause = answered(*answer)};
  auto lease = DecodeLease(std::move(answer->body));
  if (!lease) return {.cause = lease.error().Message()};

  // Remote times are never compared with the local clock: a record counts from when this process
  // first saw it.
  if (!observed_ || observed_->record != lease->record) observedAt_ = Clock::now();
  observed_ = *lease;
  const LeaseRecord& old = lease->record;
  // An empty holder means the Lease was released, and a record of this process's own needs no wait
  // either. Another's 15 s record first seen at 100 s blocks until 115 s; if it is seen changed at
  // 110 s, it blocks until 125 s.
  if (!old.holderIdentity.empty() && old.holderIdentity != options_.identity &&
      Clock::now() < observedAt_ + std::chrono::seconds(old.leaseDurationSeconds)) {
    return {.kind = Kind::HeldByOther, .holder = old.holderIdentity};
  }
  LeaseRecord record = old;
  // Taking over from another, or from nobody, raises the transitions, say from 4 to 5. Taking back
  // its own record keeps both the count and acquireTime.
  if (old.holderIdentity != options_.identity) {
    record.acquireTime = now;
    record.leaseTransitions = old.leaseTransitions + 1;
  }
  record.holderIdentity = options_.identity;
  record.leaseDurationSeconds = duration;
  record.renewTime = now;
  return write("PUT", leasePath, LeaseWithSpec(*lease, record));
}

void LeaseElector::endLeading(const std::string& reason) {
  // Called with mu_ held.
  leading_ = false;
  // With nothing held, a later Release() leaves the Lease alone, as it may be another's by then.
  held_.reset();
  support::ProcessMetrics().leader = false;
  ++support::ProcessMetrics().leaderTransitions;
  support::Println("Lost lease " + leaseName_ + ": " + reason);
  wake();
}

// Logs the first failure at once and then at most one a minute: of failures at 0, 5 and 61 s,
// those at 0 and 61 s are logged. apply() resets this after an outcome that is no failure, so a
// new run of errors shows at once.
void LeaseElector::logError(const std::string& cause) {
  const Clock::time_point now = Clock::now();
  if (lastErrorLog_ && now - *lastErrorLog_ < kErrorLogInterval) return;
  lastErrorLog_ = now;
  support::Println("error: lease " + leaseName_ + ": " + cause);
}

void LeaseElector::apply(const Outcome& outcome) {
  using Kind = Outcome::Kind;
  const Clock::time_point now = Clock::now();
  if (outcome.kind == Kind::Failed) {
    logError(outcome.cause);
  } else {
    lastErrorLog_.reset();
  }
  std::lock_guard lock(mu_);
  // A request still under way when Release() ran may end in success; its outcome is dropped, or it
  // would bring leadership back.
  if (released_) return;
  switch (outcome.kind) {
    case Kind::Held:
      // The object as the server returned it, which the next renewal starts from.
      held_ = outcome.lease;
      observed_ = outcome.lease;
      observedAt_ = now;
      renewedAt_ = outcome.sentAt;
      // Forgotten so that losing the Lease to the same holder again is logged again.
      followedHolder_.clear();
      // A plain renewal skips this: the term, the log line and the wake are for gaining
      // leadership.
      if (!leading_) {
        leading_ = true;
        ++term_;
        support::ProcessMetrics().leader = true;
        ++support::ProcessMetrics().leaderTransitions;
        support::Println("Leading (lease " + leaseName_ + ")");
        wake();
      }
      return;
    case Kind::HeldByOther:
      if (leading_) endLeading("held by " + outcome.holder);
      // Logged once for each new holder, not on every try.
      if (followedHolder_ != outcome.holder) {
        followedHolder_ = outcome.holder;
        support::Println("Following (lease " + leaseName_ + " held by " + outcome.holder + ")");
      }
      return;
    case Kind::Raced:
      // Even the write after a fresh read can lose, and who holds the Lease is then unknown, so
      // leadership ends without waiting for the deadline.
      if (leading_) endLeading("changed by another (409 Conflict)");
      return;
    case Kind::Failed:
      // One failure does not end leadership. With a 15 s duration and the last good write sent at
      // 0 s, a failure at 5 s changes nothing and one at 10 s ends it.
      endLeadingIfLapsed(now);
      return;
  }
}

std::chrono::milliseconds LeaseElector::nextWait() {
  const std::chrono::milliseconds period = RenewPeriod(options_.leaseDuration);
  // Up to a fifth is added so that processes started together do not keep trying in step: a 5 s
  // period gives waits of 5 to 6 s.
  std::uniform_int_distribution<int64_t> jitter(0, period.count() / 5);
  std::chrono::milliseconds wait = period + std::chrono::milliseconds(jitter(random_));
  std::lock_guard lock(mu_);
  if (leading_) {
    // Awake when leadership would end, to say so at once.
    wait = std::clamp(leftToLead(), std::chrono::milliseconds(0), wait);
  }
  return wait;
}

void LeaseElector::run(std::stop_token stop) {
  support::HttpClient::Settings settings;
  settings.caFile = caFile_;
  settings.onlyCaFile = true;
  settings.proxyFor = options_.proxyFor;
  // Each phase gets the same third of the duration that requestTimeout() starts from.
  settings.connectTimeout = settings.tlsHandshakeTimeout = settings.stallTimeout = options_.leaseDuration / 3;
  support::HttpClient http(std::move(settings));
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      // Before the try, so that a lapse is announced without waiting for the network, and the try
      // then gets the full timeout of a follower.
      endLeadingIfLapsed(Clock::now());
    }
    apply(tryAcquireOrRenew(http));
    const std::chrono::milliseconds wait = nextWait();
    std::unique_lock lock(mu_);
    // Ends early on a stop request or when Release() sets released_; the top of the loop then
    // returns.
    changed_.wait_for(lock, stop, wait, [this] { return released_; });
  }
}

// Runs on the caller's thread with its own client and stays within `budget` overall. Leadership
// ends here first, whatever the API answers; if the write fails, others wait for the Lease to
// expire.
void LeaseElector::Release(std::chrono::milliseconds budget) {
  const Clock::time_point deadline = Clock::now() + budget;
  std::optional<LeaseObject> held;
  bool wasLeading = false;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    // Set in the same locked step that clears leading_, so apply() cannot make this process leader
    // again. A second call returns above.
    released_ = true;
    wasLeading = leading_;
    leading_ = false;
    held = held_;
  }
  changed_.notify_all();
  if (wasLeading) {
    support::ProcessMetrics().leader = false;
    ++support::ProcessMetrics().leaderTransitions;
    // Before the requests, so that the woken loop need not wait for them to learn that leadership
    // is over.
    wake();
  }
  if (!held) return;

  support::HttpClient::Settings settings;
  settings.caFile = caFile_;
  settings.onlyCaFile = true;
  settings.proxyFor = options_.proxyFor;
  settings.connectTimeout = settings.tlsHandshakeTimeout = settings.stallTimeout = budget;
  support::HttpClient http(std::move(settings));
  const std::string leasePath = leasePath_ + "/" + options_.name;
  LeaseObject lease = std::move(*held);
  for (;;) {
    // Worked out anew for each request, so that repeated conflicts cannot stretch the total beyond
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return;
    const std::string now = MicroTime(std::chrono::system_clock::now());
    // An empty holder lets the next process take the Lease without waiting. The transitions stay,
    // as whoever takes it adds one.
    const LeaseRecord record{"", 1, now, now, lease.record.leaseTransitions};
    auto answer = send(http, "PUT", leasePath, LeaseWithSpec(lease, record), left);
    if (!answer) return support::Println("error: lease " + leaseName_ + ": " + answer.error().Message());
    if (answer->status >= 200 && answer->status <= 299) {
      return support::Println("Lost lease " + leaseName_ + ": released");
    }
    if (answer->status != 409) return support::Println("error: lease " + leaseName_ + ": " + answered(*answer));
    // A renewal landed first: release what it wrote, while it is still this process's.
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return;
    auto current = send(http, "GET", leasePath, "", left);
    if (!current || current->status != 200) return;
    auto read = DecodeLease(std::move(current->body));
    // If another process holds it by now, there is nothing left to release, and writing would wipe
    // out that holder's record.
    if (!read || read->record.holderIdentity != options_.identity) return;
    lease = std::move(*read);
  }
}

}  // namespace kubernetes
