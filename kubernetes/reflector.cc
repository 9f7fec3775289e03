#include "kubernetes/reflector.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "kubernetes/config_map.h"
#include "support/ascii.h"
#include "support/logger.h"
#include "support/token_file.h"
#include "support/url.h"

namespace kubernetes {

namespace {

using namespace std::chrono_literals;
using support::Fail;

// A list page or one watch event larger than this is refused: a broken or hostile API cannot make
// the process hold more.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr const char* kMaxAnswerText = "16 MiB";
// Of a refusal's body only this much is kept, for its message.
constexpr size_t kRefusalBytes = 64 * 1024;
constexpr size_t kMessageBytes = 1024;
constexpr int kPageSize = 500;  // the pages' size; halved while a page is too large, until a list ends
// A watch is healthy (and the backoff starts afresh) once it has lived this long, or brought a change.
constexpr auto kHealthyWatch = 1s;
constexpr auto kLongestRetryAfter = std::chrono::seconds(300);
constexpr auto kLongestForbiddenWait = std::chrono::milliseconds(5min);

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 60'000 == 0) return std::to_string(duration.count() / 60'000) + " min";
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Appends, growing the storage by doubling but never past `limit`, so that holding the limit
// costs the limit.
void appendUpTo(std::string& kept, std::string_view data, size_t limit) {
  size_t taken = std::min(limit - std::min(limit, kept.size()), data.size());
  if (kept.size() + taken > kept.capacity()) {
    kept.reserve(std::min(limit, std::max(kept.size() + taken, 2 * kept.capacity())));
  }
  kept.append(data.substr(0, taken));
}

// Empties `text` and gives its storage back: assigning an empty string would keep the storage (a
// list page's megabytes, for as long as the watch after it lives).
void release(std::string& text) { std::string().swap(text); }

// Server text on one log line, cut short without splitting a UTF-8 character.
std::string excerpt(std::string_view text) {
  if (text.size() > kMessageBytes) {
    size_t cut = kMessageBytes;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    text = text.substr(0, cut);
  }
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Puts an object in the namespace asked for; in a cluster-wide answer it must name its own.
support::Expected<void> placeIn(const std::string& scope, ConfigMap& object) {
  if (scope != "*") {
    object.namespaceName = scope;
  } else if (object.namespaceName.empty()) {
    return Fail("ConfigMap " + support::QuoteText(object.name) + " without metadata.namespace");
  }
  return {};
}

std::optional<std::chrono::seconds> retryAfterOf(const std::vector<support::HttpHeader>& headers) {
  for (const auto& header : headers) {
    if (!support::EqualFoldAscii(header.name, "Retry-After")) continue;
    int64_t seconds = 0;
    const std::string& v = header.value;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0) return std::nullopt;
    return std::min<std::chrono::seconds>(std::chrono::seconds(seconds), kLongestRetryAfter);
  }
  return std::nullopt;
}

}  // namespace

Reflector::Reflector(std::string scope, ReflectorContext& context)
    : scope_(std::move(scope)), context_(context), random_(std::random_device{}()), pageSize_(kPageSize) {}

Reflector::~Reflector() {
  if (transfer_) context_.transfers.Cancel(*transfer_);
}

void Reflector::Start() { send(); }

std::chrono::milliseconds Reflector::stallLimit() const {
  const DiscoveryOptions& options = context_.options;
  if (step_ == Step::List) return options.stallGrace;
  return std::chrono::duration_cast<std::chrono::milliseconds>(options.watchTimeout) + options.stallGrace;
}

std::optional<Reflector::Clock::time_point> Reflector::Due() const {
  if (transfer_) return lastByte_ + stallLimit();
  return wakeAt_;
}

void Reflector::Tick(Clock::time_point now) {
  if (transfer_ && now >= lastByte_ + stallLimit()) {
    context_.transfers.Cancel(*transfer_);
    transfer_.reset();
    if (step_ == Step::Watch) {
      ++context_.metrics.kubernetesWatchesStalled;
      // A watch that stalled is watched again from where it was: nothing it sent is lost.
      failed("no byte received for " + durationText(stallLimit()), backoff(), Step::Watch);
    } else {
      countFailure();
      failed("no byte received for " + durationText(stallLimit()), backoff(), Step::List);
    }
    return;
  }
  if (!transfer_ && wakeAt_ && now >= *wakeAt_) {
    wakeAt_.reset();
    send();
  }
}

