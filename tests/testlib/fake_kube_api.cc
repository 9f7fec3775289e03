/*
 * Plays a Kubernetes API server over TLS on loopback, with ConfigMaps and leases held in memory.
 * Each change to a ConfigMap raises a shared version and is appended to a log: a list renders the
 * objects as they stand, while a watch walks the log from the version it was given and waits on a
 * condition variable for more. Each connection has a thread that parses a request, records it,
 * waits while answers are held and passes it through the token check to the lease, list or watch
 * code. Those handlers return whether the connection can carry another request. One mutex guards
 * the state that tests and connections share.
 */
#include "testlib/fake_kube_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/json_binder.h"
#include "testlib/http_fetch.h"
#include "testlib/server_connection.h"

namespace testlib {

namespace {

using Clock = std::chrono::steady_clock;
using support::JsonQuote;

constexpr size_t kOversizedBytes = 16 * 1024 * 1024 + 1024;

std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Frames data as one HTTP chunk: "hello" becomes "5\r\nhello\r\n". Empty data becomes "0\r\n\r\n",
// which ends the whole body, so callers must not pass it while more is to follow.
std::string chunk(std::string_view data) { return hex(data.size()) + "\r\n" + std::string(data) + "\r\n"; }

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': "a%3Db" gives "a=b", while a '%' too close to the end is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on the raw '&' and the first '=' before decoding, so encoded ones stay inside their
// value: "labelSelector=app%3Dweb&watch" gives labelSelector "app=web" and watch "". When a key is
// repeated, the last value wins.
std::map<std::string, std::string> queryOf(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    values[percentDecoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

// "k", "k=v" and "k==v", joined by "," (all must hold).
bool selects(const std::string& selector, const std::map<std::string, std::string>& labels) {
  // An empty selector never enters the loop and so matches every object.
  std::string_view rest = selector;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view term = rest.substr(0, comma);
    size_t eq = term.find('=');
    std::string key(term.substr(0, eq));
    auto found = labels.find(key);
    if (found == labels.end()) return false;
    if (eq != std::string_view::npos) {
      std::string_view value = term.substr(eq + 1);
      // For "k==v" the split at the first '=' leaves "=v", so the second '=' is dropped here. A
      // bare "k" skips this block and needs only the label's presence.
      if (value.starts_with('=')) value.remove_prefix(1);
      if (found->second != value) return false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::string mapJson(const std::map<std::string, std::string>& values, bool base64 = false) {
  std::string out = "{";
  for (const auto& [key, value] : values) {
    // A size of 1 means that only the opening brace is there, so no comma is due yet.
    if (out.size() > 1) out += ",";
    out += JsonQuote(key) + ":" + JsonQuote(base64 ? support::Base64Encode(value) : value);
  }
  return out + "}";
}

std::string statusJson(int code, const std::string& reason, const std::string& message) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":)" + JsonQuote(message) +
         R"(,"reason":)" + JsonQuote(reason) + R"(,"code":)" + std::to_string(code) + "}";
}

// Each extra header must end in CRLF, because Content-Length is appended straight after it. The
// result is that of the write, which the handlers pass on as "the connection can be used again".
bool answer(ServerConnection& connection, int status, const std::string& reason, const std::string& body,
            const std::string& extraHeaders = "") {
  return connection.Write("HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Type: application/json\r\n" + extraHeaders +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A caller that wants to reuse the connection must end the body with "0\r\n\r\n" itself.
bool chunkedHead(ServerConnection& connection) {
  return connection.Write(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// Returns false on every path, since the loop ends only when a write fails and the body is never
// finished. Each chunk holds 1001 bytes, so its size line is "3e9".
bool endless(ServerConnection& connection) {
  if (!connection.Write("HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
  const std::string line = chunk(std::string(1000, 'e') + "\n");
  while (connection.Write(line)) {
  }
  return false;
}

// Unlike most other faults this leaves the connection usable, as the answer is complete. A body
// set in the fault replaces the generated Status object.
bool refuse(ServerConnection& connection, const KubeFault& fault) {
  return answer(connection, fault.status, fault.reason,
                fault.body ? *fault.body : statusJson(fault.status, fault.reason, fault.message),
                fault.retryAfter ? "Retry-After: " + std::to_string(*fault.retryAfter) + "\r\n" : "");
}

// The client closed its end (or sent something, which it never does while it watches).
bool clientGone(int fd) {
  // The zero timeout makes this a look that never blocks, which lets watch call it with mu_ held.
  pollfd watched = {fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

// One entry of the log that watches replay. For an object, only after set means created, only
// before set means deleted, and both mean changed; each watch derives its own event type from the
// pair. Bookmark and raw entries carry the current version without raising it.
struct FakeKubeApi::Change {
  enum class Kind { Object, Bookmark, Raw } kind = Kind::Object;
  uint64_t version = 0;
  std::optional<Held> before;
  std::optional<Held> after;
  std::string raw;
};

FakeKubeApi::FakeKubeApi() : certificates_(MakeTestCertificates("127.0.0.1")) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
  listenFd_ = ListenOnLoopback(port_, 64).Release();
  tls_ = MakeServerTlsContext(certificates_.certificatePem, certificates_.keyPem);
  // Started last, because the loop polls both descriptors and the connection threads read tls_
  // without the mutex.
  acceptor_ = StartServerThread([this] { acceptLoop(); });
}

FakeKubeApi::~FakeKubeApi() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a thread that has just tested its wait condition cannot miss it. The
    // notify wakes threads waiting on changed_, and the eventfd those waiting on a socket.
    stopping_ = true;
  }
  changed_.notify_all();
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // After this no thread is added, so threads_ can be walked without the lock. The lock must be
  // free by then, as each connection thread takes it on its way out.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string FakeKubeApi::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeKubeApi::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeKubeApi::SetPageSize(size_t size) {
  std::lock_guard lock(mu_);
  pageSize_ = size;
}

void FakeKubeApi::Put(const KubeConfigMap& configMap) {
  {
    std::lock_guard lock(mu_);
    auto change = std::make_shared<Change>();
    change->version = ++version_;
    std::string key = configMap.namespaceName + "/" + configMap.name;
    Held& held = objects_[key];
    // An empty uid means that operator[] has just created the entry. Later puts keep the uid,
    // while a delete followed by a put gets a new one.
    if (held.uid.empty()) {
      held.uid = "uid-" + std::to_string(nextUid_++);
    } else {
      // Copied before the overwrite, because a watch compares the old namespace and labels with
      // the new ones.
      change->before = held;
    }
    held.configMap = configMap;
    held.version = change->version;
    change->after = held;
    log_.push_back(std::move(change));
  }
  changed_.notify_all();
}

void FakeKubeApi::Delete(const std::string& namespaceName, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto found = objects_.find(namespaceName + "/" + name);
    // Deleting what is not there raises no version and wakes nobody.
    if (found == objects_.end()) return;
    auto change = std::make_shared<Change>();
    change->version = ++version_;
    change->before = found->second;
    objects_.erase(found);
    log_.push_back(std::move(change));
  }
  changed_.notify_all();
}

void FakeKubeApi::Bookmark() {
  {
    std::lock_guard lock(mu_);
    auto change = std::make_shared<Change>();
    change->kind = Change::Kind::Bookmark;
    // Nothing changed, so the version stays. A watch that starts from this version therefore skips
    // the bookmark, while one already open gets it.
    change->version = version_;
    log_.push_back(std::move(change));
  }
  changed_.notify_all();
}

void FakeKubeApi::SendRaw(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    auto change = std::make_shared<Change>();
    change->kind = Change::Kind::Raw;
    change->version = version_;
    // Reaches every open watch whatever its namespace or selector; lineFor adds the newline.
    change->raw = line;
    log_.push_back(std::move(change));
  }
  changed_.notify_all();
}

void FakeKubeApi::Compact() {
  std::lock_guard lock(mu_);
  // Only new watches are affected: at version 7, one asking from 6 is told it has expired and one
  // asking from 7 is served. The log keeps its entries, so open watches read on.
  compactedBelow_ = version_;
}

void FakeKubeApi::EndWatches() {
  {
    std::lock_guard lock(mu_);
    // A counter needs no reset, unlike a flag: each watch compares it with the value it started
    // with, so later watches are not ended by this call.
    ++endEpoch_;
  }
  changed_.notify_all();
}

void FakeKubeApi::HoldAnswers(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  changed_.notify_all();
}

void FakeKubeApi::FailNextList(KubeFault fault) {
  std::lock_guard lock(mu_);
  listFaults_.push_back(std::move(fault));
}

void FakeKubeApi::FailNextWatch(KubeFault fault) {
  std::lock_guard lock(mu_);
  watchFaults_.push_back(std::move(fault));
}

void FakeKubeApi::FailEveryList(std::optional<KubeFault> fault) {
  std::lock_guard lock(mu_);
  everyList_ = std::move(fault);
}

void FakeKubeApi::FailEveryWatch(std::optional<KubeFault> fault) {
  std::lock_guard lock(mu_);
  everyWatch_ = std::move(fault);
}

void FakeKubeApi::ExpireContinues(size_t count) {
  std::lock_guard lock(mu_);
  expireContinues_ = count;
}

// Queued faults go first and are used up one per request; the standing one applies after them
// until it is replaced. The caller must hold mu_.
std::optional<KubeFault> FakeKubeApi::takeFault(std::deque<KubeFault>& queued, const std::optional<KubeFault>& standing) {
  if (queued.empty()) return standing;
  KubeFault fault = std::move(queued.front());
  queued.pop_front();
  return fault;
}

// Like the other line builders here, leaves off the newline that ends an event, so the sender must
// add it.
std::string FakeKubeApi::BookmarkLine(uint64_t version) {
  return R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","apiVersion":"v1","metadata":{"resourceVersion":")" +
         std::to_string(version) + R"(","creationTimestamp":null}}})";
}

std::string FakeKubeApi::ExpiredLine() {
  return R"({"type":"ERROR","object":)" + statusJson(410, "Expired", "too old resource version: 1 (2)") + "}";
}

std::string FakeKubeApi::EventLine(const std::string& type, const KubeConfigMap& configMap, const std::string& uid,
                                   uint64_t version) {
  return R"({"type":")" + type + R"(","object":)" + objectJson(configMap, uid, version) + "}";
}

std::string FakeKubeApi::ResourceVersion() const {
  std::lock_guard lock(mu_);
  // Lease writes raise the same counter, so this can move without any ConfigMap change.
  return std::to_string(version_);
}

std::string FakeKubeApi::UidOf(const std::string& namespaceName, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto found = objects_.find(namespaceName + "/" + name);
  return found == objects_.end() ? "" : found->second.uid;
}

std::vector<KubeRequest> FakeKubeApi::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeKubeApi::Lists() const {
  std::lock_guard lock(mu_);
  // Counts every recorded request for which Watch() is false, whatever its path or outcome, and
  // not just ConfigMap lists.
  return std::count_if(requests_.begin(), requests_.end(), [](const KubeRequest& r) { return !r.Watch(); });
}

size_t FakeKubeApi::Watches() const {
  std::lock_guard lock(mu_);
  return std::count_if(requests_.begin(), requests_.end(), [](const KubeRequest& r) { return r.Watch(); });
}

int FakeKubeApi::OpenWatches() const {
  std::lock_guard lock(mu_);
  return openWatches_;
}

void FakeKubeApi::acceptLoop() {
  while (WaitReadable(listenFd_, stopFd_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeKubeApi::serve(int fd) {
  {
    ServerConnection connection(fd, stopFd_, tls_.get());
    while (connection.Ok()) {
      std::optional<std::string> head = connection.TakeThrough("\r\n\r\n");
      if (!head) break;
      KubeRequest request;
      // Taken when the head is complete, before the body is read and before any hold, so held
      // answers do not shift it.
      request.at = Clock::now();
      std::string_view rest(*head);
      size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      size_t space = line.find(' ');
      request.method = std::string(line.substr(0, space));
      // The target lies between the first and the last space: in "GET /a?b=c HTTP/1.1" these are
      // at 3 and 10, which leaves 6 characters, "/a?b=c". The part behind '?' goes to the query
      // map.
      std::string_view target = line.substr(space + 1, line.rfind(' ') - space - 1);
      size_t question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) request.query = queryOf(target.substr(question + 1));
      size_t contentLength = 0;
      while ((end = rest.find("\r\n")) != 0 && end != std::string_view::npos) {
        std::string_view field = rest.substr(0, end);
        size_t colon = field.find(':');
        std::string name(field.substr(0, colon));
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // Field names are case-insensitive, so they are lowered before the comparison.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "authorization") request.authorization = value;
        if (name == "content-length") contentLength = std::stoul(std::string(value));
        rest.remove_prefix(end + 2);
      }
      if (contentLength > 0) {
        // Taken before the request is recorded, so one cut off inside its body does not appear in
        // Requests. It also leaves the stream at the start of the next request.
        std::optional<std::string> body = connection.Take(contentLength);
        if (!body) break;
        request.body = std::move(*body);
      }
      {
        std::unique_lock lock(mu_);
        requests_.push_back(request);
        // The request is already recorded at this point, so a test can see it arrive while its
        // answer is held. Testing stopping_ as well lets the destructor free a thread that is
        // still held.
        changed_.wait(lock, [&] { return !hold_ || stopping_; });
        if (stopping_) break;
      }
      if (!handle(connection, request)) break;
    }
  }
  std::lock_guard lock(mu_);
  std::erase(openFds_, fd);
}

bool FakeKubeApi::handle(ServerConnection& connection, const KubeRequest& request) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    // Copied so that the mutex is not held while the answer is written.
    token = token_;
  }
  // Comes before the handlers take a fault, so a request refused here leaves the queued ones for
  // the next.
  if (request.authorization != "Bearer " + token) {
    return answer(connection, 401, "Unauthorized", statusJson(401, "Unauthorized", "Unauthorized"));
  }
  if (request.path.starts_with("/apis/coordination.k8s.io/v1/namespaces/")) return lease(connection, request);
  if (request.method != "GET") {
    return answer(connection, 405, "Method Not Allowed", statusJson(405, "MethodNotAllowed", "only GET here"));
  }
  std::string scope;
  constexpr std::string_view prefix = "/api/v1/namespaces/";
  std::string_view path = request.path;
  if (path == "/api/v1/configmaps") {
    // "*" stands for all namespaces from here on; otherwise the scope is the part between prefix
    // and suffix, so "/api/v1/namespaces/dev/configmaps" gives 33 - 19 - 11 = 3 characters, "dev".
    scope = "*";
  } else if (path.starts_with(prefix) && path.ends_with("/configmaps")) {
    scope = std::string(path.substr(prefix.size(), path.size() - prefix.size() - std::string_view("/configmaps").size()));
  } else {
    return answer(connection, 404, "Not Found", statusJson(404, "NotFound", "the server could not find the requested resource"));
  }
  return request.Watch() ? watch(connection, request, scope) : list(connection, request, scope);
}

bool FakeKubeApi::lease(ServerConnection& connection, const KubeRequest& request) {
  // .../namespaces/NS/leases[/NAME]
  std::string_view path = std::string_view(request.path).substr(std::string_view("/apis/coordination.k8s.io/v1/namespaces/").size());
  const std::string ns(path.substr(0, path.find('/')));
  // "dev/leases/x" loses "dev/" here. The min keeps the cut within the view when nothing follows
  // the namespace; the rest is then empty and gets the 404 below.
  path.remove_prefix(std::min(path.size(), ns.size() + 1));
  if (!path.starts_with("leases")) return answer(connection, 404, "Not Found", statusJson(404, "NotFound", "no such resource"));
  path.remove_prefix(std::string_view("leases").size());
  std::string name(path.empty() ? "" : path.substr(1));
  // Past the fault check the lock is kept until the answer is written, so comparing versions and
  // storing are one step and two writers cannot both win.
  std::unique_lock lock(mu_);
  if (!leaseFaults_.empty()) {
    KubeFault fault = std::move(leaseFaults_.front());
    leaseFaults_.pop_front();
    lock.unlock();
    // Only Close is told apart; a lease fault of any other kind is sent as an error answer.
    if (fault.kind == KubeFault::Kind::Close) return false;
    return answer(connection, fault.status, fault.reason, statusJson(fault.status, fault.reason, fault.message));
  }
  nlohmann::json body;
  if (request.method == "POST" || request.method == "PUT") {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // one test below covers both cases.
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return answer(connection, 400, "Bad Request", statusJson(400, "BadRequest", "not JSON"));
    // A create is sent to the collection, so its name is in the body and not in the path.
    if (request.method == "POST") name = body["metadata"].value("name", "");
  }
  const std::string key = ns + "/" + name;
  auto held = leases_.find(key);
  // Overwrites whatever namespace, name and version the client sent, stores the object as text and
  // returns that text for the answer.
  auto stored = [&](nlohmann::json object) {
    object["metadata"]["namespace"] = ns;
    object["metadata"]["name"] = name;
    object["metadata"]["resourceVersion"] = std::to_string(++version_);
    return leases_[key] = object.dump();
  };
  if (request.method == "GET") {
    if (held == leases_.end()) return answer(connection, 404, "Not Found", statusJson(404, "NotFound", "leases \"" + name + "\" not found"));
    return answer(connection, 200, "OK", held->second);
  }
  if (request.method == "POST") {
    if (held != leases_.end()) return answer(connection, 409, "Conflict", statusJson(409, "AlreadyExists", "already exists"));
    return answer(connection, 201, "Created", stored(body));
  }
  if (request.method == "PUT") {
    if (held == leases_.end()) return answer(connection, 404, "Not Found", statusJson(404, "NotFound", "not found"));
    // The client must send back the version it last read. If two clients read version 5, the first
    // update is stored as 6, and the second, still saying 5, gets the conflict. An update without
    // a version conflicts too.
    const std::string current = nlohmann::json::parse(held->second)["metadata"]["resourceVersion"];
    if (body["metadata"].value("resourceVersion", "") != current) {
      return answer(connection, 409, "Conflict",
                    statusJson(409, "Conflict", "the object has been modified; please apply your changes to the latest version and try again"));
    }
    return answer(connection, 200, "OK", stored(body));
  }
  return answer(connection, 405, "Method Not Allowed", statusJson(405, "MethodNotAllowed", request.method));
}

std::string FakeKubeApi::Lease(const std::string& namespaceName, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto held = leases_.find(namespaceName + "/" + name);
  return held == leases_.end() ? "" : held->second;
}

// Writes the lease as another client would, but without a version check. The spec is replaced
// whole, and the held metadata stays unless new metadata is given. The raised version makes a
// later PUT based on the older one conflict.
void FakeKubeApi::PutLease(const std::string& namespaceName, const std::string& name, const std::string& spec,
                           const std::string& metadata) {
  std::lock_guard lock(mu_);
  const std::string key = namespaceName + "/" + name;
  nlohmann::json object = leases_.contains(key) ? nlohmann::json::parse(leases_[key])
                                                : nlohmann::json{{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
  if (!metadata.empty()) object["metadata"] = nlohmann::json::parse(metadata);
  object["metadata"]["namespace"] = namespaceName;
  object["metadata"]["name"] = name;
  object["metadata"]["resourceVersion"] = std::to_string(++version_);
  object["spec"] = nlohmann::json::parse(spec);
  leases_[key] = object.dump();
}

void FakeKubeApi::FailNextLease(KubeFault fault) {
  std::lock_guard lock(mu_);
  leaseFaults_.push_back(std::move(fault));
}

std::string FakeKubeApi::objectJson(const KubeConfigMap& configMap, const std::string& uid, uint64_t version) {
  std::string json = R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":)" + JsonQuote(configMap.name) +
                     R"(,"namespace":)" + JsonQuote(configMap.namespaceName) + R"(,"uid":)" + JsonQuote(uid) +
                     R"(,"resourceVersion":")" + std::to_string(version) + R"(","labels":)" +
                     mapJson(configMap.labels);
  // Labels are written even when empty, as {}, but annotations, data and binaryData are left out.
  if (!configMap.annotations.empty()) json += R"(,"annotations":)" + mapJson(configMap.annotations);
  json += "}";
  if (!configMap.data.empty()) json += R"(,"data":)" + mapJson(configMap.data);
  if (!configMap.binaryData.empty()) json += R"(,"binaryData":)" + mapJson(configMap.binaryData, true);
  return json + "}";
}

namespace {

std::string oversizedObject(const std::string& namespaceName) {
  // "*" is a scope and not a namespace, so the object needs a concrete one. The padding needs no
  // escaping, which is why it is not passed through JsonQuote.
  return R"({"metadata":{"name":"huge","namespace":)" + JsonQuote(namespaceName == "*" ? "a" : namespaceName) +
         R"(,"uid":"huge"},"data":{"huge.json":")" + std::string(kOversizedBytes, 'x') + R"("}})";
}

}  // namespace

bool FakeKubeApi::list(ServerConnection& connection, const KubeRequest& request, const std::string& scope) {
  std::optional<KubeFault> fault;
  bool expire = false;
  std::string body;
  {
    std::lock_guard lock(mu_);
    // The fault or the body is settled under the lock and sent after it is released, so a slow
    // client does not block the test's calls.
    fault = takeFault(listFaults_, everyList_);
    // Only requests that carry a continue token use up the count; first pages pass untouched.
    if (!fault && expireContinues_ > 0 && request.HasContinue()) {
      --expireContinues_;
      expire = true;
    } else if (!fault) {
      // The token is "c" and an offset into the objects that match now; nothing is kept from the
      // earlier page. With 5 matches and pages of 2, the first page hands out "c2", the second
      // "c4", and the third none, as 4 + 2 is not below 5.
      size_t offset = request.HasContinue() ? std::stoul(request.query.at("continue").substr(1)) : 0;
      size_t limit = pageSize_;
      if (request.query.contains("limit")) limit = std::min<size_t>(limit, std::stoul(request.query.at("limit")));
      const std::string selector = request.query.contains("labelSelector") ? request.query.at("labelSelector") : "";
      // The pointers refer into objects_, so they are good only while the lock is held; the items
      // are rendered before it is released.
      std::vector<const Held*> matching;
      for (const auto& [key, held] : objects_) {
        if ((scope == "*" || held.configMap.namespaceName == scope) && selects(selector, held.configMap.labels)) {
          matching.push_back(&held);
        }
      }
      std::string items;
      for (size_t i = offset; i < matching.size() && i < offset + limit; ++i) {
        if (!items.empty()) items += ",";
        items += objectJson(matching[i]->configMap, matching[i]->uid, matching[i]->version);
      }
      body = R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":")" + std::to_string(version_) +
             "\"";
      if (offset + limit < matching.size()) body += R"(,"continue":"c)" + std::to_string(offset + limit) + "\"";
      body += R"(},"items":[)" + items + "]}";
    }
  }
  if (expire) {
    return answer(connection, 410, "Gone",
                  statusJson(410, "Expired", "The provided continue parameter is too old to display a consistent list result."));
  }
  if (!fault) return answer(connection, 200, "OK", body);
  switch (fault->kind) {
    case KubeFault::Kind::Answer:
      return refuse(connection, *fault);
    case KubeFault::Kind::Oversized:
      answer(connection, 200, "OK", R"({"metadata":{"resourceVersion":"1"},"items":[)" + oversizedObject(scope) + "]}");
      return false;
    case KubeFault::Kind::Stall:
      // Promises 100 bytes and sends none, so the client is left waiting inside the body.
      connection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
      while (connection.Fill()) {
      }
      return false;
    case KubeFault::Kind::Endless:
      return endless(connection);
    default:
      return false;  // Close, and what only a watch can do
  }
}

bool FakeKubeApi::watch(ServerConnection& connection, const KubeRequest& request, const std::string& scope) {
  std::optional<KubeFault> fault;
  {
    std::lock_guard lock(mu_);
    fault = takeFault(watchFaults_, everyWatch_);
  }
  if (fault) {
    switch (fault->kind) {
      case KubeFault::Kind::Answer:
        return refuse(connection, *fault);
      case KubeFault::Kind::Close:
        return false;
      case KubeFault::Kind::ExpiredEvent:
        // The error travels as an event inside a 200 answer. The closing chunk completes the body,
        // so the connection stays usable.
        return chunkedHead(connection) && connection.Write(chunk(ExpiredLine() + "\n") + "0\r\n\r\n");
      case KubeFault::Kind::Stream: {
        std::string lines;
        for (const std::string& line : fault->lines) lines += line + "\n";
        // Without lines the data chunk is left out: chunk("") is already the end marker, and a
        // second one would be read as the start of the next answer.
        return chunkedHead(connection) && connection.Write((lines.empty() ? "" : chunk(lines)) + "0\r\n\r\n");
      }
      case KubeFault::Kind::Stall:
        chunkedHead(connection);
        while (connection.Fill()) {
        }
        return false;
      case KubeFault::Kind::ResetMidEvent: {
        // The chunk sent is complete but holds only half of the JSON line, so the event is cut and
        // not the chunk framing.
        std::string line = R"({"type":"ADDED","object":)" +
                           objectJson({scope == "*" ? "a" : scope, "half", {}, {}, {{"half.json", "{}"}}}, "h", 1) + "}\n";
        chunkedHead(connection);
        connection.Write(chunk(line.substr(0, line.size() / 2)));
        connection.ResetOnClose();
        return false;
      }
      case KubeFault::Kind::Endless:
        return endless(connection);
      case KubeFault::Kind::Oversized:
        chunkedHead(connection);
        connection.Write(chunk(R"({"type":"ADDED","object":)" + oversizedObject(scope) + "}\n"));
        return false;
    }
  }

  const std::string selector = request.query.contains("labelSelector") ? request.query.at("labelSelector") : "";
  const auto timeout = std::chrono::seconds(
      request.query.contains("timeoutSeconds") ? std::stoul(request.query.at("timeoutSeconds")) : 1800);
  const auto deadline = Clock::now() + timeout;
  // An index into log_, which is only ever appended to, so it stays valid between locks.
  size_t position = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    const std::string& asked = request.query.contains("resourceVersion") ? request.query.at("resourceVersion") : "";
    // Without a version the watch starts from now and sees only later changes. Otherwise entries
    // up to and including the given version are skipped: with versions 1, 2, 3 and a start of 2,
    // the first event is 3.
    uint64_t from = asked.empty() ? version_ : std::stoull(asked);
    if (from < compactedBelow_) {
      std::string line = R"({"type":"ERROR","object":)" +
                         statusJson(410, "Expired",
                                    "too old resource version: " + std::to_string(from) + " (" +
                                        std::to_string(compactedBelow_) + ")") +
                         "}\n";
      return chunkedHead(connection) && connection.Write(chunk(line) + "0\r\n\r\n");
    }
    while (position < log_.size() && log_[position]->version <= from) ++position;
    // Read under the same lock as the start position, so an EndWatches call from here on ends this
    // watch and an earlier one does not.
    epoch = endEpoch_;
    ++openWatches_;
  }
  // False for an empty optional, so creation and deletion need no case of their own below.
  auto inScope = [&](const std::optional<Held>& held) {
    return held && (scope == "*" || held->configMap.namespaceName == scope) && selects(selector, held->configMap.labels);
  };
  auto lineFor = [&](const Change& change) -> std::optional<std::string> {
    switch (change.kind) {
      case Change::Kind::Raw:
        return change.raw + "\n";
      case Change::Kind::Bookmark:
        return BookmarkLine(change.version) + "\n";
      case Change::Kind::Object:
        break;
    }
    bool was = inScope(change.before);
    bool is = inScope(change.after);
    // The type depends on what this watch could see before: an existing object whose new labels
    // start to match the selector arrives as ADDED.
    if (is) {
      return std::string(R"({"type":")") + (was ? "MODIFIED" : "ADDED") + R"(","object":)" +
             objectJson(change.after->configMap, change.after->uid, change.version) + "}\n";
    }
    // Deleted, or no longer selected: the old object, at the version of the change.
    if (was) {
      return R"({"type":"DELETED","object":)" + objectJson(change.before->configMap, change.before->uid, change.version) +
             "}\n";
    }
    // Invisible to this watch both before and after; no line is sent, but the position still moves
    // past the entry.
    return std::nullopt;
  };

  bool open = chunkedHead(connection);
  // Turns true only when the watch ends by its deadline or by EndWatches, the two cases in which
  // the body gets its closing chunk.
  bool clean = false;
  while (open) {
    std::string lines;
    {
      std::unique_lock lock(mu_);
      // Gathers everything new into one chunk. The end conditions are tested only when nothing is
      // left to send, so pending events go out before the watch closes.
      for (; position < log_.size(); ++position) {
        if (auto line = lineFor(*log_[position])) lines += *line;
      }
      if (lines.empty()) {
        if (stopping_ || endEpoch_ != epoch || Clock::now() >= deadline) {
          clean = !stopping_;
          break;
        }
        // The wait is kept short because neither the deadline nor a client hanging up notifies
        // changed_; both are noticed only by looking again.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        // Asked only when no new entry has come in; otherwise the loop tries to send first.
        if (position == log_.size() && clientGone(connection.Fd())) break;
        continue;
      }
    }
    // Written after the lock is released, so a slow reader does not block changes or other
    // watches.
    open = connection.Write(chunk(lines));
  }
  {
    std::lock_guard lock(mu_);
    // Lowered before the closing chunk is written, so a client that has seen its watch end finds
    // it no longer counted.
    --openWatches_;
  }
  // When the watch did not end cleanly the body stays unfinished, and false makes serve drop the
  // connection.
  return clean && connection.Write("0\r\n\r\n");
}

}  // namespace testlib
