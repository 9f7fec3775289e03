#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/poll_source.h"
#include "support/url.h"

namespace kubernetes {

// Text held once and shared by its copies, so that a ConfigMap's values reach every run without
// being copied; compared by content.
class SharedText {
 public:
  SharedText() : SharedText(std::string()) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  const std::shared_ptr<const std::string>& Shared() const { return text_; }
  bool operator==(const SharedText& other) const { return text_ == other.text_ || *text_ == *other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// One dashboard file that a ConfigMap holds: a key of `data` or `binaryData` ending in ".json".
struct ConfigMapFile {
  std::string name;   // "NAMESPACE/NAME/KEY": the file's name in log lines and its sort key
  std::string key;    // the key alone, e.g. "node-health-dashboard.json"
  SharedText bytes;   // the value; base64-decoded for binaryData
  // The folder annotation's titles from the top down (empty: none).
  std::vector<std::string> folder;
  // Why the file cannot be sent, naming what is wrong: an annotation's value that is not
  // TITLE[/TITLE...] (`folder` is then empty), or a binaryData value that is no base64
  // (`binaryData "KEY": illegal base64 data at input byte N`; `bytes` is then empty).
  std::optional<std::string> error;
  bool operator==(const ConfigMapFile&) const = default;
};

// What discovery is built with.
struct DiscoveryOptions {
  support::Url api;                 // https://HOST:PORT of the API server
  std::string serviceAccountDir;    // holds token, ca.crt and namespace
  // The namespaces to list and watch, one list and watch each; {"*"} for one cluster-wide list
  // and watch; empty for the pod's own (the `namespace` file).
  std::vector<std::string> namespaces;
  std::string labelSelector;        // sent as labelSelector, URL-escaped
  std::string folderAnnotation = "grafana_folder";
  // The proxy for the API's URL (none when it gives nothing); empty: no proxy at all.
  std::function<support::Expected<std::optional<support::Url>>(const support::Url&)> proxyFor;
  // Timings, shortened by tests.
  std::chrono::seconds watchTimeout{300};          // timeoutSeconds of each watch (at most 600)
  std::chrono::milliseconds firstBackoff{1000};    // first wait after a failure, doubling
  std::chrono::milliseconds longestBackoff{30000};
  std::chrono::milliseconds forbiddenBackoff{60000};  // after a 403, at most 5 min
  // A connection is dead once no byte came for this long in a list, or for watchTimeout and this
  // long in a watch.
  std::chrono::milliseconds stallGrace{60000};
};

// The ConfigMaps matching a label selector in some namespaces, kept current by list and watch
// over the API, without a thread of its own: the watch loop polls its connections (PollSource).
// Only GET requests reach the API.
class Discovery : public support::PollSource {
 public:
  // Reads the service account directory (the namespace file only when `namespaces` is empty) and
  // starts the first lists. Fails on a missing or unreadable ca.crt or namespace file.
  static support::Expected<std::unique_ptr<Discovery>> Start(DiscoveryOptions options);

  // True once every namespace's first list has ended, listed or failed: the first run may go.
  virtual bool FirstListsEnded() const = 0;
  // The namespaces never listed yet (403, no answer, 5xx): a run must delete nothing while any is.
  // "*" stands for the cluster-wide list.
  virtual std::vector<std::string> UnknownNamespaces() const = 0;
  // Grows by one each time the files changed (names, bytes, folders) or a namespace was listed
  // for the first time; an event that changes neither leaves it.
  virtual uint64_t Generation() const = 0;
  // Every file of every ConfigMap held, in byte order of `name`.
  virtual std::vector<ConfigMapFile> Files() const = 0;
  // An error that must end the process (a list answered 400 before any run: a malformed
  // selector); the loop logs it and exits with status 1.
  virtual std::optional<support::Error> FatalError() const = 0;
  // Called by the loop once the first run has begun: a 400 is then an error line like any other.
  virtual void RunsStarted() = 0;
};

}  // namespace kubernetes
