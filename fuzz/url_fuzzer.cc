// URL parsing, printing, resolution and password masking.
//
// Input: lines; the first is parsed as a base URL, the second as a reference resolved against it,
// and the rest goes inside a password in a URL built around it. Checked: printing a parsed URL
// and parsing the text again gives the same text; a password never shows in Redacted() nor in
// RedactUrlText or parse error messages, reasons included; resolving a reference with a path
// leaves no dot segments; Location errors keep their fixed form; Basic credentials decode back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/url.h"

namespace {

// A password no input is expected to hold; inputs that do are skipped for the masking checks.
constexpr std::string_view kSecret = "Qz7secretPw";
// The two ends of a password around arbitrary text; inputs that hold either are skipped.
constexpr std::string_view kSecretStart = "Qz7";
constexpr std::string_view kSecretEnd = "Pw9";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void checkReprints(const support::Url& url) {
  const std::string text = url.String();
  auto again = support::ParseUrl(text);
  if (!again) std::fprintf(stderr, "printed %s, which fails: %s\n", text.c_str(), again.error().Message().c_str());
  FUZZ_CHECK(again.has_value());
  if (again->String() != text) {
    std::fprintf(stderr, "printed %s, reprinted %s\n", text.c_str(), again->String().c_str());
  }
  FUZZ_CHECK(again->String() == text);
}

void exercise(const support::Url& url) {
  (void)url.Hostname();
  (void)url.Port();
  (void)url.HostForHeader();
  const std::string requestUri = url.RequestUri();
  FUZZ_CHECK(!requestUri.empty());
  checkReprints(url);
}

void checkMasked(const support::Url& url) {
  support::Url withSecret = url;
  withSecret.hasUser = true;
  withSecret.hasPassword = true;
  withSecret.password = std::string(kSecret);
  withSecret.opaque.clear();
  const std::string redacted = withSecret.Redacted();
  if (contains(redacted, kSecret)) std::fprintf(stderr, "redacted: %s\n", redacted.c_str());
  FUZZ_CHECK(!contains(redacted, kSecret));
  const std::string text = withSecret.String();
  const std::string maskedText = support::RedactUrlText(text);
  if (contains(maskedText, kSecret)) std::fprintf(stderr, "text: %s\nmasked: %s\n", text.c_str(), maskedText.c_str());
  FUZZ_CHECK(!contains(maskedText, kSecret));
}

bool hasDotSegment(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

void checkResolution(const support::Url& base, const support::Url& ref, std::string_view refText) {
  const support::Url target = support::ResolveReference(base, ref);
  exercise(target);
  const bool refHasPath = !ref.path.empty() || !ref.rawPath.empty();
  if (ref.opaque.empty() && (refHasPath || !ref.scheme.empty() || !ref.host.empty() || ref.hasUser)) {
    if (hasDotSegment(target.EscapedPath())) {
      std::fprintf(stderr, "resolved to %s\n", target.String().c_str());
    }
    FUZZ_CHECK(!hasDotSegment(target.EscapedPath()));
  }
  auto located = support::ResolveLocation(base, refText);
  FUZZ_CHECK(located.has_value());
  FUZZ_CHECK(*located == target);
}

void checkBasicCredentials(std::string_view user, std::string_view password) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string encoded = support::BasicCredentials(user, password);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  for (char c : encoded) {
    if (c == '=') break;
    const size_t value = kAlphabet.find(c);
    FUZZ_CHECK(value != std::string_view::npos);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  FUZZ_CHECK(decoded == std::string(user) + ":" + std::string(password));
}

void checkQuoted(std::string_view text) {
  const std::string quoted = support::QuoteText(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (char c : quoted) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

// A URL whose password is arbitrary text between two secret parts, so that it may hold '#', '?',
// '/', '%' or '@' where the parser splits: whether or not it parses, no message or printed form
// may show either part.
void checkSecretNeverShown(std::string_view middle, unsigned choice) {
  static constexpr std::string_view kPrefixes[] = {"http://", "https://", "HTTP://", "a+b-c.d://", "//"};
  const std::string text = std::string(kPrefixes[choice % 5]) + "user:" + std::string(kSecretStart) +
                           std::string(middle) + std::string(kSecretEnd) + "@host/p";
  auto shows = [](std::string_view message) {
    if (contains(message, kSecretStart) || contains(message, kSecretEnd)) {
      std::fprintf(stderr, "shown: %.*s\n", static_cast<int>(message.size()), message.data());
      return true;
    }
    return false;
  };
  auto url = support::ParseUrl(text);
  FUZZ_CHECK(!shows(url ? url->Redacted() : url.error().Message()));
  auto reasonOnly = support::ParseUrlReasonOnly(text);
  if (!reasonOnly) FUZZ_CHECK(!shows(reasonOnly.error().Message()));
  FUZZ_CHECK(!shows(support::RedactUrlText(text)));
  const support::Url base;
  auto located = support::ResolveLocation(base, text);
  if (located) {
    FUZZ_CHECK(!shows(located->Redacted()));
  } else {
    FUZZ_CHECK(located.error().Message().starts_with("failed to parse Location header \""));
    FUZZ_CHECK(!shows(located.error().Message()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [baseText, afterBase] = fuzz::SplitOnce(input, '\n');
  const auto [refText, rest] = fuzz::SplitOnce(afterBase, '\n');
  const bool holdsSecret = contains(input, kSecret);
  const bool holdsSecretPart = contains(input, kSecretStart) || contains(input, kSecretEnd);

  checkQuoted(baseText);
  checkBasicCredentials(baseText, refText);
  if (!holdsSecretPart) checkSecretNeverShown(rest, size == 0 ? 0 : data[size - 1]);

  auto base = support::ParseUrl(baseText);
  if (!base) {
    FUZZ_CHECK(base.error().Message().starts_with("parse "));
    auto reasonOnly = support::ParseUrlReasonOnly(baseText);
    FUZZ_CHECK(!reasonOnly.has_value());
    return 0;
  }
  exercise(*base);
  if (!holdsSecret) checkMasked(*base);

  auto ref = support::ParseUrl(refText);
  if (ref) checkResolution(*base, *ref, refText);
  return 0;
}
