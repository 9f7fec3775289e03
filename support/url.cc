#include "support/url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "support/base64.h"
#include "support/printable.h"

namespace support {
namespace {

// Which part of a URL a text is escaped for; each part allows its own reserved characters.
enum class Part { path, userPassword, fragment, component };

// The parser's reason: fixed words around an optional piece of the parsed text, which is shown
// quoted unless it touches a password.
struct Reason {
  const char* lead;
  // Must point into the very buffer that was parsed, not a copy: describe compares addresses to
  // tell whether the piece overlaps a password.
  std::optional<std::string_view> piece = std::nullopt;  // a view into the parsed text
  const char* tail = "";
};

// Internal results carry the parser's reason alone; ParseUrl adds the "parse TEXT: " frame.
template <class T>
using Reasoned = std::expected<T, Reason>;

// Plain ASCII ranges, so the locale plays no part and bytes from 0x80 up are never letters.
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked isHex first; any other byte gives a meaningless number. 'F' gives
// 70 - 65 + 10 = 15.
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unreserved characters never need escaping, and the switch settles the reserved ones that depend
// on the part. What is left, such as '%', '#', space and bytes from 0x80 up, is escaped in each
// part, apart from the four marks a fragment keeps.
bool shouldEscape(unsigned char c, Part part) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (part) {
        // '/' stays, as it separates segments, while a bare '?' would start the query.
        case Part::path: return c == '?';
        // These would end the user information or split it in the wrong place when the URL is read
        // back.
        case Part::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::fragment: return false;
        case Part::component: return true;
      }
      break;
    default:
      break;
  }
  if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast a byte such as 0xC3 could be negative, and the shift below would index
    // outside kHex. As unsigned it gives 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// `at` is the index of the '%'. substr stops at the end of the text, so a cut-off escape such as
// "%4" is shown with the two characters it has.
Reason badEscape(std::string_view text, size_t at) {
  return {"invalid URL escape ", text.substr(at, 3)};
}

// Decodes every %XX; a '%' without two hex digits after it is an error.
Reasoned<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", 0 + 2 >= 2 fails, while "%41" has size 3 and
    // passes.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return std::unexpected(badEscape(text, i));
    }
    // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541" decodes to
    // "%41" and no further.
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Decodes the escapes it can and keeps any other '%' as it stands.
std::string unescapeLenient(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Same test as in unescape, but a '%' that fails it is copied like any other byte, so "100%"
    // comes back unchanged and the function cannot fail.
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether an escaped path may go out as it was written: only characters a path may hold.
bool validEncodedPath(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // These may stand unescaped in a path although escape would encode some of them, such as '!'
    // or '['. A '%' passes without a look at its digits; EscapedPath checks those by decoding.
    if (isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (shouldEscape(c, Part::path)) return false;
  }
  return true;
}

// Accepts "", ":" and ':' followed by digits. The digits are not turned into a number, so no range
// is applied here.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Reason badHostCharacter(std::string_view text, size_t at) {
  return {"invalid character ", text.substr(at, 1), " in host name"};
}

Reason badPort(std::string_view colonPort) { return {"invalid port ", colonPort, " after host"}; }

// Checks `text` (a host name, or an IPv6 zone) as a reg-name: unreserved characters, escapes,
// sub-delimiters and non-ASCII bytes (internationalised names written as UTF-8).
Reasoned<void> checkRegName(std::string_view text, bool allowSubDelims) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return std::unexpected(badEscape(text, i));
      }
      i += 2;
      continue;
    }
    // Sub-delimiters are allowed in a host name but not in a zone, hence the flag. ':' is in none
    // of these sets, so callers must cut off the port first.
    if (isUnreserved(c) || c >= 0x80 || (allowSubDelims && isSubDelim(c))) continue;
    return std::unexpected(badHostCharacter(text, i));
  }
  return {};
}

Reasoned<void> checkHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(Reason{"missing ']' in host"});
    std::string_view colonPort = host.substr(close + 1);
    // What follows ']' must be empty or a port. This runs before the address is looked at, so with
    // both wrong the port is the one reported.
    if (!validOptionalPort(colonPort)) return std::unexpected(badPort(colonPort));
    // For "[::1]:80", close is 4 and the three characters from index 1 are "::1".
    std::string_view inside = host.substr(1, close - 1);
    size_t percent = inside.find('%');
    // With no '%', percent is npos and the address is everything inside the brackets. Only its
    // characters are checked, not how they are grouped.
    std::string_view address = inside.substr(0, percent);
    for (size_t i = 0; i < address.size(); ++i) {
      char c = address[i];
      if (!isHex(c) && c != ':' && c != '.') return std::unexpected(badHostCharacter(address, i));
    }
    if (percent == std::string_view::npos) return {};
    // A zone identifier is introduced by an escaped "%" (RFC 6874).
    std::string_view zone = inside.substr(percent);
    // "%25eth0" passes and leaves "eth0" to check; "%eth0" fails and is reported as "%et".
    if (!zone.starts_with("%25")) {
      return std::unexpected(badEscape(zone, 0));
    }
    return checkRegName(zone.substr(3), false);
  }
  size_t colon = host.find(':');
  if (auto checked = checkRegName(host.substr(0, colon), true); !checked) return checked;
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return std::unexpected(badPort(host.substr(colon)));
  }
  return {};
}

