// What the server holds, read through the real client: reads by uid sent ahead, and the list
// API's pages, against a stand-in that answers as servers of 12.x do. The updater runs over it,
// so that the order of a run, its requests and its verdicts are what a user sees.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "grafana/dashboard_list.h"
#include "grafana/grafana.h"
#include "testlib/fake_http_server.h"
#include "testlib/log_capture.h"
#include "testlib/temp_dir.h"
#include "updater/updater.h"

namespace grafana {
namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::RecordedRequest;
using testlib::Reply;

// A dashboard as the server holds it: the model less "id", "uid" and "version" (as the list
// gives it), its version and folder.
struct Held {
  std::string spec;
  // Given as metadata.generation by the list and as "version" by the classic read, so both ways
  // name the same state.
  int64_t generation = 1;
  // Empty for no folder: the list then leaves the annotation out, and the classic read gives an
  // empty string.
  std::string folderUid;
  bool converted = false;  // stored at another version than v0alpha1
};

// A status other than 200 has the reason "Refused", which the expected log line "server answered
// 500 Refused" depends on.
Reply json(int status, std::string body) {
  Reply reply = Reply::Status(status, status == 200 ? "OK" : "Refused");
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

// The stand-in: dashboards by uid, the classic routes and (with `listApi`) the list API.
class Stand {
 public:
  // The handler reads the fields below from inside the server, so `server` is declared last: the
  // other fields are built before it and destroyed after it.
  explicit Stand(bool listApi) : listApi(listApi), server(options()) {}

  bool listApi;
  // Used both in the settings answer and in the list path. A list request for another namespace
  // falls through to the 403.
  std::string ns = "default";
  size_t pageItems = 2;              // the most items a page holds: pages end short, with a token
  // Read by the handler without a lock, so the tests change it before a run or between two runs,
  // not during one. The map's order by uid also fixes the order of the list's pages.
  std::map<std::string, Held> held;  // by uid
  std::function<std::optional<Reply>(const RecordedRequest&)> fault;  // answers first when it gives one
  // Keeps each read by uid open for a while, so that reads sent together overlap and can be
  // counted.
  std::chrono::milliseconds readDelay{0};
  // Reads by uid in progress now; `mostReading` keeps the highest value this has reached.
  std::atomic<int> reading{0};
  std::atomic<int> mostReading{0};
  FakeHttpServer server;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& request : server.Requests()) out.push_back(request.requestLine);
    return out;
  }
  // Counts over all runs so far. A prefix ending in a space matches one exact path: "GET
  // /apis/dashboard.grafana.app/ " counts the group request and not the list requests below it.
  size_t count(std::string_view prefix) const {
    auto all = lines();
    return static_cast<size_t>(std::ranges::count_if(all, [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  testlib::FakeHttpServerOptions options() {
    testlib::FakeHttpServerOptions o;
    o.handler = [this](const RecordedRequest& request) { return answer(request); };
    return o;
  }

  // The classic model: the list's spec with the members the classic read adds back.
  static std::string classic(const std::string& uid, const Held& h) {
    // ordered_json keeps the members in the order of `spec`; plain json would sort them, and a
    // stored model in another order than the file's would no longer arrive that way.
    nlohmann::ordered_json model = nlohmann::ordered_json::parse(h.spec);
    // No file has an "id", nor the "version" below, so a model can count as unchanged only if the
    // comparison leaves these out.
    model["id"] = 7;
    model["uid"] = uid;
    model["version"] = h.generation;
    return model.dump();
  }

  // One entry of a list page. With `metadataOnly` both spec and status are absent, so the client
  // cannot tell from such an entry that the dashboard was converted.
  std::string item(const std::string& uid, const Held& h, bool metadataOnly) const {
    nlohmann::json meta = {{"name", uid}, {"generation", h.generation}, {"namespace", ns}};
    if (!h.folderUid.empty()) meta["annotations"] = {{"grafana.app/folder", h.folderUid}};
    std::string text = R"({"kind":"Dashboard","metadata":)" + meta.dump();
    if (!metadataOnly) {
      // A converted entry shows a migrated body that matches no test file. A client comparing it
      // would import needlessly; the status is what tells it to read the dashboard by uid instead.
      text += R"(,"spec":)" + (h.converted ? std::string(R"({"title":"migrated","schemaVersion":41})") : h.spec);
      if (h.converted) text += R"(,"status":{"conversion":{"failed":false,"storedVersion":"v2beta1"}})";
    }
    return text + "}";
  }

  Reply answer(const RecordedRequest& request) {
    if (fault) {
      if (auto reply = fault(request)) return *reply;
    }
    // Takes what lies between the first and the last space: "GET /api/search HTTP/1.1" has them at
    // 3 and 15, which gives the 11 characters of "/api/search".
    const std::string target = request.requestLine.substr(request.requestLine.find(' ') + 1,
                                                          request.requestLine.rfind(' ') - request.requestLine.find(' ') - 1);
    const std::string path = target.substr(0, target.find('?'));
    if (request.requestLine.starts_with("POST /api/dashboards/import")) {
      auto body = nlohmann::json::parse(request.body);
      const std::string uid = body["dashboard"]["uid"];
      // The import is acknowledged but `held` stays as it was. A test that needs the imported
      // state in a later run has to store it itself.
      return json(200, nlohmann::json{{"uid", uid}, {"importedUri", "db/" + uid}}.dump());
    }
    // The search finds nothing, whatever `held` contains.
    if (path == "/api/search") return json(200, "[]");
    if (path.starts_with("/api/dashboards/uid/")) {
      const int now = ++reading;
      // Raises the high mark without a lock. A failed exchange reloads `most`, so the loop ends
      // once the mark is at least `now`: if readers 2 and 3 race and 3 is stored first, 2 sees 3
      // and stops.
      for (int most = mostReading; now > most && !mostReading.compare_exchange_weak(most, now);) {
      }
      std::this_thread::sleep_for(readDelay);
      --reading;
      // "/api/dashboards/uid/" is 20 characters long, so the rest is the uid.
      auto it = held.find(path.substr(20));
      if (it == held.end()) return json(404, R"({"message":"Dashboard not found"})");
      return json(200, R"({"dashboard":)" + classic(it->first, it->second) + R"(,"meta":{"folderUid":")" +
                           it->second.folderUid + R"(","version":)" + std::to_string(it->second.generation) + "}}");
    }
    // Without the list API, the group, settings and list routes below all answer 404. The classic
    // routes above work either way.
    if (!listApi) return json(404, R"({"message":"Not found"})");
    if (path == kDashboardGroupPath) {
      // The preferred version is v1beta1, yet the list is served under v0alpha1 alone, so a client
      // that simply followed the preference would get the 403 below.
      return json(200, R"({"kind":"APIGroup","versions":[{"version":"v0alpha1"},{"version":"v1beta1"}],)"
                       R"("preferredVersion":{"version":"v1beta1"}})");
    }
    if (path == "/api/frontend/settings") return json(200, R"({"namespace":")" + ns + R"("})");
    if (path != "/apis/dashboard.grafana.app/v0alpha1/namespaces/" + ns + "/dashboards") {
      return json(403, R"({"kind":"Status","code":403})");
    }
    // The token is "+/=" and the offset: it must come back escaped.
    size_t start = 0;
    // "&continue=" is 10 characters and the escaped "+/=" is 9, so "&continue=%2B%2F%3D2" gives
    // start 2. The token is read to the end of the target, so it has to be the last parameter. One
    // sent back unescaped gets a 400.
    if (size_t at = target.find("&continue="); at != std::string::npos) {
      const std::string token = target.substr(at + 10);
      if (!token.starts_with("%2B%2F%3D")) return json(400, R"({"message":"continue key is not valid"})");
      start = std::stoul(token.substr(9));
    }
    // The Accept header alone chooses between full entries and metadata; path and query are the
    // same for both.
    const bool metadataOnly = request.Header("Accept").find("as=PartialObjectMetadataList") != std::string::npos;
    std::string items;
    size_t index = 0;
    size_t end = start;
    for (const auto& [uid, h] : held) {
      // Skips entries before the offset and, once the page is full, those after it. With 8 held
      // and 2 to a page, start 2 takes the entries at 2 and 3 and leaves `end` at 4.
      if (index++ < start || end - start == pageItems) continue;
      items += (items.empty() ? "" : ",") + item(uid, h, metadataOnly);
      ++end;
    }
    // An empty token marks the last page. When `end` equals the number held there is none, so 8
    // entries make four pages and not a fifth, empty one.
    std::string token = end < held.size() ? "+/=" + std::to_string(end) : "";
    return json(200, R"({"kind":"DashboardList","metadata":{"continue":")" + token + R"("},"items":[)" + items + "]}");
  }
};

// A directory of bare models d0..dN-1 (uid "dK"), and the updater over the stand-in.
struct Service {
  Service(Stand& stand, size_t files, updater::ServerViewOptions reads) {
    for (size_t i = 0; i < files; ++i) write(i, "");
    support::HttpClient::Settings settings;
    settings.stallTimeout = 5s;
    auto client = Clientset(stand.server.BaseUrl(), std::make_shared<support::HttpClient>(settings)).Dashboards();
    updater = std::make_unique<updater::GrafanaDashboardUpdater>(
        std::move(client), dir.Sub("*-dashboard.json"),
        updater::UpdaterOptions{.order = support::SyncOrder::ImportFirst, .skipUnchanged = true, .reads = reads});
  }
  // `extra` is raw JSON that starts with a comma, or is empty. Writing the same index again
  // replaces the file: write(5, ...) after the constructor changes d5.
  void write(size_t i, const std::string& extra) {
    const std::string uid = "d" + std::to_string(i);
    dir.WriteFile(uid + "-dashboard.json", R"({"uid":")" + uid + R"(","title":")" + uid + R"(")" + extra + "}");
  }
  // The imports of one run, in order.
  std::vector<std::string> imports(Stand& stand) {
    // The server's record spans all runs, so only requests from this position on belong to the run
    // started here. The result of OnModify is not looked at, since some runs are meant to have a
    // failing file.
    const size_t before = stand.server.Requests().size();
    updater->OnModify();
    std::vector<std::string> out;
    auto requests = stand.server.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].requestLine.starts_with("POST /api/dashboards/import")) {
        out.push_back(nlohmann::json::parse(requests[i].body)["dashboard"]["uid"]);
      }
    }
    return out;
  }
  testlib::TempDir dir;
  std::unique_ptr<updater::GrafanaDashboardUpdater> updater;
};

