#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"

namespace updater {

// What a list named of one uid, without its body.
struct ListedMeta {
  int64_t generation = 0;  // the stored version
  std::string folderUid;   // "" for General
};

// One uid a run will ask about, in the order it will ask, with the stored version at which the
// run's process last found the file's bytes unchanged (none when it never did).
struct PlannedRead {
  std::string uid;
  std::optional<int64_t> rememberedGeneration;
};

// What the server holds, by uid, for one run's unchanged test: the one face of the two ways
// behind it (the list API's pages, or reads by uid sent ahead).
class StoredView {
 public:
  virtual ~StoredView() = default;
  // A run begins (after the client's token is loaded): of its `files`, `remembered` have a
  // stored version at which they were last found unchanged.
  virtual void Begin(size_t remembered, size_t files) = 0;
  // Whether reads by uid could be sent ahead this run, given the plan.
  virtual bool WantsPlan() const = 0;
  // The uids the run will ask about, in the order it will ask, as far as they are known ahead.
  virtual void Plan(const std::vector<PlannedRead>& plan) = 0;
  // What this run's list named of `uid`; none without a list, or when it did not name it.
  virtual std::optional<ListedMeta> Listed(const std::string& uid) = 0;
  // The dashboard the server holds under `uid` as GetDashboard gives it: a refusal when it does
  // not hold it (or will not say); an error when no answer came.
  virtual support::Expected<grafana::StoredDashboard> Stored(const std::string& uid) = 0;
  // The run is over: what it did not ask for is dropped.
  virtual void End() = 0;
};

// How ServerView reads.
struct ServerViewOptions {
  size_t concurrency = 1;   // reads by uid in flight at once; 1: each when it is asked for
  bool list = false;        // the list API where the server offers it at v0alpha1
  std::string serverNamespace;  // the list's namespace; "": as the server names it, else by org
  std::string orgId;        // DASHSYNC_ORG_ID, for the namespace "org-N"
  size_t listLimit = 500;   // items asked for per page
  // The most list bodies kept for a run before they are asked for; the uids past it are read by
  // uid (ahead), so that a run's memory does not grow with the number of dashboards.
  size_t keptBodyBytes = 64 * 1024 * 1024;
};

// The view over the server's client: the list API's pages at v0alpha1 where the server offers
// them, else (and for what the list did not bring) reads by uid, sent ahead in the plan's order.
class ServerView final : public StoredView {
 public:
  ServerView(grafana::DashboardsInterface& client, ServerViewOptions options)
      : client(client), options(std::move(options)) {}

  void Begin(size_t remembered, size_t files) override;
  bool WantsPlan() const override;
  void Plan(const std::vector<PlannedRead>& plan) override;
  std::optional<ListedMeta> Listed(const std::string& uid) override;
  support::Expected<grafana::StoredDashboard> Stored(const std::string& uid) override;
  void End() override;

 private:
  struct Item {
    ListedMeta meta;
    std::optional<std::string> model;  // the body, until it is asked for
  };
  // Whether the list API is to be used this run; asks for the group (and the namespace) once,
  // and again after a failure.
  bool listOffered();
  // Lists every page; false (after one line saying why) when a page failed.
  bool list(bool metadataOnly);
  // Whether `uid` is to be read by uid, as far as this run knows.
  bool needsRead(const PlannedRead& read) const;
  // Sends reads ahead from the plan's cursor while fewer than the concurrency are in flight.
  void readAhead();

  grafana::DashboardsInterface& client;
  const ServerViewOptions options;
  std::optional<bool> offered;  // the group's answer, once one came
  std::string ns;
  // This run's.
  std::map<std::string, Item> items;
  bool listed = false;  // a list of every page came, so a uid it did not name is not stored
  bool bodiesMissing = false;  // items were listed without a body to compare
  bool heldBodies = false;     // items were listed with their bodies
  std::vector<PlannedRead> plan;
  std::map<std::string, size_t> planned;  // uid -> its place in the plan
  size_t cursor = 0;                      // the plan's next uid to send ahead
  std::deque<std::string> inFlight;       // the uids sent ahead and not yet taken, in plan order
};

}  // namespace updater
