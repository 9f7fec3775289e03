/*
 * Turns dashboard, folder and datasource operations into HTTP requests to one server and sorts the
 * answers into results, refusals and errors. Requests are formed by newRequest, which adds the
 * token LoadToken stored, so LoadToken has to run before the requests that need it. Reads pass
 * through getRequest and gotten, either in one go or split between ReadAhead and GetDashboard,
 * which share the map of started reads. Writes ask mayWrite after the request is formed and right
 * before it is sent. Where a method can give a refusal, it carries the status and a one-line text
 * of the answer.
 */
#include "grafana/dashboard.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <unordered_set>

#include "grafana/dashboard_decoder.h"
#include "support/json_binder.h"
#include "support/token_file.h"
#include "support/url.h"

namespace grafana {

namespace {

// Also sets how much of a delete's answer is kept, so the two limits move together.
constexpr size_t kRefusalBodyBytes = 200;
constexpr size_t kImportAnswerBytes = 64 * 1024;
// The error texts passed to get and gotten spell this size out as "64 MiB", so they have to change
// with it; the same goes for the 8 MiB below.
constexpr size_t kSearchAnswerBytes = 64 * 1024 * 1024;
constexpr size_t kListAnswerBytes = 8 * 1024 * 1024;
// As much as a dashboard file may hold: what the server holds came from one.
constexpr size_t kDashboardAnswerBytes = 64 * 1024 * 1024;
// The server's default page size: a first answer this long may have further pages.
constexpr size_t kPageSize = 1000;
// Ends both paging loops even if a server keeps sending full pages that differ from one another.
constexpr int kMaxPages = 1000;

bool accepted(int status) { return status >= 200 && status <= 299; }

// For a request that got no answer: there is no status to show, only the URL and the cause.
std::unexpected<support::Error> failure(const char* method, const support::HttpFailure& f) {
  return support::Fail(std::string(method) + " " + f.url + ": " + f.cause);
}

// Server text kept on one log line: control bytes become blanks, so that an answer cannot break
// the line or forge another.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, count as below
    // 0x20 and be blanked, which would ruin UTF-8 text. "a\r\nb\n" becomes "a  b", its last blank
    // trimmed below.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Up to kRefusalBodyBytes of a refusal's body on one line, no UTF-8 character cut in half.
std::string refusalExcerpt(std::string_view body) {
  if (body.size() > kRefusalBodyBytes) {
    size_t cut = kRefusalBodyBytes;
    // Steps back while the first byte left out is a continuation byte, at most three times since a
    // UTF-8 character has at most four bytes. With a three-byte character at 199 to 201, body[200]
    // is a continuation byte and body[199] is not, so 199 bytes are kept. Reading body[cut] is in
    // range because the body is longer than the cut.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
    body = body.substr(0, cut);
  }
  return oneLine(body);
}

// "CODE REASON", the reason left out when empty.
std::string statusText(const support::HttpResponse& response) {
  std::string text = std::to_string(response.status);
  // Cleaned before the test, so a reason made only of blanks and control bytes counts as empty.
  if (std::string reason = oneLine(response.reason); !reason.empty()) text += " " + reason;
  return text;
}

// "server answered CODE REASON: BODY", the reason and ": BODY" left out when empty; `middle`
// stands after the reason.
std::string answeredText(const support::HttpResponse& response, std::string_view middle = "") {
  // With status 200, reason "OK", middle " without the dashboard" and an empty body this gives
  // "server answered 200 OK without the dashboard". The middle brings its own leading blank.
  std::string text = "server answered " + statusText(response);
  text += middle;
  if (std::string excerpt = refusalExcerpt(response.body); !excerpt.empty()) text += ": " + excerpt;
  return text;
}

// A non-2xx answer: "METHOD URL: server answered CODE REASON: BODY".
Refusal refused(const char* method, const support::HttpResponse& response) {
  // The URL is the answer's own, which after a followed redirect differs from the one asked for.
  return {response.status, std::string(method) + " " + response.url.Redacted() + ": " + answeredText(response)};
}

// A 2xx answer whose body does not give what was asked for: "METHOD URL: server answered CODE
// REASON without WHAT: BODY".
Refusal unusable(const char* method, const support::HttpResponse& response, std::string_view what) {
  return {response.status, std::string(method) + " " + response.url.Redacted() + ": " +
                               answeredText(response, " without " + std::string(what))};
}

// A hit's identity across search pages: its uid when it has one, else its uri.
std::string identity(const GrafanaDashboard& hit) {
  // The prefixes keep a uid and a uri of the same text apart: "uid:abc" is not "uri:abc".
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
  // Compared as a string_view, since comparing two char pointers would compare addresses. Anything
  // but a GET counts as a write here, so a new reading method other than GET would get the write
  // bound too.
  if (std::string_view(method) != "GET") request.timeout = Options.writeTimeout;
  if (!Options.orgId.empty()) request.headers.push_back({"X-Grafana-Org-Id", Options.orgId});
  return request;
}

support::Expected<void> DashboardsClient::mayWrite() const {
  // Calling an empty std::function throws, so the unset case is answered first.
  if (!Options.mayWrite) return {};
  return Options.mayWrite();
}

support::Expected<support::HttpRequest> DashboardsClient::getRequest(const std::string& path, size_t keepBody) const {
  auto url = support::ParseUrl(BaseUrl + path);
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("GET", std::move(*url));
  // Reads may follow more redirects than an import does, since repeating a GET changes nothing on
  // the server.
  request.redirectCodes = {301, 302, 303, 307};
  request.keepBody = keepBody;
  return request;
}

// Uses no client state, so it serves an answer from Do and one from Wait alike.
support::Expected<support::HttpResponse> DashboardsClient::gotten(
    std::expected<support::HttpResponse, support::HttpFailure> response, std::string_view tooLarge) {
  if (!response) return failure("Get", response.error());
  // Checked before any status or decoding, so a cut body is never parsed, and an oversized refusal
  // is an error as well.
  if (response->bodyTruncated) return support::Fail("Get " + response->url.Redacted() + ": " + std::string(tooLarge));
  return std::move(*response);
}

support::Expected<support::HttpResponse> DashboardsClient::get(const std::string& path, size_t keepBody,
                                                              std::string_view tooLarge) {
  auto request = getRequest(path, keepBody);
  if (!request) return std::unexpected(request.error());
  return gotten(HTTPClient->Do(*request), tooLarge);
}

support::Expected<void> DashboardsClient::LoadToken() {
  // Cleared first, so that a failed read, or no token file, does not leave the previous run's
  // token in use.
  token_.clear();
  if (Options.tokenFile.empty()) return {};
  auto token = support::ReadTokenFile(Options.tokenFile);
  if (!token) return std::unexpected(token.error());
  token_ = std::move(*token);
  return {};
}

support::Expected<std::vector<GrafanaDashboard>> DashboardsClient::searchPage(const std::string& query) {
  auto response = get("/api/search" + query, kSearchAnswerBytes, "search answer larger than 64 MiB");
  if (!response) return std::unexpected(response.error());
  auto hits = DecodeDashboards(std::string_view(response->body));
  // The status matters only once decoding has failed: a non-2xx answer then adds its status and
  // body to the decoder's message, while a 2xx one gives the decoder's message alone.
  if (!hits && !accepted(response->status)) {
    return support::Fail(hits.error().Message() + " (" + answeredText(*response) + ")");
  }
  return hits;
}

support::Expected<std::vector<GrafanaDashboard>> DashboardsClient::Search() {
  auto hits = searchPage("");
  // The first request names no limit, so an answer below the default page size is taken as the
  // whole list and costs a single request.
  if (!hits || hits->size() < kPageSize) return hits;
  // All pages are read before anything is deleted, since deleting would shift them. A server
  // that ignores the paging parameters answers the first page again.
  std::unordered_set<std::string> seen;
  for (const auto& hit : *hits) seen.insert(identity(hit));
  // A copy, because hits grows in the loop while the comparison needs the last page just as it was
  // answered.
  std::vector<GrafanaDashboard> previous = *hits;
  for (int page = 2; page <= kMaxPages; ++page) {
    auto next = searchPage("?limit=" + std::to_string(kPageSize) + "&page=" + std::to_string(page));
    // A failed page fails the whole search; the hits gathered so far are not passed off as the
    // full list.
    if (!next) return next;
    if (*next == previous) break;
    for (const auto& hit : *next) {
      // Pages can overlap when the list changes between requests. If 1000 hits are followed by a
      // page of 300 of which 2 were seen, 298 are added, giving 1298, and the short page ends the
      // loop.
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
  // Asked here rather than in Delete, so that each of its two possible requests gets its own
  // permission.
  if (auto may = mayWrite(); !may) return std::unexpected(may.error());
  auto response = HTTPClient->Do(request);
  // The bare cause, without method or URL, unlike the errors of the reads and of create.
  if (!response) return support::Fail(response.error().cause);
  return std::move(*response);
}

support::Expected<std::optional<Refusal>> DashboardsClient::Delete(const GrafanaDashboard& hit) {
  auto response = deleteAt("/api/dashboards/db/" + hit.Slug());
  if (!response) return std::unexpected(response.error());
  // For a hit that is no dashboard any status will do once an answer came; only a request that
  // could not be made or answered is an error.
  if (!hit.IsDashboard()) return std::nullopt;
  // Servers since 8.0 have no slug deletes: they answer 404, and the uid names the dashboard.
  if (response->status == 404 && !hit.Uid.empty()) {
    // Replaces the first answer, so the result speaks of the uid delete alone: 404 and then 200 is
    // a success, 404 and then 403 is a refusal with 403. Without a uid the first 404 stands.
    response = deleteAt("/api/dashboards/uid/" + hit.Uid);
    if (!response) return std::unexpected(response.error());
  }
  if (accepted(response->status)) return std::nullopt;
  return Refusal{response->status, answeredText(*response)};
}

// The shared end of both Create overloads, which differ only in how they attach the body.
support::Expected<ImportAnswer> DashboardsClient::create(support::HttpRequest request) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.redirectCodes = {302, 303};
  request.keepBody = kImportAnswerBytes;
  if (auto may = mayWrite(); !may) return std::unexpected(may.error());
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Post", response.error());
  // A refused import is a failure: the server explains why in the body.
  if (!accepted(response->status)) return ImportAnswer{refused("Post", *response), "", ""};
  // A followed redirect ends in a GET, which imports nothing (a sign-in page, say).
  if (response->url != request.url) {
    return ImportAnswer{Refusal{response->status, "Post " + request.url.Redacted() + ": redirected to " +
                                                      response->url.Redacted() + " (answered " +
                                                      statusText(*response) + "): nothing was imported"},
                        "", ""};
  }
  ImportAnswer answer = ReadImportAnswer(response->body);
  // Either name is enough; only an answer with neither is turned into a refusal.
  if (answer.Uid.empty() && answer.ImportedUri.empty()) {
    return ImportAnswer{unusable("Post", *response, "naming the dashboard"), "", ""};
  }
  return answer;
}

support::Expected<ImportAnswer> DashboardsClient::Create(support::Reader& body) {
  auto url = support::ParseUrl(BaseUrl + "/api/dashboards/import");
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("POST", std::move(*url));
  // The request holds a pointer to the caller's reader. That is sound because create gets the
  // answer before it returns, so the reader need only live through this call.
  request.body = &body;
  return create(std::move(request));
}

support::Expected<ImportAnswer> DashboardsClient::Create(std::string_view body) {
  auto url = support::ParseUrl(BaseUrl + "/api/dashboards/import");
  if (!url) return std::unexpected(url.error());
  support::HttpRequest request = newRequest("POST", std::move(*url));
  request.bodyBytes = body;
  return create(std::move(request));
}

support::Expected<DatasourceList> DashboardsClient::Datasources() {
  auto response = get("/api/datasources", kListAnswerBytes, "datasource list larger than 8 MiB");
  if (!response) return std::unexpected(response.error());
  // An answer that came but is of no use is a refusal inside a successful result; the error path
  // above is for reads that gave no complete answer.
  if (!accepted(response->status)) return DatasourceList{refused("Get", *response), {}};
  auto datasources = DecodeDatasources(response->body);
  if (!datasources) return DatasourceList{unusable("Get", *response, "a list of datasources"), {}};
  return DatasourceList{std::nullopt, std::move(*datasources)};
}

// Shared by the direct read and the one sent ahead, so both fail with the same text.
constexpr char kDashboardTooLarge[] = "dashboard answer larger than 64 MiB";

support::Expected<StoredDashboard> DashboardsClient::GetDashboard(const std::string& uid) {
  if (auto ahead = readsAhead_.find(uid); ahead != readsAhead_.end()) {
    // Copied out because erasing the entry invalidates the iterator. The entry goes before the
    // wait, so an answer is taken once: a second call for the same uid sends a new GET, and
    // DropReadsAhead no longer cancels this id.
    const support::HttpClient::Id id = ahead->second;
    readsAhead_.erase(ahead);
    return storedDashboard(gotten(HTTPClient->Wait(id), kDashboardTooLarge));
  }
  // Escaped as in ReadAhead, so that both ways ask for the same path.
  return storedDashboard(get("/api/dashboards/uid/" + support::EscapeComponent(uid), kDashboardAnswerBytes,
                             kDashboardTooLarge));
}

void DashboardsClient::ReadAhead(const std::string& uid) {
  // A second call keeps the first read. Without this check another request would be started,
  // emplace would leave the map as it was, and the new id would be lost with no way to take or
  // cancel it.
  if (readsAhead_.contains(uid)) return;
  auto request = getRequest("/api/dashboards/uid/" + support::EscapeComponent(uid), kDashboardAnswerBytes);
  // A read that cannot even be formed is formed again, and fails, when it is asked for.
  if (!request) return;
  readsAhead_.emplace(uid, HTTPClient->Start(*request));
}

void DashboardsClient::DropReadAhead(const std::string& uid) {
  if (auto ahead = readsAhead_.find(uid); ahead != readsAhead_.end()) {
    HTTPClient->Cancel(ahead->second);
    readsAhead_.erase(ahead);
  }
}

void DashboardsClient::DropReadsAhead() {
  // Cancels by id, so other users of the shared HTTP client keep their requests. The destructor
  // calls this while HTTPClient still exists, as members are destroyed after its body.
  for (const auto& [uid, id] : readsAhead_) HTTPClient->Cancel(id);
  readsAhead_.clear();
}

support::Expected<StoredDashboard> DashboardsClient::storedDashboard(support::Expected<support::HttpResponse> response) {
  if (!response) return std::unexpected(response.error());
  if (!accepted(response->status)) return StoredDashboard{refused("Get", *response)};
  std::optional<DashboardAnswer> read = ReadDashboardAnswer(response->body);
  if (!read) return StoredDashboard{unusable("Get", *response, "the dashboard")};
  // The model is kept as an offset and a size rather than a view, since moving a string may move
  // its bytes; Model() forms the view when asked.
  return StoredDashboard{std::nullopt, std::move(response->body), read->modelBegin, read->modelSize,
                         std::move(read->folderUid)};
}

support::Expected<std::optional<DashboardGroup>> DashboardsClient::Group() {
  auto response = get(std::string(kDashboardGroupPath), kListAnswerBytes, "group answer larger than 8 MiB");
  if (!response) return std::unexpected(response.error());
  // Has to stand before the check below, which would turn these two statuses into errors.
  if (response->status == 403 || response->status == 404) return std::nullopt;
  if (!accepted(response->status)) return support::Fail(refused("Get", *response).Message);
  auto group = DecodeDashboardGroup(response->body);
  if (!group) return std::nullopt;
  return std::optional(std::move(*group));
}

support::Expected<std::string> DashboardsClient::ClientNamespace() {
  auto response = get("/api/frontend/settings", kListAnswerBytes, "settings answer larger than 8 MiB");
  if (!response) return std::unexpected(response.error());
  if (!accepted(response->status)) return support::Fail(refused("Get", *response).Message);
  std::string ns;
  const support::JsonField fields[] = {{"namespace", &ns}};
  support::JsonBinder binder(response->body);
  // Gives a fresh empty string rather than ns, so whatever the binder stored before it failed is
  // dropped.
  if (!binder.Object(fields, "settings")) return std::string();
  return ns;
}

support::Expected<ListAnswer> DashboardsClient::ListDashboards(const ListQuery& query) {
  std::string path = std::string(kDashboardGroupPath) + std::string(kStoredVersion) + "/namespaces/" +
                     support::EscapeComponent(query.ns) + "/dashboards?limit=" + std::to_string(query.limit);
  // Escaped because a "&" or "=" in the token would otherwise be read as part of the query's own
  // syntax.
  if (!query.continueToken.empty()) path += "&continue=" + support::EscapeComponent(query.continueToken);
  // Takes the two halves of get separately, because the Accept header has to be added between
  // them.
  auto request = getRequest(path, kSearchAnswerBytes);
  if (!request) return std::unexpected(request.error());
  request->headers.push_back({"Accept", query.metadataOnly ? std::string(kMetadataOnlyAccept) : "application/json"});
  auto response = gotten(HTTPClient->Do(*request), "list page larger than 64 MiB");
  if (!response) return std::unexpected(response.error());
  if (!accepted(response->status)) return ListAnswer{refused("Get", *response), {}};
  auto page = DecodeDashboardPage(response->body);
  // An unreadable page is an error here, not a refusal as in Datasources.
  if (!page) return support::Fail("Get " + response->url.Redacted() + ": " + page.error().Message());
  return ListAnswer{std::nullopt, std::move(*page)};
}

support::Expected<Folder> DashboardsClient::folderLevel(const std::string& title, const std::vector<Folder>& parents) {
  // Stays empty at the top level, where the query and the body leave parentUid out altogether.
  const std::string parentUid = parents.empty() ? "" : parents.back().Uid;
  const std::string below = parents.empty() ? "" : "&parentUid=" + support::EscapeComponent(parentUid);
  auto newerServer = [](const std::string& why) {
    return support::Fail("nested folders need a newer server (" + why + ")");
  };
  std::vector<Folder> previous;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto response = get("/api/folders?limit=" + std::to_string(kPageSize) + "&page=" + std::to_string(page) + below,
                        kListAnswerBytes, "folder list larger than 8 MiB");
    if (!response) return std::unexpected(response.error());
    if (!accepted(response->status)) return support::Fail(answeredText(*response));
    auto folders = DecodeFolders(response->body);
    if (!folders) return support::Fail(answeredText(*response, " without a list of folders"));
    // A server without nested folders ignores parentUid: it lists the top level again.
    for (const Folder& folder : *folders) {
      // Looking for "B" in "A", a server that ignores parentUid lists "A" itself again, which
      // gives it away. The whole page is checked before titles are compared; otherwise a top-level
      // "B" on it could be taken for the one inside "A". Empty uids are skipped, as they identify
      // nothing.
      for (const Folder& parent : parents) {
        if (!folder.Uid.empty() && folder.Uid == parent.Uid) {
          return newerServer("the folders listed in " + support::QuoteText(parents.back().Title) + " include " +
                             support::QuoteText(parent.Title));
        }
      }
    }
    for (const Folder& folder : *folders) {
      if (folder.Title != title) continue;
      // A missing parentUid is let through, since a server may not report it; one that names
      // another folder is proof that the listing was not limited to this parent.
      if (!folder.ParentUid.empty() && folder.ParentUid != parentUid) {
        return newerServer("folder " + support::QuoteText(title) + " is listed in parentUid " +
                           support::QuoteText(folder.ParentUid));
      }
      return folder;
    }
    // A server that ignores the paging parameters answers the same page again.
    if (folders->size() < kPageSize || *folders == previous) break;
    previous = std::move(*folders);
  }

  // Reached only when no page read held the title, so the folder is now made.
  auto url = support::ParseUrl(BaseUrl + "/api/folders");
  if (!url) return std::unexpected(url.error());
  std::string body = "{\"title\":" + support::JsonQuote(title);
  // For title B under a parent with uid a1 the body is {"title":"B","parentUid":"a1"}; at the top
  // it is {"title":"B"}.
  if (!parents.empty()) body += ",\"parentUid\":" + support::JsonQuote(parentUid);
  body += "}";
  support::HttpRequest request = newRequest("POST", std::move(*url));
  request.headers.push_back({"Content-Type", "application/json"});
  request.bodyBytes = body;
  request.keepBody = kImportAnswerBytes;
  // Asked after the look-up, whose many pages may take long enough for an earlier permission to
  // lapse.
  if (auto may = mayWrite(); !may) return std::unexpected(may.error());
  auto response = HTTPClient->Do(request);
  if (!response) return failure("Post", response.error());
  if (!accepted(response->status)) return support::Fail(answeredText(*response));
  Folder created = ReadFolder(response->body);
  if (created.Uid.empty()) return support::Fail(answeredText(*response, " without naming the folder"));
  // Stricter than the look-up: an empty parentUid fails too, because a server that drops the field
  // would have made the folder at the top.
  if (!parents.empty() && created.ParentUid != parentUid) {
    return newerServer("folder " + support::QuoteText(title) + " was made outside " +
                       support::QuoteText(parents.back().Title));
  }
  return created;
}

support::Expected<Folder> DashboardsClient::FindOrCreateFolder(const std::vector<std::string>& titles) {
  std::string path;
  // The joined path serves the error texts only; the look-up goes by the separate titles, so a "/"
  // within a title does not split it.
  for (size_t i = 0; i < titles.size(); ++i) path += (i == 0 ? "" : "/") + titles[i];
  const std::string prefix = "folder " + support::QuoteText(path) + ": ";
  // All titles are checked before the first request, so an empty one further down does not leave
  // the levels above it newly created.
  if (std::ranges::any_of(titles, [](const std::string& title) { return title.empty(); })) {
    return support::Fail(prefix + "a title is empty");
  }
  // Outermost first. Each step gets all the levels found so far: the last is the parent, and the
  // whole list serves to spot a server that ignores nesting.
  std::vector<Folder> levels;
  for (const std::string& title : titles) {
    auto folder = folderLevel(title, levels);
    if (!folder) return support::Fail(prefix + folder.error().Message());
    levels.push_back(std::move(*folder));
  }
  // No titles means no requests were sent; back() on an empty vector would be undefined.
  if (levels.empty()) return Folder{};
  return levels.back();
}

}  // namespace grafana