// The stored form of what write(i, "") puts in a file, less the uid: generation 1, no folder, not
// converted. A file and this entry therefore count as unchanged.
Held same(const std::string& uid) { return {R"({"title":")" + uid + R"("})"}; }

// With one read at a time nothing is sent ahead: d0 is read and imported before d1 is read. d1 is
// held and equal, so no import follows its read.
TEST(StoredReadsTest, OneReadAtATimeWithoutTheListSendsTodaysRequests) {
  Stand stand(/*listApi=*/true);  // offered, and never asked for
  stand.held["d1"] = same("d1");
  Service run(stand, 3, {.concurrency = 1, .list = false});
  EXPECT_EQ(run.imports(stand), (std::vector<std::string>{"d0", "d2"}));
  EXPECT_EQ(stand.lines(), (std::vector<std::string>{
                               "GET /api/dashboards/uid/d0 HTTP/1.1", "POST /api/dashboards/import HTTP/1.1",
                               "GET /api/dashboards/uid/d1 HTTP/1.1", "GET /api/dashboards/uid/d2 HTTP/1.1",
                               "POST /api/dashboards/import HTTP/1.1", "GET /api/search HTTP/1.1"}));
  const RecordedRequest read = stand.server.Requests()[0];
  // The names are compared as a whole list, so any header added to a plain read, such as Accept,
  // fails here.
  EXPECT_EQ(read.HeaderNames(), (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(read.Header("User-Agent"), "dashsync/1.0");
  EXPECT_EQ(read.Header("Accept-Encoding"), "gzip");
}

TEST(StoredReadsTest, ReadsAheadStayWithinTheirNumberAndKeepTheRunsOrder) {
  for (size_t concurrency : {1u, 3u}) {
    SCOPED_TRACE(concurrency);
    Stand stand(false);
    // Without the delay three reads might finish one after another, and the high mark could stay
    // below 3.
    stand.readDelay = 20ms;
    for (int i : {1, 2, 4, 5, 6}) stand.held["d" + std::to_string(i)] = same("d" + std::to_string(i));
    // d3's read gets no answer: its file fails, and only its file.
    stand.fault = [](const RecordedRequest& request) -> std::optional<Reply> {
      // The fault answers before the counting of reads, so d3's read does not add to
      // `mostReading`. The space after d3 ends the path.
      if (request.requestLine.starts_with("GET /api/dashboards/uid/d3 ")) return Reply::Do(Reply::Action::CloseWithoutAnswer);
      return std::nullopt;
    };
    Service run(stand, 9, {.concurrency = concurrency});
    testlib::LogCapture log;
    EXPECT_EQ(run.imports(stand), (std::vector<std::string>{"d0", "d7", "d8"}));
    // Equality checks both sides: the limit is not exceeded, and it is really reached.
    EXPECT_EQ(stand.mostReading, static_cast<int>(concurrency));
    // Each uid read (d3's read again on a new connection, as a GET is whose connection died).
    auto all = stand.lines();
    std::set<std::string> read;
    for (const auto& line : all) {
      if (line.starts_with("GET /api/dashboards/uid/")) read.insert(line);
    }
    EXPECT_EQ(read.size(), 9u);
    std::vector<std::string> lines;
    for (const std::string& message : log.Messages()) {
      if (message.find("dashboard from") != std::string::npos || message.starts_with("error: ")) {
        // Cuts the message before the directory and appends the two characters after the last
        // slash, giving "Creating dashboard from d0". This works while the file numbers have one
        // digit.
        lines.push_back(message.substr(0, message.find(": " + run.dir.Path())) + " " +
                        message.substr(message.rfind('/') + 1, 2));
      }
    }
    // The log follows the order of the files even with three reads under way, and d3's error
    // stands between the verdicts of d3 and d4.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Creating dashboard from d0", "Unchanged dashboard from d1", "Unchanged dashboard from d2",
                         "Creating dashboard from d3", "error d3", "Unchanged dashboard from d4",
                         "Unchanged dashboard from d5", "Unchanged dashboard from d6", "Creating dashboard from d7",
                         "Creating dashboard from d8"}));
  }
}