std::string Reflector::url() const {
  const DiscoveryOptions& options = context_.options;
  std::string url = options.api.scheme + "://" + options.api.host;
  url += scope_ == "*" ? "/api/v1/configmaps" : "/api/v1/namespaces/" + support::EscapeComponent(scope_) + "/configmaps";
  const std::string selector = support::EscapeComponent(options.labelSelector);
  if (step_ == Step::List) {
    url += "?labelSelector=" + selector + "&limit=" + std::to_string(pageSize_);
    if (!continue_.empty()) url += "&continue=" + support::EscapeComponent(continue_);
  } else {
    url += "?watch=1&labelSelector=" + selector + "&resourceVersion=" + support::EscapeComponent(resourceVersion_) +
           "&allowWatchBookmarks=true&timeoutSeconds=" + std::to_string(options.watchTimeout.count());
  }
  return url;
}

void Reflector::send() {
  status_ = 0;
  reason_.clear();
  retryAfter_.reset();
  headAt_.reset();
  release(body_);
  stop_ = Stop::None;
  stopCause_.clear();
  watchHealthy_ = false;
  lastByte_ = sentAt_ = Clock::now();

  // The token rotates: it is read anew for every request.
  auto token = support::ReadTokenFile(context_.tokenFile);
  if (!token) return failed(token.error().Message(), backoff(), step_);
  support::TransferRequest request;
  request.url = url();
  request.headerLines = {"Authorization: Bearer " + *token, "Accept: application/json"};
  request.caFile = context_.caFile;
  if (context_.options.proxyFor) {
    auto proxy = context_.options.proxyFor(context_.options.api);
    if (!proxy) return failed(proxy.error().Message(), backoff(), step_);
    request.proxy = *proxy;
  }
  auto started = context_.transfers.Start(request, *this);
  if (!started) return failed(started.error().Message(), backoff(), step_);
  transfer_ = *started;
}

void Reflector::OnHead(int status, std::string_view reason, const std::vector<support::HttpHeader>& headers) {
  status_ = status;
  reason_ = reason;
  retryAfter_ = retryAfterOf(headers);
  lastByte_ = headAt_.emplace(Clock::now());
}

bool Reflector::OnBody(std::string_view bytes) {
  lastByte_ = Clock::now();
  if (status_ < 200 || status_ > 299) {
    // A refusal is read as far as its message can go; what is left is not waited for.
    appendUpTo(body_, bytes, kRefusalBytes);
    if (body_.size() < kRefusalBytes) return true;
    stop_ = Stop::Enough;
    return false;
  }
  if (step_ == Step::List) {
    if (body_.size() + bytes.size() > kMaxAnswerBytes) {
      stop_ = Stop::TooLarge;
      stopCause_ = std::string("list page larger than ") + kMaxAnswerText;
      return false;
    }
    appendUpTo(body_, bytes, kMaxAnswerBytes);
    return true;
  }
  // A watch: one event a line, each taken as soon as it is whole.
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    std::string_view part = bytes.substr(0, newline);
    if (body_.size() + part.size() > kMaxAnswerBytes) {
      stop_ = Stop::TooLarge;
      stopCause_ = std::string("watch event larger than ") + kMaxAnswerText;
      return false;
    }
    if (newline == std::string_view::npos) {
      appendUpTo(body_, part, kMaxAnswerBytes);
      return true;
    }
    bytes.remove_prefix(newline + 1);
    bool going;
    if (body_.empty()) {
      going = takeLine(part);
    } else {
      appendUpTo(body_, part, kMaxAnswerBytes);
      going = takeLine(body_);
      // A large event's storage is not kept for the small ones after it.
      release(body_);
    }
    if (!going) return false;
  }
  return true;
}

bool Reflector::takeLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  auto event = DecodeWatchEvent(line);
  if (!event) {
    stop_ = Stop::Broken;
    stopCause_ = "undecodable watch event: " + event.error().Message();
    return false;
  }
  support::Metrics& metrics = context_.metrics;
  const std::string& type = event->type;
  if (type == "ERROR") {
    ++metrics.kubernetesEventsError;
    const Status& status = event->status;
    if (status.code == 410) {
      stop_ = Stop::Expired;
      return false;
    }
    stop_ = Stop::Broken;
    stopCause_ = "server sent an error: " + std::to_string(status.code);
    if (!status.reason.empty()) stopCause_ += " " + excerpt(status.reason);
    if (!status.message.empty()) stopCause_ += ": " + excerpt(status.message);
    return false;
  }
  if (type == "BOOKMARK") {
    // A version and nothing else: it does not make the stream healthy.
    ++metrics.kubernetesEventsBookmark;
    if (!event->resourceVersion.empty()) resourceVersion_ = event->resourceVersion;
    return true;
  }
  if (type == "ADDED" || type == "MODIFIED" || type == "DELETED") {
    ConfigMap& object = event->object;
    if (auto placed = placeIn(scope_, object); !placed) {
      stop_ = Stop::Broken;
      stopCause_ = "undecodable watch event: " + placed.error().Message();
      return false;
    }
    if (type == "DELETED") {
      ++metrics.kubernetesEventsDeleted;
      // Not filtered by the selector again: a label removed arrives as DELETED of the old object.
      context_.store.Delete(object.namespaceName, object.name, object.uid);
    } else {
      ++(type == "ADDED" ? metrics.kubernetesEventsAdded : metrics.kubernetesEventsModified);
      std::vector<ConfigMapFile> files = FilesOf(object, context_.options.folderAnnotation);
      context_.store.Put({object.namespaceName, object.name, object.uid, std::move(files)});
    }
  } else {
    return true;  // a type this client does not know: nothing to take from it
  }
  if (!event->resourceVersion.empty()) resourceVersion_ = event->resourceVersion;
  watchHealthy_ = true;
  return true;
}

