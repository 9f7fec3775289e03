/*
 * Checks the options and the service account, then runs one Reflector for each scope over shared
 * transfers and a shared store. The caller's loop drives it all: AddPollFds and Due say what to
 * wait for, and Dispatch moves the transfers on and then gives each reflector a turn. Results are
 * read back from the store through Generation and Files.
 */
#include "kubernetes/discovery.h"

#include <algorithm>
#include <span>
#include <utility>

#include "kubernetes/config_map_store.h"
#include "kubernetes/reflector.h"
#include "kubernetes/service_account.h"
#include "support/metrics.h"
#include "support/polled_transfers.h"
#include "support/reader.h"

namespace kubernetes {

namespace {

class ApiDiscovery final : public Discovery {
 public:
  ApiDiscovery(DiscoveryOptions options, std::unique_ptr<support::PolledTransfers> transfers, std::string caFile)
      : options_(std::move(options)),
        transfers_(std::move(transfers)),
        store_(support::ProcessMetrics()),
        context_{options_, *transfers_, store_, support::ProcessMetrics(), std::move(caFile),
                 options_.serviceAccountDir + "/token"} {
    for (const std::string& scope : options_.namespaces) {
      reflectors_.push_back(std::make_unique<Reflector>(scope, context_));
    }
  }

  // Kept apart from the constructor, so that requests start on a fully built object.
  void Begin() {
    for (auto& reflector : reflectors_) reflector->Start();
  }

  void AddPollFds(std::vector<pollfd>& fds) override { transfers_->AddPollFds(fds); }

  // The earliest time at which the transfers or a reflector want a turn; nullopt when none of them
  // asks for one.
  std::optional<Clock::time_point> Due() override {
    std::optional<Clock::time_point> due = transfers_->Due();
    for (const auto& reflector : reflectors_) {
      auto at = reflector->Due();
      if (at && (!due || *at < *due)) due = at;
    }
    return due;
  }

  void Dispatch(std::span<const pollfd> fds) override {
    transfers_->Dispatch(fds);
    // Read after the transfers have run, so that reflectors judge their timers by the time it is
    // now, not by when polling ended.
    const Clock::time_point now = Clock::now();
    for (auto& reflector : reflectors_) reflector->Tick(now);
  }

  bool FirstListsEnded() const override {
    return std::all_of(reflectors_.begin(), reflectors_.end(), [](const auto& r) { return r->FirstListEnded(); });
  }

  std::vector<std::string> UnknownNamespaces() const override {
    std::vector<std::string> unknown;
    for (const auto& reflector : reflectors_) {
      // A first list that failed has ended for FirstListsEnded(), yet its scope stays here until a
      // list succeeds.
      if (!reflector->Listed()) unknown.push_back(reflector->Scope());
    }
    return unknown;
  }

  uint64_t Generation() const override { return store_.Generation(); }
  std::vector<ConfigMapFile> Files() const override { return store_.Files(); }

  std::optional<support::Error> FatalError() const override {
    // With several fatal errors, the first in the order of the scopes is given.
    for (const auto& reflector : reflectors_) {
      if (reflector->Fatal()) return reflector->Fatal();
    }
    return std::nullopt;
  }

  void RunsStarted() override { context_.runsStarted = true; }

 private:
  // The order of these members matters: context_ is built from options_, transfers_ and store_,
  // and the reflectors from context_. Destruction runs the other way, so the reflectors go first.
  DiscoveryOptions options_;
  // Declared before the reflectors, so that it outlives them: each cancels its transfer as it goes.
  std::unique_ptr<support::PolledTransfers> transfers_;
  ConfigMapStore store_;
  ReflectorContext context_;
  std::vector<std::unique_ptr<Reflector>> reflectors_;
};

}  // namespace

support::Expected<std::unique_ptr<Discovery>> Discovery::Start(DiscoveryOptions options) {
  if (options.api.scheme != "https" || options.api.host.empty()) {
    return support::Fail("the Kubernetes API's address must be https://HOST:PORT, not " + options.api.Redacted());
  }
  // Built before `options` is moved into the ApiDiscovery below.
  const std::string caFile = options.serviceAccountDir + "/ca.crt";
  if (auto ca = CheckServiceAccountCa(options.serviceAccountDir); !ca) return std::unexpected(ca.error());
  if (options.namespaces.empty()) {
    auto own = ReadServiceAccountNamespace(options.serviceAccountDir);
    if (!own) return std::unexpected(own.error());
    options.namespaces.push_back(std::move(*own));
  }
  // Beside "*", a named namespace would be listed and watched twice.
  if (options.namespaces.size() > 1 &&
      std::find(options.namespaces.begin(), options.namespaces.end(), "*") != options.namespaces.end()) {
    return support::Fail("\"*\" lists every namespace: it cannot stand among names");
  }
  // One list and watch each, however often a namespace is named.
  std::vector<std::string> scopes;
  for (std::string& scope : options.namespaces) {
    // The first mention keeps its place: a, b, a becomes a, b.
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(std::move(scope));
  }
  options.namespaces = std::move(scopes);
  // 0 s becomes 1 s and 900 s becomes 600 s, without an error.
  options.watchTimeout = std::clamp(options.watchTimeout, std::chrono::seconds(1), std::chrono::seconds(600));

  auto transfers = support::PolledTransfers::Create();
  if (!transfers) return std::unexpected(transfers.error());
  // Set once nothing more can fail, so a refused start leaves the metric alone.
  support::ProcessMetrics().kubernetesOn = true;
  auto discovery = std::make_unique<ApiDiscovery>(std::move(options), std::move(*transfers), caFile);
  discovery->Begin();
  return std::unique_ptr<Discovery>(std::move(discovery));
}

}  // namespace kubernetes
