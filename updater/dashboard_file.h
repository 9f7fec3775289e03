#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grafana/dashboard.h"
#include "support/error.h"
#include "updater/stored_model.h"

namespace updater {

// The most a dashboard file's content may hold in memory, decompressed.
inline constexpr size_t kMaxDashboardFileBytes = 64 * 1024 * 1024;

// A file's content as read for shaping.
struct DashboardFileContent {
  std::string bytes;       // the whole content; decompressed when the file was gzip
  bool oversized = false;  // a plain (not gzip) file over kMaxDashboardFileBytes: bytes is empty,
                           // and the caller streams the file as it stands
};

// Reads `path`. A file whose first two bytes are 1f 8b is gzip: it is decompressed (every member
// of it), to at most kMaxDashboardFileBytes ("larger than 64 MiB once decompressed" past that;
// "corrupt gzip data: WHAT" for a damaged stream). A failed open or read gives the errno text.
support::Expected<DashboardFileContent> ReadDashboardFile(const std::string& path);

// Content held in memory, decoded as ReadDashboardFile decodes a file's (gzip inflated, with the
// same limit and errors); never oversized.
support::Expected<DashboardFileContent> DecodeDashboardContent(std::string bytes);

// What shaping needs besides the content.
struct ShapeOptions {
  std::string_view fileName;  // the file's base name, e.g. "node-health-dashboard.json"
  // Input name -> datasource uid (DASHSYNC_DATASOURCES); null for none.
  const std::map<std::string, std::string, std::less<>>* datasourceUids = nullptr;
  // The server's datasources, called at most once, and only when an input needs them; its error
  // text goes into the input's error as it stands.
  std::function<support::Expected<const std::vector<grafana::Datasource>*>()> serverDatasources;
  const grafana::Folder* folder = nullptr;  // the service's folder (DASHSYNC_FOLDER); null for none
};

// What one file's content becomes.
struct DashboardBody {
  enum class Shape { ImportRequest, Resource, BareModel, Other };
  Shape shape = Shape::Other;
  std::string bytes;      // the body to POST
  std::string uid;        // the dashboard's uid: always for a built body; for an import request,
                          // dashboard.uid when a non-empty string; else ""
  bool overwrite = true;  // false for an import request whose top-level "overwrite" is not true

  // What the server stores from the body, where that can be told: the body names a model, the
  // inputs it declares all find their values, and its folder is named by uid or not at all.
  struct Stored {
    size_t modelBegin = 0;  // the model within `bytes`
    size_t modelSize = 0;
    InputValues inputs;     // the text each "${NAME}" of the model becomes
    std::string folderUid;  // the folder it goes to; "" for General
  };
  std::optional<Stored> stored;

  // The model within `bytes`; empty without `stored`.
  std::string_view Model() const {
    return stored ? std::string_view(bytes).substr(stored->modelBegin, stored->modelSize) : std::string_view();
  }
};

// The body for one file's content: an import request as it stands (with the folder spliced in,
// when there is one); a bare model or a dashboard resource wrapped into an import request made
// of its own bytes; anything else as it stands. Errors are the text the log shows after "PATH: ".
support::Expected<DashboardBody> ShapeDashboardFile(std::string content, const ShapeOptions& options);

// A uid made from a file name less "-dashboard.json", else less ".json": at most 40 bytes of [A-Za-z0-9_-], the same
// on every run, different for different names. A stem that fits is used as it is; any other
// gets a readable prefix and a hash of the whole stem.
std::string DerivedUid(std::string_view fileName);

}  // namespace updater
