#include "support/settings.h"

#include <charconv>
#include <string_view>

#include "support/http_listener.h"
#include "support/url.h"

namespace support {

namespace {

// The longest first retry wait: the waits double up to this cap, so a longer one could not hold.
constexpr int kMaxRetrySeconds = 300;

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
    int seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (v.front() < '0' || v.front() > '9' || ec != std::errc() || end != v.data() + v.size() || seconds < 1 ||
        seconds > kMaxRetrySeconds) {
      return invalid("DASHSYNC_RETRY_SECONDS", v, "want a whole number of seconds from 1 to 300");
    }
    settings.retryAfter = std::chrono::seconds(seconds);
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
  return settings;
}

}  // namespace support
