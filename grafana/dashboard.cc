#include "grafana/dashboard.h"

#include <cstdint>

#include "grafana/dashboard_decoder.h"

namespace grafana {

namespace {

constexpr size_t kRefusalBodyBytes = 200;

std::unexpected<support::Error> failure(const char* method, const support::HttpFailure& f) {
  return support::Fail(std::string(method) + " " + f.url + ": " + f.cause);
}

// Server text kept on one log line: control bytes become blanks, so that an answer cannot break
// the line or forge another.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Up to kRefusalBodyBytes of a refusal's body on one line, no UTF-8 character cut in half.
std::string refusalExcerpt(std::string_view body) {
  if (body.size() > kRefusalBodyBytes) {
    size_t cut = kRefusalBodyBytes;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
    body = body.substr(0, cut);
  }
  return oneLine(body);
}

}  // namespace

std::string GrafanaDashboard::Slug() const {
  constexpr std::string_view prefix = "db/";
  if (Uri.starts_with(prefix)) return Uri.substr(prefix.size());
  return Uri;
}

support::Expected<std::vector<GrafanaDashboard>> DashboardsClient::Search() {
  auto url = support::ParseUrl(BaseUrl + "/api/search");
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.redirectCodes = {301, 302, 303, 307};
  request.keepBody = SIZE_MAX;
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Get", response.error());
  return DecodeDashboards(std::string_view(response->body));
}

support::Expected<void> DashboardsClient::LoadToken() { return {}; }

support::Expected<std::optional<Refusal>> DashboardsClient::Delete(const GrafanaDashboard& hit) {
  auto url = support::ParseUrl(BaseUrl + "/api/dashboards/db/" + hit.Slug());
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request;
  request.method = "DELETE";
  request.url = std::move(*url);
  auto response = HTTPClient->Do(request);
  if (!response) return support::Fail(response.error().cause);
  return std::nullopt;
}

support::Expected<ImportAnswer> DashboardsClient::Create(support::Reader& body) {
  auto url = support::ParseUrl(BaseUrl + "/api/dashboards/import");
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = &body;
  request.redirectCodes = {302, 303};
  request.keepBody = kRefusalBodyBytes + 1;  // one more, to see whether the excerpt cuts a character
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Post", response.error());
  // A refused import is a failure: the server explains why in the body.
  if (response->status < 200 || response->status > 299) {
    std::string text = "Post " + response->url.Redacted() + ": server answered " +
                       std::to_string(response->status);
    if (std::string reason = oneLine(response->reason); !reason.empty()) text += " " + reason;
    std::string excerpt = refusalExcerpt(response->body);
    if (!excerpt.empty()) text += ": " + excerpt;
    return ImportAnswer{Refusal{response->status, std::move(text)}, "", ""};
  }
  return ImportAnswer{};
}

}  // namespace grafana
