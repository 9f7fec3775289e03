#include "grafana/dashboard.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "grafana/dashboard_decoder.h"
#include "support/ascii.h"
#include "support/json_reader.h"

namespace grafana {

namespace {

constexpr size_t kRefusalBodyBytes = 200;
constexpr size_t kImportAnswerBytes = 64 * 1024;
constexpr size_t kSearchAnswerBytes = 64 * 1024 * 1024;
constexpr size_t kTokenFileBytes = 64 * 1024;
// The server's default page size: a first answer this long may have further pages.
constexpr size_t kPageSize = 1000;
constexpr int kMaxPages = 1000;

bool accepted(int status) { return status >= 200 && status <= 299; }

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

// "server answered CODE REASON: BODY", the reason and ": BODY" left out when empty.
std::string answeredText(const support::HttpResponse& response) {
  std::string text = "server answered " + std::to_string(response.status);
  if (std::string reason = oneLine(response.reason); !reason.empty()) text += " " + reason;
  if (std::string excerpt = refusalExcerpt(response.body); !excerpt.empty()) text += ": " + excerpt;
  return text;
}

// The "uid" and "importedUri" strings of an import's answer, as far as it can be read: an
// answer that lacks them, or breaks off, leaves them empty.
void readImportAnswer(std::string_view body, ImportAnswer& answer) {
  support::JsonReader json(body);
  if (!json.BeginObject()) return;
  std::string_view name;
  for (auto more = json.NextMember(name); more && *more; more = json.NextMember(name)) {
    std::string* field = support::EqualFoldAscii(name, "uid")           ? &answer.Uid
                         : support::EqualFoldAscii(name, "importedUri") ? &answer.ImportedUri
                                                                        : nullptr;
    auto kind = json.PeekKind();
    if (!kind) return;
    if (field && *kind == support::JsonKind::String) {
      auto text = json.ReadString();
      if (!text) return;
      *field = *text;
    } else if (!json.Skip()) {
      return;
    }
  }
}

// A hit's identity across search pages: its uid when it has one, else its uri.
std::string identity(const GrafanaDashboard& hit) {
  return hit.Uid.empty() ? "uri:" + hit.Uri : "uid:" + hit.Uid;
}

}  // namespace

std::string GrafanaDashboard::Slug() const {
  constexpr std::string_view prefix = "db/";
  if (Uri.starts_with(prefix)) return Uri.substr(prefix.size());
  return Uri;
}

support::HttpRequest DashboardsClient::newRequest(const char* method, support::Url url) const {
  support::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.bearerToken = token_;
  return request;
}

support::Expected<void> DashboardsClient::LoadToken() {
  token_.clear();
  if (TokenFile.empty()) return {};
  const std::string prefix = "token file " + TokenFile + ": ";
  auto file = support::FileReader::Open(TokenFile);
  if (!file) return support::Fail(prefix + file.error().Message());
  std::string content(kTokenFileBytes + 1, '\0');
  size_t size = 0;
  while (size < content.size()) {
    auto n = file->Read(std::span(content).subspan(size));
    if (!n) return support::Fail(prefix + n.error().Message());
    if (*n == 0) break;
    size += *n;
  }
  if (size > kTokenFileBytes) return support::Fail(prefix + "larger than 64 KiB");
  std::string_view token(content.data(), size);
  constexpr std::string_view blanks = " \t\r\n\f\v";
  token.remove_prefix(std::min(token.size(), token.find_first_not_of(blanks)));
  token.remove_suffix(token.size() - (token.find_last_not_of(blanks) + 1));
  if (token.empty()) return support::Fail(prefix + "empty");
  token_ = token;
  return {};
}

support::Expected<std::vector<GrafanaDashboard>> DashboardsClient::searchPage(const std::string& query) {
  auto url = support::ParseUrl(BaseUrl + "/api/search" + query);
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("GET", std::move(*url));
  request.redirectCodes = {301, 302, 303, 307};
  request.keepBody = kSearchAnswerBytes;
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Get", response.error());
  if (response->bodyTruncated) {
    return support::Fail("Get " + response->url.Redacted() + ": search answer larger than 64 MiB");
  }
  auto hits = DecodeDashboards(std::string_view(response->body));
  if (!hits && !accepted(response->status)) {
    return support::Fail(hits.error().Message() + " (" + answeredText(*response) + ")");
  }
  return hits;
}

support::Expected<std::vector<GrafanaDashboard>> DashboardsClient::Search() {
  auto hits = searchPage("");
  if (!hits || hits->size() < kPageSize) return hits;
  // All pages are read before anything is deleted, since deleting would shift them. A server
  // that ignores the paging parameters answers the first page again.
  std::unordered_set<std::string> seen;
  for (const auto& hit : *hits) seen.insert(identity(hit));
  std::vector<GrafanaDashboard> previous = *hits;
  for (int page = 2; page <= kMaxPages; ++page) {
    auto next = searchPage("?limit=" + std::to_string(kPageSize) + "&page=" + std::to_string(page));
    if (!next) return next;
    if (*next == previous) break;
    for (const auto& hit : *next) {
      if (seen.insert(identity(hit)).second) hits->push_back(hit);
    }
    if (next->size() < kPageSize) break;
    previous = std::move(*next);
  }
  return hits;
}

support::Expected<support::HttpResponse> DashboardsClient::deleteAt(const std::string& path) {
  auto url = support::ParseUrl(BaseUrl + path);
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("DELETE", std::move(*url));
  request.keepBody = kRefusalBodyBytes + 1;  // one more, to see whether the excerpt cuts a character
  auto response = HTTPClient->Do(request);
  if (!response) return support::Fail(response.error().cause);
  return std::move(*response);
}

support::Expected<std::optional<Refusal>> DashboardsClient::Delete(const GrafanaDashboard& hit) {
  auto response = deleteAt("/api/dashboards/db/" + hit.Slug());
  if (!response) return std::unexpected(response.error());
  if (!hit.IsDashboard()) return std::nullopt;
  // Servers since 8.0 have no slug deletes: they answer 404, and the uid names the dashboard.
  if (response->status == 404 && !hit.Uid.empty()) {
    response = deleteAt("/api/dashboards/uid/" + hit.Uid);
    if (!response) return std::unexpected(response.error());
  }
  if (accepted(response->status)) return std::nullopt;
  return Refusal{response->status, answeredText(*response)};
}

support::Expected<ImportAnswer> DashboardsClient::Create(support::Reader& body) {
  auto url = support::ParseUrl(BaseUrl + "/api/dashboards/import");
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("POST", std::move(*url));
  request.headers = {{"Content-Type", "application/json"}};
  request.body = &body;
  request.redirectCodes = {302, 303};
  request.keepBody = kImportAnswerBytes;
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Post", response.error());
  // A refused import is a failure: the server explains why in the body.
  if (!accepted(response->status)) {
    return ImportAnswer{
        Refusal{response->status, "Post " + response->url.Redacted() + ": " + answeredText(*response)}, "", ""};
  }
  ImportAnswer answer;
  readImportAnswer(response->body, answer);
  return answer;
}

}  // namespace grafana