void Reflector::OnEnd(support::Expected<void> result) {
  transfer_.reset();
  if (stop_ == Stop::Enough) {
    stop_ = Stop::None;
    result = {};
  }
  if (step_ == Step::List) {
    listEnded(result);
  } else {
    watchEnded(result);
  }
}

std::string Reflector::answered() const {
  std::string text = "server answered " + std::to_string(status_);
  if (std::string reason = excerpt(reason_); !reason.empty()) text += " " + reason;
  // The Status's message; a body that is no Status is shown as it is.
  Status status = DecodeStatus(body_);
  std::string message = excerpt(status.code != 0 || !status.message.empty() ? std::string_view(status.message)
                                                                             : std::string_view(body_));
  if (!message.empty()) text += ": " + message;
  return text;
}

void Reflector::countFailure() {
  ++(status_ == 403 ? context_.metrics.kubernetesListsForbidden : context_.metrics.kubernetesListsFailed);
}

void Reflector::listEnded(const support::Expected<void>& result) {
  support::Metrics& metrics = context_.metrics;
  if (stop_ == Stop::TooLarge && pageSize_ > 1) {
    // ConfigMaps of up to 1 MiB each fill a page of 500 far past the bound: the same page is asked
    // again at once for half as many, down to one, with one line for the whole descent.
    if (!descending_) logError(stopCause_ + "; asking for half as many ConfigMaps a page until a page fits");
    descending_ = true;
    pageSize_ /= 2;
    return send();
  }
  if (stop_ != Stop::None || !result) {
    ++metrics.kubernetesListsFailed;
    return failed(stop_ != Stop::None ? stopCause_ : result.error().Message(), backoff(), Step::List);
  }
  if (status_ != 401) retriedUnauthorized_ = false;
  if (status_ >= 200 && status_ <= 299) {
    const size_t before = listedSoFar_.size();
    auto page = DecodeListPage(body_, [&](ConfigMap object) -> support::Expected<void> {
      if (auto placed = placeIn(scope_, object); !placed) return placed;
      std::vector<ConfigMapFile> files = FilesOf(object, context_.options.folderAnnotation);
      listedSoFar_.push_back({object.namespaceName, object.name, object.uid, std::move(files)});
      return {};
    });
    release(body_);
    if (!page) {
      ++metrics.kubernetesListsFailed;
      return failed("malformed list page: " + page.error().Message(), backoff(), Step::List);
    }
    if (!page->continueToken.empty()) {
      // A server pages only a list it has more of: a page of none that goes on would go on for ever.
      if (listedSoFar_.size() == before) {
        ++metrics.kubernetesListsFailed;
        return failed("malformed list page: no ConfigMap, yet a continue token", backoff(), Step::List);
      }
      continue_ = std::move(page->continueToken);
      return send();
    }
    continue_.clear();
    continueExpiries_ = 0;
    pageSize_ = kPageSize;
    descending_ = false;
    resourceVersion_ = page->resourceVersion;
    const bool first = !listed_;
    size_t count = listedSoFar_.size();
    bool changed = context_.store.Replace(scope_, std::exchange(listedSoFar_, {}), first);
    if (first) {
      if (!changed) context_.store.Touch();
      support::Println("Listed " + std::to_string(count) + (count == 1 ? " ConfigMap in " : " ConfigMaps in ") +
                       (scope_ == "*" ? std::string("every namespace") : "namespace " + scope_));
    }
    listed_ = true;
    firstListEnded_ = true;
    ++metrics.kubernetesListsSucceeded;
    step_ = Step::Watch;
    return send();
  }
  if (status_ == 401 && !retriedUnauthorized_) {
    // The token may have rotated since it was read: read it again and ask once more at once.
    retriedUnauthorized_ = true;
    return send();
  }
  if (status_ == 410 && !continue_.empty()) {
    // The continue token expired: the list starts again from its first page, at once the first
    // time; when lists keep expiring so, after the backoff, each time with a line.
    ++metrics.kubernetesListsExpired;
    if (continueExpiries_++ > 0) return failed("expired again before its last page: " + answered(), backoff(), Step::List);
    continue_.clear();
    listedSoFar_.clear();
    return send();
  }
  if (status_ == 400 && !context_.runsStarted) {
    fatal_ = support::Error("listing ConfigMaps in " +
                            (scope_ == "*" ? std::string("every namespace") : "namespace " + scope_) + ": " +
                            answered());
    return;
  }
  countFailure();
  auto wait = status_ == 403 ? jittered(std::min(context_.options.forbiddenBackoff, kLongestForbiddenWait)) : backoff();
  if (retryAfter_ && status_ == 429) wait = std::max<std::chrono::milliseconds>(wait, *retryAfter_);
  failed(answered(), wait, Step::List);
}