// '@' is allowed because the caller splits at the last one, and '%' because unescape checks the
// digits after it.
bool validUserinfo(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

Reasoned<void> parseAuthority(std::string_view authority, Url& url) {
  std::string_view host = authority;
  // The last '@' ends the user information, so "a@b@h" has user "a@b" and host "h". passwordSpan
  // also looks for the last '@'; the two must agree or a message could show part of a password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // The reason carries no piece, so nothing of the user information is quoted.
    if (!validUserinfo(userinfo)) return std::unexpected(Reason{"invalid userinfo"});
    // Split before decoding, so an escaped "%3A" stays part of the user name. The first ':'
    // divides: "u:p:q" gives password "p:q".
    size_t colon = userinfo.find(':');
    auto username = unescape(userinfo.substr(0, colon));
    if (!username) return std::unexpected(username.error());
    // Set even for an empty name, so "//@h" keeps its '@' when written out again.
    url.hasUser = true;
    url.username = std::move(*username);
    if (colon != std::string_view::npos) {
      auto password = unescape(userinfo.substr(colon + 1));
      if (!password) return std::unexpected(password.error());
      url.hasPassword = true;
      url.password = std::move(*password);
    }
    host = authority.substr(at + 1);
  }
  if (auto checked = checkHost(host); !checked) return checked;
  url.host = host;
  return {};
}

// Sets `path` from the escaped form, keeping that form in `rawPath` when escaping the decoded
// path would not give it back.
Reasoned<void> setPath(Url& url, std::string_view escaped) {
  auto path = unescape(escaped);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // "/a%20b" decodes to "/a b" and escapes back to itself, so no raw form is needed. "/a%2Fb"
  // decodes to "/a/b", which would lose the difference between an escaped slash and a separator,
  // so the written form is kept.
  if (escape(url.path, Part::path) == escaped) {
    url.rawPath.clear();
  } else {
    url.rawPath = escaped;
  }
  return {};
}

// Splits off "scheme:" when the text begins with one. A ':' first is an error; any character a
// scheme cannot hold before the first ':' means there is no scheme.
Reasoned<std::string> takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c)) continue;
    // These may follow a scheme's first letter but not be that first character, so "1a:b" has no
    // scheme.
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Reason{"missing protocol scheme"});
      std::string scheme(rest.substr(0, i));
      for (char& s : scheme) s = lower(s);
      // `rest` changes only here, when a scheme was found; on the other returns the caller still
      // has the whole text.
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

Reasoned<Url> parse(std::string_view text) {
  // Runs over the whole text before anything is cut off, so it covers the fragment and query too.
  // Bytes from 0x80 up pass.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::unexpected(Reason{"invalid control character in URL"});
  }
  Url url;
  std::string_view rest = text;
  // The fragment goes first because '#' ends everything before it: in "/p#c?d" the '?' belongs to
  // the fragment and must not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1));
    if (!fragment) return std::unexpected(fragment.error());
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  auto scheme = takeScheme(rest);
  if (!scheme) return std::unexpected(scheme.error());
  url.scheme = std::move(*scheme);

  // The first '?' starts the query and later ones belong to it. The query is stored as written,
  // neither decoded nor checked.
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = rest.substr(question + 1);
    // Keeps "/p?" distinct from "/p", since rawQuery is empty in both.
    url.forceQuery = url.rawQuery.empty();
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // "mailto:x" ends here: without a leading '/' there is no authority or path to split, and
      // the text is not decoded.
      url.opaque = rest;
      return url;
    }
    // Without a scheme, "a:b" would read as one on resolution; it must be written "./a:b".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Reason{"first path segment in URL cannot contain colon"});
    }
  }
  // A reference without a scheme that starts with "///" is a path, not an empty authority.
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // `rest` must be taken before `authority` is shortened in the next line. For "//h/p", slash is
    // 1, rest becomes "/p" and authority "h".
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto parsed = parseAuthority(authority, url); !parsed) return std::unexpected(parsed.error());
  }
  if (auto set = setPath(url, rest); !set) return std::unexpected(set.error());
  return url;
}

