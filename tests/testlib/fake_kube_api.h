#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/test_tls.h"

namespace testlib {

// A ConfigMap as the stand-in holds it; uid and resourceVersion are the server's.
struct KubeConfigMap {
  std::string namespaceName;
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> binaryData;  // raw bytes, served in base64
};

// One request as the stand-in received it.
struct KubeRequest {
  std::string method;
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded
  std::string authorization;
  std::string body;
  std::chrono::steady_clock::time_point at;
  bool Watch() const { return query.contains("watch"); }
  bool HasContinue() const { return query.contains("continue"); }
};

// What the next list or watch request gets instead of its normal answer.
struct KubeFault {
  enum class Kind {
    Answer,          // `status` with a Status body of `message` (and Retry-After when set)
    Close,           // the connection closed without an answer
    ExpiredEvent,    // a watch: 200, then the ERROR event of code 410, then the end
    Stall,           // 200 and a chunked head, then nothing until the client goes
    ResetMidEvent,   // a watch: 200, half an event line, then a reset
    Oversized,       // a list page, or one watch event, of 16 MiB and more
    Endless,         // 503 with a body that never ends
    Stream,          // a watch: 200, the event `lines` (made by the *Line helpers), then the end
  };
  Kind kind = Kind::Answer;
  int status = 500;
  std::string reason = "Internal Server Error";
  std::string message;
  std::optional<int> retryAfter;
  std::optional<std::string> body;  // sent in place of the Status, as a gateway would
  std::vector<std::string> lines;   // of a Stream

  static KubeFault Status(int status, std::string reason, std::string message, std::optional<int> retryAfter = {}) {
    return {Kind::Answer, status, std::move(reason), std::move(message), retryAfter};
  }
  static KubeFault Do(Kind kind) { return {kind}; }
  static KubeFault Body(int status, std::string reason, std::string body) {
    return {Kind::Answer, status, std::move(reason), "", std::nullopt, std::move(body)};
  }
  static KubeFault Stream(std::vector<std::string> lines) {
    KubeFault fault{Kind::Stream};
    fault.lines = std::move(lines);
    return fault;
  }
};

// A stand-in of the Kubernetes API's ConfigMap list and watch over TLS on 127.0.0.1: lists with
// limit and continue (pages of `pageSize` at most), watches that stream each change as it is made
// (a label removed arrives as DELETED of the old object, as from the real server), bookmarks and
// compaction on cue, a bearer token checked on every request (401 otherwise), and faults on cue.
// Label selectors: "k", "k=v", "k==v", joined by ",". Leases (coordination.k8s.io/v1): get,
// create (409 when one of the name exists) and update (409 unless the body carries the current
// resourceVersion), the objects kept as they were written.
class FakeKubeApi {
 public:
  FakeKubeApi();
  ~FakeKubeApi();
  FakeKubeApi(const FakeKubeApi&) = delete;
  FakeKubeApi& operator=(const FakeKubeApi&) = delete;

  // "https://127.0.0.1:PORT".
  std::string BaseUrl() const;
  // The CA that signed the server's certificate, PEM.
  const std::string& CaPem() const { return certificates_.caPem; }

  // The token accepted from now on (at first "token-1").
  void SetToken(std::string token);
  // Most items a list page holds, whatever the client's limit (at first 500).
  void SetPageSize(size_t size);

  // Creates or changes a ConfigMap: a new resourceVersion; a new uid when it is created.
  void Put(const KubeConfigMap& configMap);
  void Delete(const std::string& namespaceName, const std::string& name);
  // A BOOKMARK at the current resourceVersion to every open watch.
  void Bookmark();
  // Every resourceVersion before the current one is gone: a watch from one gets the 410 event.
  void Compact();
  // Ends every open watch cleanly, as at its timeout.
  void EndWatches();
  // Sends `line` as it is (a newline added) to every open watch: a hand-made event.
  void SendRaw(const std::string& line);
  // While held, requests are recorded but wait for their answer.
  void HoldAnswers(bool hold);
  // The next list (or watch) request gets `fault`; several queue up in order.
  void FailNextList(KubeFault fault);
  void FailNextWatch(KubeFault fault);
  // Every list (or watch) request that finds no fault queued gets `fault`; none: answered again.
  void FailEveryList(std::optional<KubeFault> fault);
  void FailEveryWatch(std::optional<KubeFault> fault);
  // The next `count` list requests that carry a continue token get 410, as for an expired one.
  void ExpireContinues(size_t count = 1);

  // Watch event lines for KubeFault::Stream.
  static std::string BookmarkLine(uint64_t version);
  static std::string ExpiredLine();
  static std::string EventLine(const std::string& type, const KubeConfigMap& configMap, const std::string& uid,
                               uint64_t version);

  // The Lease NS/NAME as stored now, JSON; "" when there is none.
  std::string Lease(const std::string& namespaceName, const std::string& name) const;
  // Writes the Lease's spec (a JSON object) by hand, as another client would; `metadata` (JSON)
  // replaces its metadata's other members when given.
  void PutLease(const std::string& namespaceName, const std::string& name, const std::string& spec,
                const std::string& metadata = "");
  // The next Lease request gets `fault` (Answer or Close); several queue up in order.
  void FailNextLease(KubeFault fault);

  std::string ResourceVersion() const;
  std::string UidOf(const std::string& namespaceName, const std::string& name) const;
  std::vector<KubeRequest> Requests() const;
  size_t Lists() const;
  size_t Watches() const;
  // Watches whose stream is open now.
  int OpenWatches() const;

 private:
  struct Change;
  struct Watcher;
  void acceptLoop();
  void serve(int fd);
  bool handle(class ServerConnection& connection, const KubeRequest& request);
  bool lease(ServerConnection& connection, const KubeRequest& request);
  bool list(ServerConnection& connection, const KubeRequest& request, const std::string& scope);
  bool watch(ServerConnection& connection, const KubeRequest& request, const std::string& scope);
  // The fault for the next list (or watch) request, if any.
  std::optional<KubeFault> takeFault(std::deque<KubeFault>& queued, const std::optional<KubeFault>& standing);
  static std::string objectJson(const KubeConfigMap& configMap, const std::string& uid, uint64_t version);

  TestCertificates certificates_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_{nullptr, SSL_CTX_free};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool hold_ = false;
  std::string token_ = "token-1";
  size_t pageSize_ = 500;
  uint64_t version_ = 100;
  uint64_t compactedBelow_ = 0;
  uint64_t endEpoch_ = 0;  // grows with each EndWatches
  struct Held {
    KubeConfigMap configMap;
    std::string uid;
    uint64_t version = 0;
  };
  std::map<std::string, Held> objects_;  // by "NAMESPACE/NAME"
  std::vector<std::shared_ptr<Change>> log_;
  std::map<std::string, std::string> leases_;  // by "NAMESPACE/NAME"
  std::deque<KubeFault> leaseFaults_;
  std::deque<KubeFault> listFaults_;
  std::deque<KubeFault> watchFaults_;
  std::optional<KubeFault> everyList_;
  std::optional<KubeFault> everyWatch_;
  size_t expireContinues_ = 0;
  uint64_t nextUid_ = 1;
  std::vector<KubeRequest> requests_;
  int openWatches_ = 0;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testlib
