#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/url.h"
#include "support/logger.h"

namespace support {

// The order of one synchronisation run.
enum class SyncOrder {
  DeleteFirst,  // delete every listed dashboard, then import the files
  ImportFirst,  // import the files, then delete the dashboards no import produced
};

// What the DASHSYNC_ environment variables configure beyond the two flags. Each unset (or
// empty) variable keeps its default, which is the service's plain behaviour.
struct Settings {
  std::string tokenFile;                    // DASHSYNC_TOKEN_FILE: path of a bearer token; "" for none
  bool syncAtStart = false;                 // DASHSYNC_SYNC_AT_START: "true" or "false"
  std::chrono::seconds retryAfter{0};       // DASHSYNC_RETRY_SECONDS: first retry wait; 0 for no retries
  std::string listen;                       // DASHSYNC_LISTEN: HOST:PORT of the health listener; "" for none
  SyncOrder order = SyncOrder::DeleteFirst;  // DASHSYNC_ORDER: "delete-first" or "import-first"
  // DASHSYNC_DATASOURCES: "NAME=UID,...": the datasource uid for each named input of the files.
  std::map<std::string, std::string, std::less<>> datasources;
  std::vector<std::string> folder;     // DASHSYNC_FOLDER: "TITLE[/TITLE...]", one title a level; empty for none
  std::string orgId;                   // DASHSYNC_ORG_ID: a whole number from 1; "" for no org header
  std::chrono::seconds resyncAfter{0};  // DASHSYNC_RESYNC_SECONDS: drift check period; 0 for none
  // DASHSYNC_SKIP_UNCHANGED: "true" or "false"; with discovery in the import-first order, true
  // unless set.
  bool skipUnchanged = false;
  // How a run reads what the server holds, when it does (skip-unchanged).
  struct Reads {
    size_t concurrency = 4;  // DASHSYNC_READ_CONCURRENCY: 1 to 32 reads by uid in flight at once
    bool list = true;        // DASHSYNC_SERVER_LIST: "auto" (the list API where offered) or "off"
    std::string serverNamespace;  // DASHSYNC_SERVER_NAMESPACE: the list's namespace; "" to find it
  } reads;
  // DASHSYNC_PRUNE_DELAY_SECONDS: how long no file must have held a dashboard before a run deletes
  // it; by default 30 s with discovery in the import-first order, else 0 (at once).
  std::chrono::seconds pruneDelay{0};
  // Discovery of labelled ConfigMaps through the Kubernetes API, on while `selector` is set; the
  // order then defaults to import-first.
  struct Kubernetes {
    std::string selector;  // DASHSYNC_KUBERNETES_SELECTOR: a label selector, sent as it stands
    Url api;               // https://KUBERNETES_SERVICE_HOST:KUBERNETES_SERVICE_PORT
    // DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR: token, ca.crt and namespace
    std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
    // DASHSYNC_KUBERNETES_NAMESPACES: "A,B"; {"*"} for the whole cluster; empty for the pod's own
    std::vector<std::string> namespaces;
    std::string folderAnnotation = "grafana_folder";  // DASHSYNC_KUBERNETES_FOLDER_ANNOTATION
  } kubernetes;
  // Leader election through a Lease, on while `name` is set: only the holder writes to the
  // server. The API and the credentials are discovery's (kubernetes.api, serviceAccountDir).
  struct LeaderElection {
    std::string ns;    // DASHSYNC_LEADER_ELECTION's NAMESPACE; "" for the service account's
    std::string name;  // its NAME; "" for no election
    std::chrono::seconds leaseDuration{15};  // DASHSYNC_LEADER_LEASE_SECONDS: 5 to 300
  } leaderElection;
  LogFormat logFormat = LogFormat::Text;  // DASHSYNC_LOG_FORMAT: "text" or "json"
};

// The titles of a folder path "TITLE[/TITLE...]", top down; nothing when a level is empty or a
// title holds a control byte.
std::optional<std::vector<std::string>> ParseFolderPath(std::string_view path);

// Reads DASHSYNC_LOG_FORMAT alone, so that every later line, a refused setting's included, is
// written in it; fails as ReadSettings does for a bad value.
Expected<LogFormat> ReadLogFormat(const std::function<const char*(const char*)>& lookup);

// Reads the variables through `lookup` (nullptr for an unset variable). An invalid value fails
// with one line naming the variable and the value.
Expected<Settings> ReadSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace support