bool hasAuthority(const Url& url) { return !url.host.empty() || url.hasUser; }
bool hasQuery(const Url& url) { return !url.rawQuery.empty() || url.forceQuery; }

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  // Removes the last segment with its '/'. With no '/' left it empties the output, so ".." at the
  // root stays at the root.
  auto dropLastSegment = [&output] {
    size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Leaves the second '/', which begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      // Becomes "/" rather than nothing, so "/a/." ends as "/a/".
      input = "/";
    } else if (input.starts_with("/../")) {
      // For "/a/b/../c" the output is "/a/b" when "/../c" is reached; the input becomes "/c", the
      // output "/a", and the result "/a/c".
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Searching from index 1 keeps a leading '/' with its segment and makes each pass consume at
      // least one character, so the loop ends.
      size_t end = input.find('/', 1);
      if (end == std::string_view::npos) end = input.size();
      output += input.substr(0, end);
      input.remove_prefix(end);
    }
  }
  return output;
}

// RFC 3986, section 5.2.3.
std::string mergePaths(const Url& base, std::string_view refPath) {
  // Works on the escaped form, so an escaped "%2F" in the base is not taken for a separator.
  std::string basePath = base.EscapedPath();
  if (hasAuthority(base) && basePath.empty()) return "/" + std::string(refPath);
  size_t slash = basePath.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  // Keeps the base up to and including its last '/': "/a/b" with "c" gives "/a/c".
  return basePath.substr(0, slash + 1) + std::string(refPath);
}

// Overwrites both path forms by the same rule as setPath, so no raw form from the copied URL is
// left behind.
void setResolvedPath(Url& url, const std::string& escaped) {
  // The escaped form came from parsed URLs, so its escapes are valid.
  url.path = unescapeLenient(escaped);
  url.rawPath = escape(url.path, Part::path) == escaped ? std::string() : escaped;
}

bool isSchemeText(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Where a password may stand in URL text that need not parse: from the first ':' after the
// scheme's "//" to the last '@'. The last '@' ends the user information even when a password
// holds '/', '?' or '#', which a well-formed URL would have escaped: a failed parse must not
// show such a password either.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view text) {
  size_t start;
  if (text.starts_with("//")) {
    start = 2;
  } else if (size_t sep = text.find("://"); sep != std::string_view::npos && isSchemeText(text.substr(0, sep))) {
    start = sep + 3;
  } else {
    return std::nullopt;
  }
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  size_t colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(start + colon + 1, at);
}

