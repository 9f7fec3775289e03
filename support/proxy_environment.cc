/*
 * Chooses the proxy for a request from environment variables that are read once and then kept. The
 * scheme picks the variable, then the bypass check compares the request's host with loopback names
 * and the NO_PROXY entries, and only then is the proxy value parsed. Hosts and entries that are IP
 * addresses are compared as bytes, so different spellings of one address match; other entries are
 * compared as domain names.
 */
#include "support/proxy_environment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace support {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IP address in network byte order; IPv4-mapped IPv6 addresses are held as IPv4.
struct Address {
  // Stays 0 until a parse succeeds; size() counts any family but AF_INET as 16 bytes.
  int family = 0;
  unsigned char bytes[16] = {};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> parseAddress(std::string_view text) {
  // A zone ("fe80::1%eth0") does not take part in matching.
  std::string plain(text.substr(0, text.find('%')));
  Address address;
  if (inet_pton(AF_INET, plain.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, plain.c_str(), address.bytes) != 1) return std::nullopt;
  address.family = AF_INET6;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes, kMapped, sizeof kMapped) == 0) {
    std::memmove(address.bytes, address.bytes + 12, 4);
    std::memset(address.bytes + 4, 0, 12);
    address.family = AF_INET;
  }
  return address;
}

bool isLoopback(const Address& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.bytes, kLoopback, sizeof kLoopback) == 0;
}

// Whether the first `bits` bits of both addresses agree (same family only).
bool samePrefix(const Address& a, const Address& b, size_t bits) {
  // The length check also keeps the comparisons below inside the address: 33 bits of an IPv4
  // address never match.
  if (a.family != b.family || bits > a.size() * 8) return false;
  size_t whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  size_t rest = bits % 8;
  // Needed before the masking: at full length, such as 128 bits, bytes[whole] would lie past the
  // array.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// "10.0.0.0/8" or "fd00::/8" holds `host`.
bool rangeHolds(std::string_view entry, const std::optional<Address>& host) {
  if (!host) return false;
  // The caller has already found a slash, so the position is valid.
  size_t slash = entry.find('/');
  auto network = parseAddress(entry.substr(0, slash));
  std::string_view lengthText = entry.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing; a length such as 999
  // is turned down by the prefix comparison.
  if (!network || lengthText.empty() || lengthText.size() > 3) return false;
  size_t bits = 0;
  for (char c : lengthText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<size_t>(c - '0');
  }
  return samePrefix(*network, *host, bits);
}

// The entry less any port: "[::1]:80" gives "::1", "h:80" gives "h", a bare "::1" stays.
std::string_view withoutPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
  }
  size_t colon = entry.find(':');
  // Just one colon means a port. Two or more mean a bare IPv6 address, which must not be cut.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

// One NO_PROXY entry against the request's lower-cased host name.
bool entryNames(std::string_view entry, const std::string& host,
                const std::optional<Address>& hostAddress) {
  // Ranges go first, before the port is cut, since "fd00::/8" holds colons of its own.
  if (entry.find('/') != std::string_view::npos) return rangeHolds(entry, hostAddress);
  entry = withoutPort(entry);
  // An entry that is an address is settled here and never tried as a domain suffix.
  if (auto address = parseAddress(entry)) {
    return hostAddress && address->family == hostAddress->family &&
           std::memcmp(address->bytes, hostAddress->bytes, address->size()) == 0;
  }
  // ".example.com" and "example.com" mean the same: the domain itself and every host below it.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The byte before the suffix must be a dot: "example.com" covers "a.example.com" but not
  // "myexample.com". The size check comes first so that the index cannot wrap below zero.
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}


}  // namespace

ProxyEnvironment::ProxyEnvironment(Lookup lookup) : lookup_(std::move(lookup)) {}

const ProxyEnvironment::Values& ProxyEnvironment::values() const {
  // Concurrent first callers wait here until the values are filled in; after that they are only
  // read, so no lock is needed. If the lookup throws, the next call tries again.
  std::call_once(readOnce_, [this] {
    auto firstSet = [this](const char* upper, const char* lower) -> std::string {
      for (const char* name : {upper, lower}) {
        std::string value = lookup_(name).value_or("");
        if (!value.empty()) return value;
      }
      return "";
    };
    values_.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
    values_.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
    values_.noProxy = firstSet("NO_PROXY", "no_proxy");
    // Being set is enough, even to an empty value, unlike the variables above, where empty counts
    // as unset.
    values_.cgi = lookup_("REQUEST_METHOD").has_value();
  });
  return values_;
}

bool ProxyEnvironment::bypass(const Url& requestUrl) const {
  std::string host = lowered(requestUrl.Hostname());
  if (host.empty()) return false;
  std::optional<Address> hostAddress = parseAddress(host);
  // Local hosts are decided before the list is looked at, so they bypass the proxy whatever
  // NO_PROXY says.
  if (host == "localhost" || (hostAddress && isLoopback(*hostAddress))) return true;

  std::string_view list = values().noProxy;
  // The star works only as the whole list; as one entry among others it is compared like a name.
  if (trimmed(list) == "*") return true;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lowered(trimmed(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && entryNames(entry, host, hostAddress)) return true;
  }
  return false;
}

Expected<std::optional<Url>> ProxyEnvironment::ProxyFor(const Url& requestUrl) const {
  const Values& env = values();
  std::string value;
  if (requestUrl.scheme == "https") value = env.httpsProxy;
  // An https request without an HTTPS proxy falls back to the HTTP one. Other schemes leave the
  // value empty and connect directly.
  if (value.empty() && (requestUrl.scheme == "https" || requestUrl.scheme == "http")) {
    value = env.httpProxy;
    // A CGI server puts a request's "Proxy" header into HTTP_PROXY: never trust it there.
    if (!value.empty() && env.cgi) {
      return Fail("refusing to use HTTP_PROXY while REQUEST_METHOD is set (CGI environment)");
    }
  }
  // Stands behind the CGI refusal, so under CGI even a request that would bypass the proxy fails
  // once HTTP_PROXY is chosen.
  if (value.empty() || bypass(requestUrl)) return std::nullopt;

  auto proxy = ParseUrlReasonOnly(value);
  // The retry is for "host:port" forms; a value that names its scheme and authority already
  // would only turn into a URL whose host is that scheme.
  if ((!proxy || !proxy->scheme.starts_with("http")) && !StartsWithSchemeAndAuthority(value)) {
    std::string asUrl = "http://" + value;
    auto retried = ParseUrlReasonOnly(asUrl);
    if (retried) return std::optional<Url>(*retried);
    // A value that holds a password only when read as a URL is shown masked as read that way.
    if (!proxy && RedactUrlText(asUrl) != asUrl) {
      return Fail("invalid proxy address " + QuoteText(RedactUrlText(asUrl).substr(7)) + ": " +
                  retried.error().Message());
    }
  }
  if (!proxy) {
    return Fail("invalid proxy address " + QuoteText(RedactUrlText(value)) + ": " +
                proxy.error().Message());
  }
  // Also reached when the retry failed but the first parse succeeded: that first result is then
  // used.
  return std::optional<Url>(std::move(*proxy));
}

const ProxyEnvironment& ProxyEnvironment::Process() {
  static const ProxyEnvironment instance([](const std::string& name) -> std::optional<std::string> {
    // The text is copied at once, since a later change to the environment may invalidate getenv's
    // pointer.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return instance;
}

}  // namespace support