// The same stored dashboards, read by uid and from the list: the same verdict for each.
TEST(StoredReadsTest, BothWaysGiveTheSameVerdict) {
  struct Case {
    std::string description;
    std::string file;  // members after uid and title
    Held held;
    bool imported;
  } cases[] = {
      {"the same model", R"(,"refresh":"1m")", {R"({"title":"d0","refresh":"1m"})"}, false},
      {"members in another order, numbers written otherwise", R"(,"a":1.10,"b":"<")",
       {R"({"b":"\u003c","title":"d0","a":1.1})"}, false},
      {"a value differs", R"(,"refresh":"1m")", {R"({"title":"d0","refresh":"5m"})"}, true},
      {"a member more on the server", "", {R"({"title":"d0","tags":[]})"}, true},
      {"in another folder", "", {R"({"title":"d0"})", 1, "elsewhere"}, true},
      {"stored at another version", "", {R"({"title":"d0"})", 1, "", true}, false},
  };
  for (const Case& c : cases) {
    for (bool list : {false, true}) {
      SCOPED_TRACE(c.description + (list ? ", from the list" : ", by uid"));
      Stand stand(true);
      stand.held["d0"] = c.held;
      // No files from the constructor, so d0 is written once, with the members of the case.
      Service run(stand, 0, {.concurrency = 1, .list = list});
      run.write(0, c.file);
      EXPECT_EQ(run.imports(stand).size(), c.imported ? 1u : 0u);
      // From the list, only a body stored at another version is read by uid.
      EXPECT_EQ(stand.count("GET /api/dashboards/uid/"), !list || c.held.converted ? 1u : 0u);
    }
  }
}