// The reason as text: its piece quoted, or the mask in its place when the piece touches what
// may be a password in `text`.
std::string describe(const Reason& reason, std::string_view text) {
  std::string out = reason.lead;
  if (reason.piece) {
    std::string_view piece = *reason.piece;
    bool secret = false;
    if (auto span = passwordSpan(text)) {
      // std::less_equal orders pointers even when they belong to different buffers, which a plain
      // <= does not promise.
      std::less_equal<const char*> before;
      bool inside = before(text.data(), piece.data()) &&
                    before(piece.data() + piece.size(), text.data() + text.size());
      size_t from = inside ? static_cast<size_t>(piece.data() - text.data()) : 0;
      secret = !inside || (from < span->second && span->first < from + piece.size());
    }
    out += QuoteText(secret ? kPasswordMask : piece);
  }
  out += reason.tail;
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    // "[::1]:80" gives "::1". Decoding also turns a zone's "%25" into "%".
    return unescapeLenient(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return unescapeLenient(h.substr(0, h.find(':')));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (h.starts_with('[')) {
    // The search for the port's ':' starts at the bracket, past the colons of the address.
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::HostForHeader() const {
  if (host.ends_with(':') && Port().empty()) return host.substr(0, host.size() - 1);
  return host;
}

std::string Url::EscapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    // rawPath is used only while it still decodes to `path`. If a caller changes `path` alone, the
    // outdated raw form is ignored and the new path is escaped.
    if (auto decoded = unescape(rawPath); decoded && *decoded == path) return rawPath;
  }
  // escape would turn this into "%2A", but a request for "*" needs it bare.
  if (path == "*") return "*";
  return escape(path, Part::path);
}

std::string Url::RequestUri() const {
  std::string uri;
  if (!opaque.empty()) {
    uri = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  } else {
    uri = EscapedPath();
    if (uri.empty()) uri = "/";
  }
  if (hasQuery(*this)) uri += "?" + rawQuery;
  return uri;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    const bool authority = !scheme.empty() || hasAuthority(*this);
    if (authority) {
      out += "//";
      if (hasUser) {
        out += escape(username, Part::userPassword);
        // Depends on the flag, not the text, so an empty password still writes its ':'.
        if (hasPassword) out += ":" + escape(password, Part::userPassword);
        out += "@";
      }
      out += host;
    }
    std::string escapedPath = EscapedPath();
    if (!escapedPath.empty() && escapedPath[0] != '/' && authority) out += "/";
    // Without an authority, a path that begins "//" would read back as one.
    if (!authority && escapedPath.starts_with("//")) out += "/.";
    // Empty only when there is no scheme or authority and no "/." was added, so the path begins
    // the text.
    if (out.empty()) {
      // A relative path whose first segment holds ':' would read back as a scheme.
      std::string_view first = std::string_view(escapedPath).substr(0, escapedPath.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escapedPath;
  }
  if (hasQuery(*this)) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Part::fragment);
  return out;
}

std::string Url::Redacted() const {
  Url masked = *this;
  // The mask goes in before the text is built, so the real password never reaches it. The copy
  // leaves this object unchanged.
  if (hasPassword) masked.password = kPasswordMask;
  // A password written with an unescaped '#', '?' or '/' ends up in the fragment, query or path
  // of what parsed: what looks like one there is masked too.
  return RedactUrlText(masked.String());
}

Expected<Url> ParseUrlReasonOnly(std::string_view text) {
  auto url = parse(text);
  if (!url) return Fail(describe(url.error(), text));
  return std::move(*url);
}

Expected<Url> ParseUrl(std::string_view text) {
  auto url = parse(text);
  if (!url) return Fail("parse " + RedactUrlText(text) + ": " + describe(url.error(), text));
  return std::move(*url);
}

// Whatever the reference has first, of scheme, authority and path, decides how much comes from the
// base. A relative one takes over the base's host with its user name and password; one with its
// own authority takes none of them.
Url ResolveReference(const Url& base, const Url& ref) {
  Url target;
  if (!ref.scheme.empty()) {
    target = ref;
    if (target.opaque.empty()) setResolvedPath(target, removeDotSegments(ref.EscapedPath()));
    return target;
  }
  if (hasAuthority(ref)) {
    target = ref;
    setResolvedPath(target, removeDotSegments(ref.EscapedPath()));
  } else {
    target = base;
    // String and RequestUri prefer `opaque`, so a leftover value would hide the resolved path.
    target.opaque.clear();
    target.fragment.clear();
    // Without a path the base's path stays, and so does its query unless the reference brings one;
    // a bare "?" counts and empties it.
    if (ref.path.empty() && ref.rawPath.empty()) {
      if (hasQuery(ref)) {
        target.rawQuery = ref.rawQuery;
        target.forceQuery = ref.forceQuery;
      }
    } else {
      std::string refPath = ref.EscapedPath();
      // With base path "/a/b", the reference "../c" merges to "/a/../c" and ends as "/c".
      setResolvedPath(target, removeDotSegments(refPath.starts_with('/') ? refPath
                                                                          : mergePaths(base, refPath)));
      // A reference with a path replaces the base's query even when it has none itself.
      target.rawQuery = ref.rawQuery;
      target.forceQuery = ref.forceQuery;
    }
  }
  target.scheme = base.scheme;
  target.fragment = ref.fragment;
  return target;
}

Expected<Url> ResolveLocation(const Url& requestUrl, std::string_view location) {
  // An empty value parses as an empty reference and so resolves to the request URL without its
  // fragment.
  auto ref = parse(location);
  if (!ref) {
    return Fail("failed to parse Location header " + QuoteText(RedactUrlText(location)) + ": " +
                describe(ref.error(), location));
  }
  return ResolveReference(requestUrl, *ref);
}

bool StartsWithSchemeAndAuthority(std::string_view text) {
  size_t sep = text.find("://");
  return sep != std::string_view::npos && isSchemeText(text.substr(0, sep));
}

std::string RedactUrlText(std::string_view text) {
  auto span = passwordSpan(text);
  if (!span) return std::string(text);
  return std::string(text.substr(0, span->first)) + std::string(kPasswordMask) +
         std::string(text.substr(span->second));
}

std::string EscapeComponent(std::string_view text) { return escape(text, Part::component); }

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  // Control bytes come last: the loop above would double the backslashes this step adds.
  return EscapeControlBytes(out) + '"';
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  return Base64Encode(std::string(user) + ":" + std::string(password));
}

}  // namespace support
