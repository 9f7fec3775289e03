#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/error.h"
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
  bool skipUnchanged = false;          // DASHSYNC_SKIP_UNCHANGED: "true" or "false"
  LogFormat logFormat = LogFormat::Text;  // DASHSYNC_LOG_FORMAT: "text" or "json"
};

// Reads the variables through `lookup` (nullptr for an unset variable). An invalid value fails
// with one line naming the variable and the value.
Expected<Settings> ReadSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace support