TEST(StoredReadsTest, TheListInShortPagesAndWhatARunRemembers) {
  Stand stand(true);
  stand.ns = "org-3";
  for (int i = 0; i < 7; ++i) stand.held["d" + std::to_string(i)] = same("d" + std::to_string(i));
  stand.held["other"] = same("other");  // not a file's: listed, never asked for
  Service run(stand, 7, {.concurrency = 4, .list = true, .orgId = "3"});
  testlib::LogCapture log;
  run.write(5, R"(,"refresh":"1m")");
  EXPECT_EQ(run.imports(stand), (std::vector<std::string>{"d5"}));
  // Seven dashboards and "other" make 8 entries, in four pages of 2. The prefix also matches the
  // requests with a token.
  EXPECT_EQ(stand.count("GET /apis/dashboard.grafana.app/v0alpha1/namespaces/org-3/dashboards?limit=500"), 4u);
  EXPECT_EQ(stand.count("GET /api/dashboards/uid/"), 0u);
  EXPECT_EQ(stand.count("GET /apis/dashboard.grafana.app/ "), 1u);

  // The next run asks for metadata alone, and reads the body only of what may have changed: d2
  // (saved by hand since, a new generation). d5's import made generation 2, which the list names.
  stand.held["d5"] = {R"({"title":"d5","refresh":"1m"})", 2};
  // The file still lacks "refresh", so once read, d2 differs and is imported. d5 is at generation
  // 2 as well but is not read, since that change is the updater's own.
  stand.held["d2"] = {R"({"title":"d2","refresh":"5m"})", 2};
  const size_t before = stand.server.Requests().size();
  EXPECT_EQ(run.imports(stand), (std::vector<std::string>{"d2"}));
  auto requests = stand.server.Requests();
  std::vector<std::string> reads;
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].requestLine.starts_with("GET /apis/")) {
      EXPECT_EQ(requests[i].Header("Accept"), kMetadataOnlyAccept);
    }
    if (requests[i].requestLine.starts_with("GET /api/dashboards/uid/")) reads.push_back(requests[i].requestLine);
  }
  // Reads run in parallel and may arrive in any order, so they are sorted before comparing.
  std::ranges::sort(reads);
  EXPECT_EQ(reads, (std::vector<std::string>{"GET /api/dashboards/uid/d2 HTTP/1.1"}));
  EXPECT_EQ(stand.count("GET /apis/dashboard.grafana.app/ "), 1u);  // the group is asked for once
  for (const std::string& message : log.Messages()) EXPECT_FALSE(message.starts_with("reading the stored")) << message;
}

