/*
 * Builds the service's Settings from environment variables read through a caller's lookup, and
 * stops at the first bad value with an error. ReadSettings takes an unset and an empty variable
 * alike, through its get helper. The steps depend on each other: the selector picks a default
 * order, DASHSYNC_ORDER may replace it, and skip-unchanged and the prune delay then take their
 * defaults and checks from the result. Leader election is read after discovery, so that both can
 * share one API address.
 */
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
// The prune delay with discovery unless set: longer than a `kubectl apply` of many objects takes.
constexpr int kDefaultDiscoveryPruneDelay = 30;

// A whole number from `least` to `most`, written in decimal digits alone.
std::optional<int64_t> wholeNumber(std::string_view v, int64_t least, int64_t most) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  // from_chars takes a leading minus and stops at the first byte that is no digit. The test of the
  // first byte therefore refuses "-0", which would pass as 0 where least is 0, and the test of end
  // refuses "30s". A number too big for int64_t sets ec.
  if (v.empty() || v.front() < '0' || v.front() > '9' || ec != std::errc() || end != v.data() + v.size() ||
      number < least || number > most) {
    return std::nullopt;
  }
  return number;
}

bool hasControlByte(std::string_view v) {
  // Without the cast, a byte from 0x80 up would be negative where char is signed and count as a
  // control byte, so accented titles would be refused.
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Text that an input name or a datasource uid may hold: no control byte and no blank.
bool plainWord(std::string_view v) {
  return !v.empty() && !hasControlByte(v) && v.find(' ') == std::string_view::npos;
}

// Empty parts are kept, so there is at least one part even for empty text: "a,,b" gives "a", ""
// and "b", and "a," ends with "". The callers refuse such parts. The parts point into v's text and
// must not outlive it.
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

// A DNS label as namespaces are named: 1 to 63 of [a-z0-9-], a letter or digit at both ends.
bool dnsLabel(std::string_view v) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !v.empty() && v.size() <= 63 && alnum(v.front()) && alnum(v.back()) &&
         std::all_of(v.begin(), v.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// A DNS subdomain as most objects are named: 1 to 253 of [a-z0-9.-], each dot-separated part
// with a letter or digit at both ends.
bool dnsSubdomain(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  for (std::string_view part : split(v, '.')) {
    // An empty part, as in "a..b", fails the first test; otherwise part.size() - 1 would wrap
    // round and substr would throw. dnsLabel gets one character at a time here, so its limit of 63
    // does not apply to a part.
    if (!dnsLabel(part.substr(0, 1)) || !dnsLabel(part.substr(part.size() - 1)) ||
        !std::all_of(part.begin(), part.end(), [](char c) { return dnsLabel(std::string_view(&c, 1)) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

// The API's address from the variables every pod is given; `user` names the setting that needs it.
Expected<Url> kubernetesApi(const char* user, std::string_view host, std::string_view port) {
  if (host.empty()) {
    return Fail(std::string(user) + " is set but KUBERNETES_SERVICE_HOST is not: the API's address is unknown");
  }
  if (port.empty()) port = "443";
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string text = "https://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
  Expected<Url> url = ParseUrl(text);
  // The text is put together before it is checked, so the parsed parts are tested: a path or a
  // user means that the variable held more than a host.
  if (!url || url->Hostname().empty() || !wholeNumber(port, 1, 65535) || !url->path.empty() || url->hasUser) {
    return Fail("invalid API address " + QuoteText(text) + " from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT");
  }
  return url;
}

// The API's address and the service account directory, which discovery and the election share.
Expected<void> readApi(const char* user, const std::function<std::string_view(const char*)>& get,
                       Settings::Kubernetes& k) {
  auto api = kubernetesApi(user, get("KUBERNETES_SERVICE_HOST"), get("KUBERNETES_SERVICE_PORT"));
  if (!api) return std::unexpected(api.error());
  k.api = std::move(*api);
  if (std::string_view v = get("DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR"); !v.empty()) k.serviceAccountDir = v;
  return {};
}

Expected<void> readLeaderElection(const std::function<std::string_view(const char*)>& get, Settings& settings) {
  Settings::LeaderElection& e = settings.leaderElection;
  std::string_view seconds = get("DASHSYNC_LEADER_LEASE_SECONDS");
  std::string_view v = get("DASHSYNC_LEADER_ELECTION");
  if (v.empty()) {
    if (!seconds.empty()) return Fail("DASHSYNC_LEADER_LEASE_SECONDS needs DASHSYNC_LEADER_ELECTION");
    return {};
  }
  // With "ops/dash" the namespace is "ops" and the name "dash"; with "dash" alone the namespace
  // stays empty. "/dash" is refused because a slash calls for a namespace, and "a/b/c" because the
  // name "b/c" holds a slash.
  const size_t slash = v.find('/');
  std::string_view ns = slash == std::string_view::npos ? "" : v.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? v : v.substr(slash + 1);
  if ((slash != std::string_view::npos && !dnsLabel(ns)) || !dnsSubdomain(name)) {
    return invalid("DASHSYNC_LEADER_ELECTION", v, "want NAME or NAMESPACE/NAME (DNS names)");
  }
  e.ns = ns;
  e.name = name;
  if (!seconds.empty()) {
    auto number = wholeNumber(seconds, 5, 300);
    if (!number) return invalid("DASHSYNC_LEADER_LEASE_SECONDS", seconds, "want a whole number of seconds from 5 to 300");
    e.leaseDuration = std::chrono::seconds(*number);
  }
  // A host already in place means that readKubernetes has filled in the address and the directory.
  // Otherwise discovery is off and the election must read them itself, with its own variable named
  // in an error.
  if (settings.kubernetes.api.host.empty()) return readApi("DASHSYNC_LEADER_ELECTION", get, settings.kubernetes);
  return {};
}

Expected<void> readKubernetes(const std::function<std::string_view(const char*)>& get, Settings::Kubernetes& k) {
  if (auto api = readApi("DASHSYNC_KUBERNETES_SELECTOR", get, k); !api) return api;
  if (std::string_view v = get("DASHSYNC_KUBERNETES_NAMESPACES"); !v.empty()) {
    for (std::string_view name : split(v, ',')) {
      // The star must stand alone: "*,ops" fails since v is then not "*". An empty part, as in
      // "ops,", is no DNS label and fails too.
      if (!(name == "*" ? v == "*" : dnsLabel(name))) {
        return invalid("DASHSYNC_KUBERNETES_NAMESPACES", v, "want NAMESPACE[,NAMESPACE...] (DNS labels) or *");
      }
      k.namespaces.emplace_back(name);
    }
  }
  if (std::string_view v = get("DASHSYNC_KUBERNETES_FOLDER_ANNOTATION"); !v.empty()) {
    if (!plainWord(v)) return invalid("DASHSYNC_KUBERNETES_FOLDER_ANNOTATION", v, "want an annotation key");
    k.folderAnnotation = v;
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> ParseFolderPath(std::string_view path) {
  std::vector<std::string> titles;
  for (std::string_view title : split(path, '/')) {
    // "Infra/Prod" gives two titles, while "/Infra", "Infra/" and the empty path give nothing,
    // since split keeps their empty parts. Blanks within a title are allowed.
    if (title.empty() || hasControlByte(title)) return std::nullopt;
    titles.emplace_back(title);
  }
  return titles;
}

Expected<LogFormat> ReadLogFormat(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("DASHSYNC_LOG_FORMAT");
  const std::string_view v = value != nullptr ? value : "";
  if (v.empty() || v == "text") return LogFormat::Text;
  if (v == "json") return LogFormat::Json;
  return invalid("DASHSYNC_LOG_FORMAT", v, "want \"text\" or \"json\"");
}

Expected<Settings> ReadSettings(const std::function<const char*(const char*)>& lookup) {
  // The view points into the string that lookup returned. kubernetesApi holds the host and the
  // port at once, so lookup must not reuse one buffer for its answers.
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
    // Zero is refused although it is the default: leaving the variable unset is how retries stay
    // off. The message below spells out 300 and must change along with kMaxRetrySeconds.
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

  settings.kubernetes.selector = get("DASHSYNC_KUBERNETES_SELECTOR");
  if (!settings.kubernetes.selector.empty()) {
    if (auto read = readKubernetes(get, settings.kubernetes); !read) return std::unexpected(read.error());
    // A delete-first run at every change would empty the server each time.
    settings.order = SyncOrder::ImportFirst;
  }

  // Read after the selector so that an explicit order wins over the default set there; the checks
  // further down rely on settings.order being final from here on.
  if (std::string_view v = get("DASHSYNC_ORDER"); !v.empty()) {
    if (v == "import-first" || v == "delete-first") {
      settings.order = v == "import-first" ? SyncOrder::ImportFirst : SyncOrder::DeleteFirst;
    } else {
      return invalid("DASHSYNC_ORDER", v, "want \"delete-first\" or \"import-first\"");
    }
  }

  if (std::string_view v = get("DASHSYNC_DATASOURCES"); !v.empty()) {
    for (std::string_view item : split(v, ',')) {
      size_t equals = item.find('=');
      std::string_view name = item.substr(0, equals);
      std::string_view uid = equals == std::string_view::npos ? "" : item.substr(equals + 1);
      // Without "=", name is the whole item and uid is empty, so plainWord refuses it. "a=b=c"
      // leaves the uid "b=c", which the next test refuses. emplace comes last so that it stores
      // checked pairs, and it gives false for a name already there.
      if (!plainWord(name) || !plainWord(uid) || uid.find('=') != std::string_view::npos ||
          !settings.datasources.emplace(name, uid).second) {
        return invalid("DASHSYNC_DATASOURCES", v, "want NAME=UID[,NAME=UID...], each NAME once");
      }
    }
  }

  if (std::string_view v = get("DASHSYNC_FOLDER"); !v.empty()) {
    auto titles = ParseFolderPath(v);
    if (!titles) return invalid("DASHSYNC_FOLDER", v, "want TITLE or TITLE/TITLE..., no level empty");
    settings.folder = std::move(*titles);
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

  if (auto election = readLeaderElection(get, settings); !election) return std::unexpected(election.error());

  Expected<LogFormat> format = ReadLogFormat(lookup);
  if (!format) return std::unexpected(format.error());
  settings.logFormat = *format;

  // An explicit "false" also holds with discovery. When unset, discovery turns skipping on in the
  // import-first order; with delete-first it stays off without an error, since no variable asked
  // for it.
  if (std::string_view v = get("DASHSYNC_SKIP_UNCHANGED"); !v.empty()) {
    if (v != "true" && v != "false") return invalid("DASHSYNC_SKIP_UNCHANGED", v, "want \"true\" or \"false\"");
    settings.skipUnchanged = v == "true";
    // With everything deleted first, every import is new: there is nothing to skip.
    if (settings.skipUnchanged && settings.order != SyncOrder::ImportFirst) {
      return Fail("DASHSYNC_SKIP_UNCHANGED needs DASHSYNC_ORDER=import-first");
    }
  } else if (!settings.kubernetes.selector.empty()) {
    // A change to one ConfigMap must not import (and add a version to) every dashboard.
    settings.skipUnchanged = settings.order == SyncOrder::ImportFirst;
  }

  if (std::string_view v = get("DASHSYNC_READ_CONCURRENCY"); !v.empty()) {
    auto count = wholeNumber(v, 1, 32);
    if (!count) return invalid("DASHSYNC_READ_CONCURRENCY", v, "want a whole number from 1 to 32");
    settings.reads.concurrency = static_cast<size_t>(*count);
  }

  if (std::string_view v = get("DASHSYNC_SERVER_LIST"); !v.empty()) {
    if (v != "auto" && v != "off") return invalid("DASHSYNC_SERVER_LIST", v, "want \"auto\" or \"off\"");
    settings.reads.list = v == "auto";
  }

  if (std::string_view v = get("DASHSYNC_SERVER_NAMESPACE"); !v.empty()) {
    if (!dnsLabel(v)) return invalid("DASHSYNC_SERVER_NAMESPACE", v, "want a namespace (a DNS label)");
    settings.reads.serverNamespace = v;
  }

  // A ConfigMap's dashboard moves as two writes; a kubelet's update of a directory is one.
  if (!settings.kubernetes.selector.empty() && settings.order == SyncOrder::ImportFirst) {
    // This default comes before the variable is read, so that an explicit 0 replaces the 30
    // seconds. Zero also passes the delete-first check below, as it asks for no delay.
    settings.pruneDelay = std::chrono::seconds(kDefaultDiscoveryPruneDelay);
  }
  if (std::string_view v = get("DASHSYNC_PRUNE_DELAY_SECONDS"); !v.empty()) {
    auto seconds = wholeNumber(v, 0, 86400);
    if (!seconds) return invalid("DASHSYNC_PRUNE_DELAY_SECONDS", v, "want a whole number of seconds from 0 to 86400");
    settings.pruneDelay = std::chrono::seconds(*seconds);
    // Delete-first deletes every dashboard before its import: there is nothing to delay.
    if (*seconds > 0 && settings.order != SyncOrder::ImportFirst) {
      return Fail("DASHSYNC_PRUNE_DELAY_SECONDS needs DASHSYNC_ORDER=import-first");
    }
  }
  return settings;
}

}  // namespace support
