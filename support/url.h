#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// A parsed URL (RFC 3986): scheme://[user[:password]@]host[:port]/path[?query][#fragment].
struct Url {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // for "scheme:opaque" forms without "//"
  bool hasUser = false;  // user information present (even an empty user name)
  std::string username;  // percent-decoded
  bool hasPassword = false;
  std::string password;  // percent-decoded
  std::string host;      // host, or host:port, as written (IPv6 in brackets)
  std::string path;      // percent-decoded path
  std::string rawPath;   // the path's escaped form as written, when it differs from the default escaping
  bool forceQuery = false;  // "?" present with an empty query
  std::string rawQuery;     // the query as written, without "?"
  std::string fragment;     // percent-decoded, without "#"

  // The host without port (no brackets for IPv6) and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The path in escaped form for the wire: rawPath when valid for path, else path escaped.
  std::string EscapedPath() const;
  // Escaped path ("/" when empty) and "?query": what an origin-form request line carries.
  std::string RequestUri() const;
  // The whole URL as text.
  std::string String() const;
  // String() with the password replaced by a fixed mask, and whatever looks like a password
  // elsewhere in it too (see RedactUrlText): the form used in every message.
  std::string Redacted() const;
  // The host for a Host header: `host` with a ":" that has no port digits after it dropped.
  std::string HostForHeader() const;

  bool operator==(const Url&) const = default;
};

// The text that replaces a password wherever a URL is shown.
inline constexpr std::string_view kPasswordMask = "xxxxx";

// Parses an absolute URL or a reference. The error reads `parse TEXT: reason`, e.g.
// `parse http://h/%zz: invalid URL escape "%zz"`. Any password is masked in both parts: a piece
// of the text that the reason quotes is shown as the mask when it touches one.
Expected<Url> ParseUrl(std::string_view text);

// As ParseUrl, but the error is the parser's reason alone (`invalid URL escape "%zz"`), for
// messages that show the text in their own way.
Expected<Url> ParseUrlReasonOnly(std::string_view text);

// Resolves `ref` against `base` (RFC 3986, section 5.2), removing dot segments from the result.
Url ResolveReference(const Url& base, const Url& ref);

// Parses a redirect's Location value and resolves it against the URL of the request that got the
// answer. The error reads `failed to parse Location header "VALUE": reason` (password masked).
Expected<Url> ResolveLocation(const Url& requestUrl, std::string_view location);

// Whether the text begins with a scheme followed by "://".
bool StartsWithSchemeAndAuthority(std::string_view text);

// URL text that may not parse, with anything that looks like a password replaced by the mask;
// for showing unparsed text in messages. It masks too much rather than too little.
std::string RedactUrlText(std::string_view text);

// The text percent-escaped as one path segment or query value: every byte but the unreserved ones
// (RFC 3986), so that "/", "?", "&", "#" and "%" stay part of it.
std::string EscapeComponent(std::string_view text);

// The text in double quotes, with '"', '\\' and control bytes backslash-escaped.
std::string QuoteText(std::string_view text);

// Base64 (RFC 4648, section 4) of "user:password", the credentials of a Basic authorization.
std::string BasicCredentials(std::string_view user, std::string_view password);

}  // namespace support