// Files held in memory (discovered ConfigMaps): the same bytes at the generation listed are
// skipped without a read, a copy of the same bytes too, and a new generation is read.
TEST(StoredReadsTest, FilesHeldInMemoryAreSkippedAtTheGenerationListed) {
  class Source final : public updater::FileSource {
   public:
    std::vector<updater::SourceFile> files;
    // Hands out a copy of the list, whose entries share the bytes with `files`. A file left alone
    // thus has the same bytes object in the next run.
    std::expected<std::vector<updater::SourceFile>, Failure> List() override { return files; }
  };
  Stand stand(true);
  auto source = std::make_unique<Source>();
  // Moving the unique_ptr into the updater leaves the object where it is, so the test can still
  // change the files through this reference between runs.
  Source& held = *source;
  for (int i = 0; i < 4; ++i) {
    const std::string uid = "d" + std::to_string(i);
    stand.held[uid] = same(uid);
    held.files.push_back({uid, uid + "-dashboard.json",
                          std::make_shared<const std::string>(R"({"uid":")" + uid + R"(","title":")" + uid + R"("})"),
                          {}, std::nullopt});
  }
  support::HttpClient::Settings settings;
  settings.stallTimeout = 5s;
  updater::GrafanaDashboardUpdater updater(
      Clientset(stand.server.BaseUrl(), std::make_shared<support::HttpClient>(settings)).Dashboards(),
      std::move(source),
      updater::UpdaterOptions{.order = support::SyncOrder::ImportFirst,
                              .skipUnchanged = true,
                              .reads = {.concurrency = 4, .list = true}});
  testlib::LogCapture log;
  ASSERT_TRUE(updater.OnModify());
  held.files[1].bytes = std::make_shared<const std::string>(*held.files[1].bytes);  // a copy: the same bytes
  // Only the generation moves, the spec stays: d2 has to be read again, and is then found
  // unchanged.
  stand.held["d2"].generation = 2;  // saved again on the server
  ASSERT_TRUE(updater.OnModify());
  EXPECT_EQ(stand.count("POST "), 0u);
  // The second run lists again but asks for neither the group nor the settings. The order is fixed
  // despite the concurrency of 4, as d2's is the one read by uid.
  EXPECT_EQ(stand.lines(), (std::vector<std::string>{
                               "GET /apis/dashboard.grafana.app/ HTTP/1.1", "GET /api/frontend/settings HTTP/1.1",
                               "GET /apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards?limit=500 HTTP/1.1",
                               "GET /apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards?limit=500&continue=%2B%2F%3D2 HTTP/1.1",
                               "GET /api/search HTTP/1.1",
                               "GET /apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards?limit=500 HTTP/1.1",
                               "GET /apis/dashboard.grafana.app/v0alpha1/namespaces/default/dashboards?limit=500&continue=%2B%2F%3D2 HTTP/1.1",
                               "GET /api/dashboards/uid/d2 HTTP/1.1", "GET /api/search HTTP/1.1"}));
  size_t unchanged = 0;
  for (const std::string& message : log.Messages()) unchanged += message.starts_with("Unchanged dashboard from: d");
  // Four files in each of two runs.
  EXPECT_EQ(unchanged, 8u);
}