void Reflector::watchEnded(const support::Expected<void>& result) {
  support::Metrics& metrics = context_.metrics;
  const Clock::time_point now = Clock::now();
  if (headAt_ && now - *headAt_ >= kHealthyWatch) watchHealthy_ = true;
  // A watch that did its work starts the backoff afresh; one that failed at once (a bookmark
  // alone is no work) keeps it growing, so that a server which ends every watch at once is not
  // asked again and again. A healthy one is followed at once, yet never sooner than the first
  // backoff after it began: one change a stream cannot make a request a round trip either.
  if (watchHealthy_) lastWait_ = {};
  auto soonest = [&] {
    if (!watchHealthy_) return backoff();
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(sentAt_ + context_.options.firstBackoff - now);
    return std::max(rest, std::chrono::milliseconds(0));
  };
  if (stop_ == Stop::Expired || status_ == 410) {
    ++metrics.kubernetesWatchesExpired;
    return waitThen(soonest(), Step::List);
  }
  if (stop_ != Stop::None) {
    // What the stream held past this point is lost: only a list can tell it.
    ++metrics.kubernetesWatchesFailed;
    return failed(stopCause_, backoff(), Step::List);
  }
  if (!result) {
    ++metrics.kubernetesWatchesFailed;
    return failed(result.error().Message(), backoff(), Step::Watch);
  }
  if (status_ != 401) retriedUnauthorized_ = false;
  if (status_ >= 200 && status_ <= 299) {
    // The stream ended, at its timeout or earlier: watch again from the newest version seen.
    ++metrics.kubernetesWatchesEnded;
    return waitThen(soonest(), Step::Watch);
  }
  if (status_ == 401 && !retriedUnauthorized_) {
    retriedUnauthorized_ = true;
    return send();
  }
  ++metrics.kubernetesWatchesFailed;
  auto wait = status_ == 403 ? jittered(std::min(context_.options.forbiddenBackoff, kLongestForbiddenWait)) : backoff();
  if (retryAfter_ && status_ == 429) wait = std::max<std::chrono::milliseconds>(wait, *retryAfter_);
  failed(answered(), wait, Step::Watch);
}

void Reflector::logError(const std::string& cause) const {
  const char* doing = step_ == Step::List ? "listing" : "watching";
  support::Println("error: " + std::string(doing) + " ConfigMaps in " +
                   (scope_ == "*" ? std::string("every namespace") : "namespace " + scope_) + ": " + cause);
}

void Reflector::failed(const std::string& cause, std::chrono::milliseconds wait, Step next) {
  logError(cause);
  if (step_ == Step::List) firstListEnded_ = true;
  waitThen(wait, next);
}

void Reflector::waitThen(std::chrono::milliseconds wait, Step next) {
  if (next == Step::List) {
    // A list always starts from its first page.
    continue_.clear();
    listedSoFar_.clear();
    descending_ = false;
  }
  step_ = next;
  release(body_);
  if (wait.count() == 0) return send();
  wakeAt_ = Clock::now() + wait;
}

std::chrono::milliseconds Reflector::backoff() {
  const DiscoveryOptions& options = context_.options;
  lastWait_ = lastWait_.count() == 0 ? options.firstBackoff : std::min(2 * lastWait_, options.longestBackoff);
  return jittered(lastWait_);
}

std::chrono::milliseconds Reflector::jittered(std::chrono::milliseconds wait) {
  // Between half the wait and the whole of it, so that many clients spread out.
  std::uniform_int_distribution<int64_t> draw(std::max<int64_t>(wait.count() / 2, 1), std::max<int64_t>(wait.count(), 1));
  return std::chrono::milliseconds(draw(random_));
}

}  // namespace kubernetes
