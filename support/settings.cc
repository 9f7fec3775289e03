#include "support/settings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "support/http_listener.h"
#include "support/url.h"

namespace support {

namespace {

// The longest first retry wait: the waits double up to this cap, so a longer one could not hold.
constexpr int kMaxRetrySeconds = 300;

// A whole number from `least` to `most`, written in decimal digits alone.
std::optional<int64_t> wholeNumber(std::string_view v, int64_t least, int64_t most) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  if (v.empty() || v.front() < '0' || v.front() > '9' || ec != std::errc() || end != v.data() + v.size() ||
      number < least || number > most) {
    return std::nullopt;
  }
  return number;
}

bool hasControlByte(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Text that an input name or a datasource uid may hold: no control byte and no blank.
bool plainWord(std::string_view v) {
  return !v.empty() && !hasControlByte(v) && v.find(' ') == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view v, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = v.find(separator, start);
    parts.push_back(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::unexpected<Error> invalid(const char* name, std::string_view value, std::string_view want) {
  return Fail("invalid " + std::string(name) + " " + QuoteText(value) + ": " + std::string(want));
}

}  // namespace

Expected<Settings> ReadSettings(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string_view {
    const char* value = lookup(name);
    return value != nullptr ? value : "";
  };
  Settings settings;

  settings.tokenFile = get("DASHSYNC_TOKEN_FILE");

  if (std::string_view v = get("DASHSYNC_SYNC_AT_START"); !v.empty()) {
    if (v != "true" && v != "false") return invalid("DASHSYNC_SYNC_AT_START", v, "want \"true\" or \"false\"");
    settings.syncAtStart = v == "true";
  }

  if (std::string_view v = get("DASHSYNC_RETRY_SECONDS"); !v.empty()) {
    auto seconds = wholeNumber(v, 1, kMaxRetrySeconds);
    if (!seconds) return invalid("DASHSYNC_RETRY_SECONDS", v, "want a whole number of seconds from 1 to 300");
    settings.retryAfter = std::chrono::seconds(*seconds);
  }

  if (std::string_view v = get("DASHSYNC_LISTEN"); !v.empty()) {
    if (Expected<ListenAddress> address = ParseListenAddress(v); !address) {
      return invalid("DASHSYNC_LISTEN", v, address.error().Message());
    }
    settings.listen = v;
  }

  if (std::string_view v = get("DASHSYNC_ORDER"); !v.empty()) {
    if (v == "import-first") {
      settings.order = SyncOrder::ImportFirst;
    } else if (v != "delete-first") {
      return invalid("DASHSYNC_ORDER", v, "want \"delete-first\" or \"import-first\"");
    }
  }

  if (std::string_view v = get("DASHSYNC_DATASOURCES"); !v.empty()) {
    for (std::string_view item : split(v, ',')) {
      size_t equals = item.find('=');
      std::string_view name = item.substr(0, equals);
      std::string_view uid = equals == std::string_view::npos ? "" : item.substr(equals + 1);
      if (!plainWord(name) || !plainWord(uid) || uid.find('=') != std::string_view::npos ||
          !settings.datasources.emplace(name, uid).second) {
        return invalid("DASHSYNC_DATASOURCES", v, "want NAME=UID[,NAME=UID...], each NAME once");
      }
    }
  }

  if (std::string_view v = get("DASHSYNC_FOLDER"); !v.empty()) {
    for (std::string_view title : split(v, '/')) {
      if (title.empty() || hasControlByte(title)) return invalid("DASHSYNC_FOLDER", v, "want TITLE or TITLE/TITLE..., no level empty");
      settings.folder.emplace_back(title);
    }
  }

  if (std::string_view v = get("DASHSYNC_ORG_ID"); !v.empty()) {
    if (!wholeNumber(v, 1, INT64_MAX)) return invalid("DASHSYNC_ORG_ID", v, "want a whole number from 1");
    settings.orgId = v;
  }

  if (std::string_view v = get("DASHSYNC_RESYNC_SECONDS"); !v.empty()) {
    auto seconds = wholeNumber(v, 10, 86400);
    if (!seconds) return invalid("DASHSYNC_RESYNC_SECONDS", v, "want a whole number of seconds from 10 to 86400");
    settings.resyncAfter = std::chrono::seconds(*seconds);
  }

  if (std::string_view v = get("DASHSYNC_LOG_FORMAT"); !v.empty()) {
    if (v == "json") {
      settings.logFormat = LogFormat::Json;
    } else if (v != "text") {
      return invalid("DASHSYNC_LOG_FORMAT", v, "want \"text\" or \"json\"");
    }
  }

  if (std::string_view v = get("DASHSYNC_SKIP_UNCHANGED"); !v.empty()) {
    if (v != "true" && v != "false") return invalid("DASHSYNC_SKIP_UNCHANGED", v, "want \"true\" or \"false\"");
    settings.skipUnchanged = v == "true";
    // With everything deleted first, every import is new: there is nothing to skip.
    if (settings.skipUnchanged && settings.order != SyncOrder::ImportFirst) {
      return Fail("DASHSYNC_SKIP_UNCHANGED needs DASHSYNC_ORDER=import-first");
    }
  }
  return settings;
}

}  // namespace support