TEST(StoredReadsTest, AFailedListFallsBackToReadsByUid) {
  // One MiB over the 64 MiB bound. The fault holds it by reference, so it is declared ahead of the
  // cases.
  const std::string huge(65 * 1024 * 1024, ' ');
  struct Case {
    std::string description;
    bool listApi;
    std::function<std::optional<Reply>(const RecordedRequest&)> fault;
    std::string line;  // "" for none
    // There are seven files, so 7 when no page arrived. The 500 comes on the second page, after d0
    // and d1 were listed, and those two need no read: 7 - 2 = 5.
    size_t reads;      // by uid
  } cases[] = {
      {"no group", false, nullptr, "", 7},
      {"a 403 on the group", true,
       [](const RecordedRequest& r) -> std::optional<Reply> {
         if (r.requestLine.starts_with("GET /apis/dashboard.grafana.app/ ")) return json(403, "{}");
         return std::nullopt;
       },
       "", 7},
      {"a 500 on the second page", true,
       [](const RecordedRequest& r) -> std::optional<Reply> {
         // The space after the 2 ends the target, so the fault hits the page at offset 2 and not
         // one at 20.
         if (r.requestLine.find("continue=%2B%2F%3D2 ") != std::string::npos) return json(500, R"({"message":"boom"})");
         return std::nullopt;
       },
       "reading the stored dashboards by uid: Get http://HOST/apis/dashboard.grafana.app/v0alpha1/namespaces/default/"
       "dashboards?limit=500&continue=%2B%2F%3D2: server answered 500 Refused: {\"message\":\"boom\"}",
       5},
      {"a malformed page", true,
       [](const RecordedRequest& r) -> std::optional<Reply> {
         if (r.requestLine.starts_with("GET /apis/dashboard.grafana.app/v0alpha1")) return json(200, R"({"items":{}})");
         return std::nullopt;
       },
       "reading the stored dashboards by uid: Get http://HOST/apis/dashboard.grafana.app/v0alpha1/namespaces/default/"
       "dashboards?limit=500: malformed list page: items is no array",
       7},
      {"a page over the bound", true,
       [&huge](const RecordedRequest& r) -> std::optional<Reply> {
         if (r.requestLine.starts_with("GET /apis/dashboard.grafana.app/v0alpha1")) return json(200, huge);
         return std::nullopt;
       },
       "reading the stored dashboards by uid: Get http://HOST/apis/dashboard.grafana.app/v0alpha1/namespaces/default/"
       "dashboards?limit=500: list page larger than 64 MiB",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Stand stand(c.listApi);
    for (int i = 0; i < 6; ++i) stand.held["d" + std::to_string(i)] = same("d" + std::to_string(i));
    stand.fault = c.fault;
    Service run(stand, 7, {.concurrency = 4, .list = true});
    testlib::LogCapture log;
    // Nothing lost: what the server holds is unchanged, d6 is new, and nothing is deleted.
    EXPECT_EQ(run.imports(stand), (std::vector<std::string>{"d6"}));
    EXPECT_EQ(stand.count("GET /api/dashboards/uid/"), c.reads);
    EXPECT_EQ(stand.count("DELETE "), 0u);
    std::vector<std::string> fallbacks;
    for (std::string message : log.Messages()) {
      if (!message.starts_with("reading the stored")) continue;
      const std::string host = stand.server.HostPort();
      message.replace(message.find(host), host.size(), "HOST");
      fallbacks.push_back(message);
    }
    // One fallback line per run at most, although several reads follow from it. A missing or
    // refused group logs none.
    EXPECT_EQ(fallbacks, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST(StoredReadsTest, AServerWithoutMetadataListsGivesTheFullList) {
  Stand stand(true);
  for (int i = 0; i < 3; ++i) stand.held["d" + std::to_string(i)] = same("d" + std::to_string(i));
  Service run(stand, 3, {.concurrency = 1, .list = true});
  EXPECT_TRUE(run.imports(stand).empty());  // remembers all three
  stand.fault = [](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.Header("Accept").find("PartialObjectMetadataList") != std::string::npos) return json(406, "{}");
    return std::nullopt;
  };
  EXPECT_TRUE(run.imports(stand).empty());
  // Zero reads show that the run turned to the full list and not to reads by uid.
  EXPECT_EQ(stand.count("GET /api/dashboards/uid/"), 0u);
}

TEST(StoredReadsTest, DecodesListPages) {
  auto page = DecodeDashboardPage(
      R"({"metadata":{"continue":"t"},"items":[{"metadata":{"name":"a","generation":3,)"
      R"("annotations":{"grafana.app/folder":"general"}},"spec":{ }},)"
      R"({"metadata":{"name":"b","annotations":{"grafana.app/folder":"f"}},"status":{"conversion":{"failed":true}}}]})");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->continueToken, "t");
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].uid, "a");
  EXPECT_EQ(page->items[0].generation, 3);
  // The folder "general" comes out as the empty uid, the same as no folder.
  EXPECT_EQ(page->items[0].folderUid, "");
  // The uid is spliced into the text behind the opening brace, and the rest, here the space, is
  // kept. An empty object gets no comma; the title below shows the comma and an escaped quote.
  EXPECT_EQ(page->items[0].model, R"({"uid":"a" })");
  EXPECT_EQ(page->items[1].folderUid, "f");
  // A conversion in the status is enough: here it failed and names no stored version. This entry
  // also has no generation, and the page is still accepted.
  EXPECT_TRUE(page->items[1].converted);
  EXPECT_FALSE(page->items[1].model);
  EXPECT_EQ(ModelWithUid(R"({"title":"x"})", "u\"1"), R"({"uid":"u\"1","title":"x"})");
  // In turn: no object, no items, an entry without a name, text cut short, and a generation that
  // is not whole. One bad entry rejects the whole page.
  for (const char* bad : {"[]", R"({"kind":"List"})", R"({"items":[{"metadata":{}}]})", R"({"items":[)",
                          R"({"items":[{"metadata":{"name":"a","generation":1.5}}]})"}) {
    EXPECT_FALSE(DecodeDashboardPage(bad)) << bad;
  }
  auto group = DecodeDashboardGroup(R"({"versions":[{"version":"v1beta1"},{"version":"v0alpha1"}]})");
  ASSERT_TRUE(group);
  // Offered although it comes second and no preferred version is given.
  EXPECT_TRUE(group->Offers("v0alpha1"));
}

}  // namespace
}  // namespace grafana
