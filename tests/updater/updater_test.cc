/*
 * Runs GrafanaDashboardUpdater against an in-memory server and checks what a run leaves behind:
 * the requests in the order they were sent, the log lines and the returned result. A fixture
 * builds the fake client, keeps a raw pointer to it and moves it into the updater, so a test sets
 * the fake's answers after the updater is made and before OnModify. One fixture feeds files
 * through a glob over a temporary directory, the other through an in-memory FileSource. The
 * request list belongs to the fixture and outlives a rebuilt updater, so tests that run more than
 * once clear it in between. CheckForDrift relies on what an earlier OnModify of the same updater
 * recorded.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "support/metrics.h"
#include "support/path.h"
#include "support/printable.h"
#include "testlib/log_capture.h"
#include "testlib/kubelet_volume.h"
#include "testlib/temp_dir.h"

namespace updater {
namespace {

using grafana::GrafanaDashboard;
using support::Expected;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

using grafana::ImportAnswer;
using updater::Outcome;
using grafana::Refusal;

// Builds the status and the text together, so that they agree: refusal(403, "Forbidden") carries
// 403 and the text `server answered 403 Forbidden: {"message":"no"}`. Several tests spell that
// text out in their expected log lines, so a change of wording here has to be made there too.
Refusal refusal(int status, const std::string& reason) {
  return {status, "server answered " + std::to_string(status) + " " + reason + ": {\"message\":\"no\"}"};
}

// Records every request in order; answers from the fields below.
class FakeDashboards final : public grafana::DashboardsInterface {
 public:
  // Borrowed from the fixture, which declares its list before the updater and so destroys it after
  // the updater and this client. Because the list isn't the fake's own, the entries stay when a
  // new fake replaces this one.
  Lines* calls;
  std::optional<std::string> tokenError;
  std::vector<GrafanaDashboard> hits;
  std::optional<std::string> searchError;
  // Three answers are possible: a slug without an entry is deleted, an entry holding a Refusal is
  // a server that said no, and an entry holding an error is a request that got no answer. The
  // updater treats the last two differently: a refusal lets the run go on, a missing answer ends
  // it.
  std::map<std::string, Expected<std::optional<Refusal>>> deletes;  // by slug; others are deleted
  // Looked at before `imports`, so it wins over an answer set for one particular body. The request
  // is recorded all the same.
  std::optional<std::string> createError;                           // every import fails with this
  // By the posted bytes; other imports succeed, naming the bytes as their uid.
  std::map<std::string, Expected<ImportAnswer>> imports;
  // The default is an empty list without a refusal, so a file that needs no datasource is
  // unaffected by it.
  Expected<grafana::DatasourceList> datasources = grafana::DatasourceList{};
  // This default is where the `"folderUid":"team","folderId":7` in the expected import bodies
  // comes from. Hits meant to lie in the service's folder carry the same uid and id.
  Expected<grafana::Folder> folder = grafana::Folder{"team", 7, "Team"};
  std::map<std::string, Expected<grafana::Folder>> folders;  // by "/A/B"; others are `folder`
  std::map<std::string, Expected<grafana::StoredDashboard>> stored;  // by uid; others are refused 404

  explicit FakeDashboards(Lines* calls) : calls(calls) {}

  // Records nothing in `calls`, since loading the token is no request to the server. An empty list
  // therefore means that a run ended before it sent anything.
  Expected<void> LoadToken() override {
    if (tokenError) return support::Fail(*tokenError);
    return {};
  }
  // Reads the body to its end before recording it, so `calls` holds whole bodies however the reads
  // were cut. A read error is recorded as "create failed: ..." and handed back, and a test that
  // compares the exact list would notice that entry.
  Expected<ImportAnswer> Create(support::Reader& body) override {
    std::string content;
    std::array<char, 7> buf;  // small, so the stream is read in several pieces
    for (;;) {
      // With 7 bytes of room, the 8 bytes of "{target}" need at least two reads, so an updater
      // whose stream worked for just one read would show a cut body here.
      auto n = body.Read(buf);
      if (!n) {
        calls->push_back("create failed: " + n.error().Message());
        return std::unexpected(n.error());
      }
      // Zero bytes read is the end of the stream, not an error.
      if (*n == 0) break;
      // Takes the n bytes just read and not the whole buffer, whose tail may still hold bytes of
      // an earlier, longer read.
      content.append(buf.data(), *n);
    }
    calls->push_back("create " + content);
    if (createError) return support::Fail(*createError);
    if (auto it = imports.find(content); it != imports.end()) return it->second;
    // The content serves as the uid and the uri stays empty. A file "{a}" thus produces a
    // dashboard with uid "{a}", which matches none of the hits the tests set up, so those count as
    // stale in import-first order.
    return ImportAnswer{std::nullopt, content, ""};
  }
  // Other imports succeed, naming the body's first "uid" as theirs (else the body itself).
  Expected<ImportAnswer> Create(std::string_view body) override {
    // Recorded before the answer is chosen, so a failed or refused import still shows as a request
    // that was sent.
    calls->push_back("create " + std::string(body));
    if (createError) return support::Fail(*createError);
    if (auto it = imports.find(std::string(body)); it != imports.end()) return it->second;
    // The leading quote is part of the pattern, so the end of `"folderUid":"` isn't taken for a
    // uid.
    constexpr std::string_view kUid = R"("uid":")";
    if (size_t at = body.find(kUid); at != std::string_view::npos) {
      // Steps past the pattern to the first character of the value, so the substring runs up to
      // the closing quote: `{"dashboard":{"uid":"a"},...` gives `a`. Without a closing quote the
      // length is far too large and substr cuts it at the end of the body.
      at += kUid.size();
      return ImportAnswer{std::nullopt, std::string(body.substr(at, body.find('"', at) - at)), ""};
    }
    return ImportAnswer{std::nullopt, std::string(body), ""};
  }
  Expected<grafana::DatasourceList> Datasources() override {
    calls->push_back("datasources");
    return datasources;
  }
  Expected<grafana::Folder> FindOrCreateFolder(const std::vector<std::string>& titles) override {
    std::string path;
    // Puts a slash before each title, so {"Platform", "Team"} becomes "/Platform/Team". That is
    // both the text in `calls` and the key to use in `folders`.
    for (const auto& title : titles) path += "/" + title;
    calls->push_back("folder " + path);
    if (auto it = folders.find(path); it != folders.end()) return it->second;
    return folder;
  }
  Expected<grafana::StoredDashboard> GetDashboard(const std::string& uid) override {
    calls->push_back("read " + uid);
    if (auto it = stored.find(uid); it != stored.end()) return it->second;
    // A uid without an entry is one the server doesn't hold, which for the updater is a reason to
    // import the file and not a failure.
    return grafana::StoredDashboard{Refusal{404, "server answered 404 Not Found"}};
  }
  Expected<std::optional<Refusal>> Delete(const GrafanaDashboard& hit) override {
    // Records the slug alone, so two hits that share a slug can't be told apart in `calls`. Tests
    // that care give their hits different slugs.
    calls->push_back("delete " + hit.Slug());
    if (auto it = deletes.find(hit.Slug()); it != deletes.end()) return it->second;
    return std::nullopt;
  }
  Expected<std::vector<GrafanaDashboard>> Search() override {
    // Recorded ahead of the failure, so a search that failed can be told from one that was not
    // sent. Deletes and imports don't change `hits`: a test that needs the server's state after a
    // run has to set it by hand.
    calls->push_back("search");
    if (searchError) return support::Fail(*searchError);
    return hits;
  }
};

// Members are destroyed in reverse order, so the updater and the client it owns go first, while
// the call list, the log capture and the directory still exist.
class UpdaterTest : public ::testing::Test {
 public:
  testlib::TempDir dir;
  testlib::LogCapture log;
  Lines calls;
  // Points into the current updater. Making another updater destroys the fake it points to and
  // starts with a new one, so answers set before that are lost and have to be set again.
  FakeDashboards* fake = nullptr;
  std::optional<GrafanaDashboardUpdater> updater;

  void SetUp() override { makeUpdater(support::JoinPath(dir.Path(), "*-dashboard.json")); }
  void makeUpdater(const std::string& glob, support::SyncOrder order = support::SyncOrder::DeleteFirst) {
    makeUpdater(glob, UpdaterOptions{.order = order});
  }
  void makeUpdater(const std::string& glob, UpdaterOptions options) {
    auto client = std::make_unique<FakeDashboards>(&calls);
    // The pointer has to be taken before the move below, after which `client` is null.
    fake = client.get();
    updater.emplace(std::move(client), glob, std::move(options));
  }
  // Replaces the updater and its fake, but leaves the files in the directory and the entries in
  // `calls` as they are.
  void useOrder(support::SyncOrder order) { makeUpdater(support::JoinPath(dir.Path(), "*-dashboard.json"), order); }
  void useOptions(UpdaterOptions options) {
    makeUpdater(support::JoinPath(dir.Path(), "*-dashboard.json"), std::move(options));
  }
  std::string path(const std::string& name) { return dir.Sub(name); }
};

// In byte order '-' (0x2D) comes before '.' (0x2E), then 'B' (0x42), then 'a' (0x61), whatever the
// locale says. The star also matches nothing at all and a leading dot, so "-dashboard.json" and
// ".x-dashboard.json" are imported. The names ending in ".bak", with a capital D or without the
// hyphen don't match. The third hit shows that a uri without "db/" is its own slug.
TEST_F(UpdaterTest, DeletesEveryHitThenImportsFilesInByteOrder) {
  fake->hits = {{1, "A", "db/a"}, {2, "B", "db/b"}, {3, "X", "x"}};
  for (const char* name : {"a-dashboard.json", "B-dashboard.json", ".x-dashboard.json", "-dashboard.json",
                           "a-dashboard.json.bak", "a-Dashboard.json", "dashboard.json"}) {
    dir.WriteFile(name, std::string("{") + name + "}");
  }
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search", "delete a", "delete b", "delete x", "create {-dashboard.json}",
                          "create {.x-dashboard.json}", "create {B-dashboard.json}",
                          "create {a-dashboard.json}"}));
  EXPECT_EQ(log.Messages(),
            (Lines{"Retrieving existing dashboards", "Deleting 3 dashboards", "Deleting dashboard: a",
                   "Deleting dashboard: b", "Deleting dashboard: x",
                   "Creating dashboard from: " + path("-dashboard.json"),
                   "Creating dashboard from: " + path(".x-dashboard.json"),
                   "Creating dashboard from: " + path("B-dashboard.json"),
                   "Creating dashboard from: " + path("a-dashboard.json")}));
}

// The count in "Deleting N dashboards" comes from the search's answer, so without one that line is
// missing too. The client's message has to reach the caller unchanged.
TEST_F(UpdaterTest, SearchFailureEndsTheRunBeforeAnyChange) {
  fake->searchError = "Get http://h/api/search: connection refused";
  dir.WriteFile("a-dashboard.json", "{}");
  auto result = updater->OnModify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error->Message(), "Get http://h/api/search: connection refused");
  EXPECT_EQ(calls, (Lines{"search"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards"}));
}

TEST_F(UpdaterTest, DeleteFailureLeavesLaterHitsAndImportsNothing) {
  fake->hits = {{1, "", "db/a"}, {2, "", "db/b"}, {3, "", "db/c"}};
  // An error rather than a Refusal: the run stops at the first delete that got no answer. The hit
  // c is not tried, and since deletes come first in this order, the file isn't imported either.
  fake->deletes.emplace("b", support::Fail("delete refused"));
  dir.WriteFile("a-dashboard.json", "{}");
  auto result = updater->OnModify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error->Message(), "delete refused");
  EXPECT_EQ(calls, (Lines{"search", "delete a", "delete b"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 3 dashboards",
                                   "Deleting dashboard: a", "Deleting dashboard: b"}));
}

// The count line is logged for zero hits too, and a file that doesn't match the glob leaves no
// trace in the calls or the log.
TEST_F(UpdaterTest, NoHitsAndNoFilesIsACleanRun) {
  dir.WriteFile("notes.txt", "x");
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 0 dashboards"}));
}

TEST_F(UpdaterTest, SlugsAreDeletedAsGivenAndLoggedOnOneLine) {
  // An empty uri gives an empty slug, which is still sent as a delete. The second slug holds a
  // line break: the client has to get it raw or it would address another dashboard, while the log
  // shows a backslash and an n, so the slug can't begin a log line of its own.
  fake->hits = {{0, "", ""}, {0, "", "db/x\n2017/03/09 08:05:07 forged"}};
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search", "delete ", "delete x\n2017/03/09 08:05:07 forged"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 2 dashboards", "Deleting dashboard: ",
                                   "Deleting dashboard: x\\n2017/03/09 08:05:07 forged"}));
}

TEST_F(UpdaterTest, UnreadableEntriesAreReportedAndTheRestGoOn) {
  ASSERT_EQ(::mkdir(path("b-dashboard.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("missing", path("c-dashboard.json").c_str()), 0);
  dir.WriteFile("target.json", "{target}");
  ASSERT_EQ(::symlink("target.json", path("d-dashboard.json").c_str()), 0);
  dir.WriteFile("e-dashboard.json", "{e}");
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search", "create {target}", "create {e}"}));
  EXPECT_EQ(log.Messages(),
            (Lines{"Retrieving existing dashboards", "Deleting 0 dashboards",
                   "Creating dashboard from: " + path("b-dashboard.json"),
                   "error: " + path("b-dashboard.json") + ": is a directory",
                   "Creating dashboard from: " + path("c-dashboard.json"),
                   "error: " + path("c-dashboard.json") + ": no such file or directory",
                   "Creating dashboard from: " + path("d-dashboard.json"),
                   "Creating dashboard from: " + path("e-dashboard.json")}));
}

TEST_F(UpdaterTest, FailedImportsAreLoggedButDoNotFailTheRun) {
  fake->createError = "Post http://h/api/dashboards/import: connection refused";
  dir.WriteFile("a-dashboard.json", "{a}");
  dir.WriteFile("b-dashboard.json", "{b}");
  // The result is still true, because it tells whether the run was broken off by an error, not
  // whether the imports worked. Its outcome holds the rest; an import without an answer makes that
  // Retry.
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search", "create {a}", "create {b}"}));
  const std::string cause = ": Post http://h/api/dashboards/import: connection refused";
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 0 dashboards",
                                   "Creating dashboard from: " + path("a-dashboard.json"),
                                   "error: " + path("a-dashboard.json") + cause,
                                   "Creating dashboard from: " + path("b-dashboard.json"),
                                   "error: " + path("b-dashboard.json") + cause}));
}

TEST_F(UpdaterTest, FilesAreClosedAfterTheirImport) {
  // Counts the entries of /proc/self/fd, so it needs Linux. The descriptor the iterator itself
  // opens is part of both counts and cancels out.
  auto openFds = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(begin(it), end(it));
  };
  // Twenty files make a descriptor left open by each import show up as a difference of 20, well
  // apart from any single stray one.
  for (int i = 0; i < 20; ++i) dir.WriteFile(std::to_string(i) + "-dashboard.json", "{}");
  auto before = openFds();
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(openFds(), before);
}

TEST_F(UpdaterTest, MalformedDirectoryPatternFailsAfterTheDeletions) {
  // A watched directory whose own name opens a class that never closes: "[x" inside dir.
  ASSERT_EQ(::mkdir(path("[x").c_str(), 0755), 0);
  makeUpdater(support::JoinPath(path("[x"), "*-dashboard.json"));
  // The pattern's error surfaces when the files are listed. In delete-first order that comes after
  // the deletes, so "delete a" has already been sent when the run fails.
  fake->hits = {{1, "", "db/a"}};
  auto result = updater->OnModify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error->Message(), "syntax error in pattern");
  EXPECT_EQ(calls, (Lines{"search", "delete a"}));
}

// The updater's counters, read before and after a run.
struct Counts {
  // The order of these fields is the order of the numbers in the expected values: Counts{1, 1, 4,
  // 0} is one deleted, one imported, four refused deletes and no refused import.
  uint64_t deleted, imported, deleteRefusals, importRefusals;
  // The metrics belong to the whole process, and other tests add to them as well, so a test
  // compares the difference over its own run and not the absolute values.
  static Counts Now() {
    auto& m = support::ProcessMetrics();
    return {m.dashboardsDeleted, m.dashboardsImported, m.deleteRefusals, m.importRefusals};
  }
  // The earlier reading belongs on the right, as in Counts::Now() - before. The fields are
  // unsigned, so the other way round a grown counter would wrap to a huge number.
  Counts operator-(const Counts& o) const {
    return {deleted - o.deleted, imported - o.imported, deleteRefusals - o.deleteRefusals,
            importRefusals - o.importRefusals};
  }
  bool operator==(const Counts&) const = default;
};

// Tests that loop over both orders state rules that don't depend on which one is set. The order's
// name goes into SCOPED_TRACE, so a failure tells which pass it came from.
constexpr support::SyncOrder kOrders[] = {support::SyncOrder::DeleteFirst, support::SyncOrder::ImportFirst};
const char* name(support::SyncOrder order) {
  return order == support::SyncOrder::ImportFirst ? "import-first" : "delete-first";
}

// Six hits: "ok" and the folder are answered without a refusal, the other four with 403, 404, 500
// and 403. That gives four refused deletes, one counted deletion and, because the run goes on, one
// import.
TEST_F(UpdaterTest, RefusedDeletesAreLoggedAndTheRunGoesOn) {
  struct Case {
    std::string slug;
    std::string type;
    std::optional<Refusal> answer;
    std::optional<std::string> wantLine;  // after its "Deleting dashboard:" line
  } cases[] = {
      {"ok", "dash-db", std::nullopt, std::nullopt},
      {"forbidden", "", refusal(403, "Forbidden"),
       "error: deleting forbidden: server answered 403 Forbidden: {\"message\":\"no\"}"},
      {"gone", "dash-db", refusal(404, "Not Found"),
       "error: deleting gone: server answered 404 Not Found: {\"message\":\"no\"}"},
      {"broken", "dash-db", refusal(500, "Internal Server Error"),
       "error: deleting broken: server answered 500 Internal Server Error: {\"message\":\"no\"}"},
      {"x\ny", "", refusal(403, "Forbidden"),
       "error: deleting x\\ny: server answered 403 Forbidden: {\"message\":\"no\"}"},
      {"folder", "dash-folder", std::nullopt, std::nullopt},
  };
  Lines want{"Retrieving existing dashboards", "Deleting 6 dashboards"};
  for (const auto& c : cases) {
    // The uri carries the slug behind "db/", and the uid stays empty, so the fake's `deletes`
    // entry is found under c.slug itself, line break included.
    fake->hits.push_back({0, "", "db/" + c.slug, "", c.type});
    if (c.answer) fake->deletes.emplace(c.slug, c.answer);
    // Built with the escaping the log is expected to use, while wantLine spells the escaped text
    // out. For the slug with a line break the two together pin both lines.
    want.push_back("Deleting dashboard: " + support::EscapeControlBytes(c.slug));
    if (c.wantLine) want.push_back(*c.wantLine);
  }
  dir.WriteFile("a-dashboard.json", "{a}");
  want.push_back("Creating dashboard from: " + path("a-dashboard.json"));
  const Counts before = Counts::Now();
  auto result = updater->OnModify();
  EXPECT_TRUE(result);
  // A refused delete doesn't spoil the outcome, not even with status 500. A gateway's status such
  // as 503 does, and turns it into Retry.
  EXPECT_EQ(result.outcome, Outcome::Clean);
  EXPECT_EQ(log.Messages(), want);
  EXPECT_EQ(calls.back(), "create {a}");
  // The folder's delete is sent but not counted: the client cannot tell whether it went.
  EXPECT_EQ(Counts::Now() - before, (Counts{1, 1, 4, 0}));
}

// In the JSON format each line about one hit names its slug (and uid), each line about one file
// its path, and each refusal its status.
TEST_F(UpdaterTest, LinesNameWhatTheyConcern) {
  using Json = nlohmann::ordered_json;
  // Opened after the fixture's own capture, so this run's lines arrive here as JSON records that
  // can be parsed.
  testlib::LogCapture json(support::LogFormat::Json);
  // The hit "old" has no uid, so its record has to leave the field out rather than hold an empty
  // one.
  fake->hits = {{1, "", "db/current", "cur1", "dash-db"}, {2, "", "db/old"}, {3, "", "db/locked", "lk1", "dash-db"}};
  fake->deletes.emplace("locked", refusal(403, "Forbidden"));
  dir.WriteFile("a-dashboard.json", "{a}");
  dir.WriteFile("b-dashboard.json", "{b}");
  fake->imports.emplace("{b}", ImportAnswer{Refusal{400, "server answered 400 Bad Request"}});
  ASSERT_EQ(::mkdir(path("c-dashboard.json").c_str(), 0755), 0);
  // Partial for two failed files: b is refused with 400 and c is a directory. The refused delete
  // alone would have left the run Clean.
  ASSERT_EQ(updater->OnModify().outcome, Outcome::Partial);
  std::vector<Json> records;
  for (auto record : testlib::ParseLogRecords(json.Raw())) {
    // The whole record is checked before its time is taken out, since the expected records below
    // are written without one.
    ASSERT_TRUE(testlib::IsLogRecord(record)) << json.Raw();
    record.erase("time");
    records.push_back(record);
  }
  // Puts level and msg first and then the extra fields in the order given, as ordered_json keeps
  // the order of insertion. The level is a field of its own, so msg has no "error: " in front as
  // the text format does.
  auto line = [](const char* level, const std::string& msg, const Json& fields = Json::object()) {
    Json r = {{"level", level}, {"msg", msg}};
    for (const auto& [name, value] : fields.items()) r[name] = value;
    return r;
  };
  const std::string a = path("a-dashboard.json"), b = path("b-dashboard.json"), c = path("c-dashboard.json");
  // A refusal's record carries the server's status as a number. The one about the directory has
  // none, because no server took part in that failure.
  EXPECT_EQ(records,
            (std::vector<Json>{
                line("info", "Retrieving existing dashboards"),
                line("info", "Deleting 3 dashboards"),
                line("info", "Deleting dashboard: current", {{"slug", "current"}, {"uid", "cur1"}}),
                line("info", "Deleting dashboard: old", {{"slug", "old"}}),
                line("info", "Deleting dashboard: locked", {{"slug", "locked"}, {"uid", "lk1"}}),
                line("error", "deleting locked: server answered 403 Forbidden: {\"message\":\"no\"}",
                     {{"slug", "locked"}, {"uid", "lk1"}, {"status", 403}}),
                line("info", "Creating dashboard from: " + a, {{"path", a}}),
                line("info", "Creating dashboard from: " + b, {{"path", b}}),
                line("error", b + ": server answered 400 Bad Request", {{"path", b}, {"status", 400}}),
                line("info", "Creating dashboard from: " + c, {{"path", c}}),
                line("error", c + ": is a directory", {{"path", c}}),
            }));
}

TEST_F(UpdaterTest, TokenFailureEndsTheRunBeforeAnyRequest) {
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    useOrder(order);
    fake->tokenError = "token file /run/token: empty";
    fake->hits = {{1, "", "db/a"}};
    dir.WriteFile("a-dashboard.json", "{a}");
    // A capture for this pass alone, so an empty list shows that the token is loaded even before
    // the first log line of a run. `calls` needs no clearing here, as neither pass sends a
    // request.
    testlib::LogCapture runLog;
    auto result = updater->OnModify();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error->Message(), "token file /run/token: empty");
    // A token that can't be loaded asks for another run, like a request without an answer.
    EXPECT_EQ(result.outcome, Outcome::Retry);
    EXPECT_EQ(calls, Lines{});
    EXPECT_EQ(runLog.Messages(), Lines{});
  }
}

// Only what the moment may have caused asks for a retry: no answer, a gateway's refusal, a failed
// search. A refusal of the file's own is the file's, and running again would only repeat it.
TEST_F(UpdaterTest, RetryIsAskedForWhenAnAnswerWasMissing) {
  // Each case has a directory of its own, holding a-dashboard.json; the server lists one stale hit.
  using Setup = std::function<void(UpdaterTest&, const std::string& caseDir, support::SyncOrder)>;
  struct Case {
    const char* description;
    Setup setup;
    // Independent of the outcome: an error is set when the run was broken off. A delete answered
    // with 503 lets the run reach its end, so there is no error, yet the outcome is Retry.
    bool wantError;
    Outcome want;
  } cases[] = {
      {"success", [](UpdaterTest&, const std::string&, support::SyncOrder) {}, false, Outcome::Clean},
      {"the search gets no answer",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->searchError = "Get http://h/api/search: connection refused";
       },
       true, Outcome::Retry},
      {"a delete gets no answer",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->deletes.emplace("stale", support::Fail("Delete http://h/api/dashboards/db/stale: EOF"));
       },
       true, Outcome::Retry},
      {"a delete is refused by a gateway",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->deletes.emplace("stale", refusal(503, "Service Unavailable"));
       },
       false, Outcome::Retry},
      {"a delete is refused",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->deletes.emplace("stale", refusal(400, "Bad Request"));
       },
       false, Outcome::Clean},
      {"an import gets no answer",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->imports.emplace("{a}", support::Fail("Post http://h/api/dashboards/import: EOF"));
       },
       false, Outcome::Retry},
      {"an import is refused by a gateway",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->imports.emplace("{a}", ImportAnswer{refusal(502, "Bad Gateway")});
       },
       false, Outcome::Retry},
      {"an import is refused with 500",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->imports.emplace("{a}", ImportAnswer{refusal(500, "Internal Server Error")});
       },
       false, Outcome::Partial},
      {"an import is refused with 400",
       [](UpdaterTest& t, const std::string&, support::SyncOrder) {
         t.fake->imports.emplace("{a}", ImportAnswer{refusal(400, "Bad Request")});
       },
       false, Outcome::Partial},
      {"a file cannot be opened",
       [](UpdaterTest&, const std::string& caseDir, support::SyncOrder) {
         ASSERT_EQ(::symlink("missing", (caseDir + "/b-dashboard.json").c_str()), 0);
       },
       false, Outcome::Partial},
      {"a malformed pattern",
       [](UpdaterTest& t, const std::string& caseDir, support::SyncOrder order) {
         ASSERT_EQ(::mkdir((caseDir + "/[x").c_str(), 0755), 0);
         // The second updater brings a new fake without answers, which is why the stale hit has to
         // be set once more below. The glob fails in either order, and its outcome is Failed
         // rather than Retry.
         t.makeUpdater(support::JoinPath(caseDir + "/[x", "*-dashboard.json"), order);
         t.fake->hits = {{1, "", "db/stale", "stale"}};
       },
       true, Outcome::Failed},
  };
  // Counts on over both orders, so no two passes share a directory and a file or link left by one
  // case can't be picked up by another.
  int serial = 0;
  for (auto order : kOrders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(order)) + ": " + c.description);
      const std::string caseDir = path(std::to_string(serial++));
      ASSERT_EQ(::mkdir(caseDir.c_str(), 0755), 0);
      makeUpdater(support::JoinPath(caseDir, "*-dashboard.json"), order);
      // The import of "{a}" names "{a}" as its uid, which differs from "stale", so the
      // import-first order deletes this hit too. Without that the delete cases would go untested
      // in one of the orders.
      fake->hits = {{1, "", "db/stale", "stale"}};
      std::ofstream(caseDir + "/a-dashboard.json") << "{a}";
      c.setup(*this, caseDir, order);
      auto result = updater->OnModify();
      EXPECT_EQ(result.error.has_value(), c.wantError);
      EXPECT_EQ(result.outcome, c.want);
    }
  }
}

TEST_F(UpdaterTest, ImportFirstDeletesNothingWhenAnImportFailed) {
  useOrder(support::SyncOrder::ImportFirst);
  fake->hits = {{1, "", "db/stale", "stale"}};
  dir.WriteFile("a-dashboard.json", "{a}");
  dir.WriteFile("b-dashboard.json", "{b}");
  dir.WriteFile("c-dashboard.json", "{c}");
  ASSERT_EQ(::symlink("missing", path("d-dashboard.json").c_str()), 0);
  // Three ways to fail side by side: b is refused, c gets no answer and d can't be opened. Any of
  // them keeps the run from deleting, and the last log line counts all three.
  fake->imports.emplace("{b}", ImportAnswer{refusal(400, "Bad Request")});
  fake->imports.emplace("{c}", support::Fail("Post http://h/api/dashboards/import: EOF"));
  const Counts before = Counts::Now();
  auto result = updater->OnModify();
  EXPECT_TRUE(result);
  EXPECT_EQ(result.outcome, Outcome::Retry);  // for the import that got no answer
  // There is no "search" either: a run that won't delete anything doesn't ask for the hits.
  EXPECT_EQ(calls, (Lines{"create {a}", "create {b}", "create {c}"}));
  EXPECT_EQ(log.Messages(),
            (Lines{"Creating dashboard from: " + path("a-dashboard.json"),
                   "Creating dashboard from: " + path("b-dashboard.json"),
                   "error: " + path("b-dashboard.json") + ": server answered 400 Bad Request: {\"message\":\"no\"}",
                   "Creating dashboard from: " + path("c-dashboard.json"),
                   "error: " + path("c-dashboard.json") + ": Post http://h/api/dashboards/import: EOF",
                   "Creating dashboard from: " + path("d-dashboard.json"),
                   "error: " + path("d-dashboard.json") + ": no such file or directory",
                   "not deleting anything: 3 imports failed"}));
  // One import and one refusal: the request without an answer and the file that was not sent count
  // as neither.
  EXPECT_EQ(Counts::Now() - before, (Counts{0, 1, 0, 1}));
}

TEST_F(UpdaterTest, ImportFirstDeletesOnlyTheDashboardsNoImportProduced) {
  useOrder(support::SyncOrder::ImportFirst);
  dir.WriteFile("a-dashboard.json", "{a}");
  dir.WriteFile("b-dashboard.json", "{b}");
  // a's title changed: the server moved it to a new uri under the same uid. b comes from a server
  // that names no uids.
  fake->imports.emplace("{a}", ImportAnswer{std::nullopt, "ua", "db/a-renamed"});
  fake->imports.emplace("{b}", ImportAnswer{std::nullopt, "", "db/b"});
  // Of these seven, three are kept: a-old because its uid is the one a's import named, b by its
  // uri because neither side has a uid, and team because it is a folder. The other four are
  // deleted, and the refusal for "gone" is logged without stopping "other" and "a-renamed".
  fake->hits = {{1, "", "db/stale", "stale"},  {2, "", "db/a-old", "ua"},
                {3, "", "db/b"},               {4, "", "db/team", "team", "dash-folder"},
                {5, "", "db/gone", "", "dash-db"}, {6, "", "db/other", "uo", "dash-db"},
                // Made by hand elsewhere, sharing the imported dashboard's slug: a uid tells them apart.
                {7, "", "db/a-renamed", "hand", "dash-db"}};
  fake->deletes.emplace("gone", refusal(404, "Not Found"));
  auto result = updater->OnModify();
  EXPECT_TRUE(result);
  // The 404 for "gone" leaves the outcome Clean, as other refused deletes do.
  EXPECT_EQ(result.outcome, Outcome::Clean);
  EXPECT_EQ(calls, (Lines{"create {a}", "create {b}", "search", "delete stale", "delete gone", "delete other",
                          "delete a-renamed"}));
  EXPECT_EQ(log.Messages(),
            (Lines{"Creating dashboard from: " + path("a-dashboard.json"),
                   "Creating dashboard from: " + path("b-dashboard.json"), "Retrieving existing dashboards",
                   "Deleting 4 dashboards", "Deleting dashboard: stale", "Deleting dashboard: gone",
                   "error: deleting gone: server answered 404 Not Found: {\"message\":\"no\"}",
                   "Deleting dashboard: other", "Deleting dashboard: a-renamed"}));
}

// A 2xx answer that imported nothing (a sign-in page after a redirect, an answer naming no
// dashboard) is a failed import: its line, no deletes, and no retry.
TEST_F(UpdaterTest, ImportFirstDeletesNothingWhenAnAnswerImportedNothing) {
  useOrder(support::SyncOrder::ImportFirst);
  dir.WriteFile("a-dashboard.json", "{a}");
  // The status is 200, but a Refusal is present, and that is what makes it a failed import.
  // Nothing may be judged by the status range alone.
  fake->imports.emplace("{a}", ImportAnswer{Refusal{200, "Post http://h/api/dashboards/import: redirected"}});
  fake->hits = {{1, "", "db/a"}};
  auto result = updater->OnModify();
  EXPECT_TRUE(result);
  EXPECT_EQ(result.outcome, Outcome::Partial);
  EXPECT_EQ(calls, (Lines{"create {a}"}));
  EXPECT_EQ(log.Messages(), (Lines{"Creating dashboard from: " + path("a-dashboard.json"),
                                   "error: " + path("a-dashboard.json") + ": Post http://h/api/dashboards/import: redirected",
                                   "not deleting anything: 1 imports failed"}));
}

// The drift check compares the server with what the last clean run left: the dashboards its
// imports produced (by uid, else uri), and the ones whose delete the server refused.
TEST_F(UpdaterTest, DriftCheckComparesWithTheLastCleanRun) {
  using Result = DriftCheck::Result;
  const GrafanaDashboard a{1, "", "db/a", "ua", "dash-db"};
  const GrafanaDashboard b{2, "", "db/b"};  // an old server's: no uid
  // The delete of this one is refused in every pass below, so it stays on the server and the check
  // has to expect it there.
  const GrafanaDashboard provisioned{3, "", "db/p", "up", "dash-db"};
  const GrafanaDashboard folder{4, "", "db/f", "uf", "dash-folder"};
  const GrafanaDashboard hand{5, "", "db/hand", "uh", "dash-db"};
  struct Case {
    const char* description;
    std::vector<GrafanaDashboard> hitsAtCheck;
    std::optional<std::string> searchError;
    DriftCheck::Result want;
    // `missing` counts the dashboards the imports produced that are gone, `foreign` the hits the
    // run can't account for. With no hits at all the result is 2 and not 3: a and b are missed,
    // while a refused delete merely explains a hit that is there. With b, provisioned and hand
    // listed, a is missing and hand is foreign, which gives 1 and 1.
    size_t missing, foreign;
  } cases[] = {
      {"as left", {a, b, provisioned, folder}, {}, Result::Agreed, 0, 0},
      {"all lost", {}, {}, Result::Drifted, 2, 0},
      {"one lost, one made by hand", {b, provisioned, hand}, {}, Result::Drifted, 1, 1},
      {"a uid-less hit is matched by uri", {a, GrafanaDashboard{9, "", "db/b"}, provisioned}, {}, Result::Agreed, 0, 0},
      {"no answer", {}, "Get http://h/api/search: EOF", Result::Failed, 0, 0},
  };
  for (auto order : kOrders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(order)) + ": " + c.description);
      useOrder(order);
      std::ofstream(path("a-dashboard.json")) << "{a}";
      std::ofstream(path("b-dashboard.json")) << "{b}";
      fake->imports.emplace("{a}", ImportAnswer{std::nullopt, "ua", "db/a"});
      fake->imports.emplace("{b}", ImportAnswer{std::nullopt, "", "db/b"});
      fake->hits = {a, b, provisioned, folder};
      fake->deletes.emplace("p", refusal(400, "Bad Request"));
      // The refused delete still counts as a clean run. That matters here, since a check after any
      // other outcome sends no search.
      ASSERT_EQ(updater->OnModify().outcome, Outcome::Clean);
      // The fake's hits don't follow from the requests, so the state of the server at the time of
      // the check is set here.
      fake->hits = c.hitsAtCheck;
      fake->searchError = c.searchError;
      calls.clear();
      DriftCheck check = updater->CheckForDrift();
      EXPECT_EQ(calls, Lines{"search"});
      EXPECT_EQ(check.result, c.want);
      EXPECT_EQ(check.missing, c.missing);
      EXPECT_EQ(check.foreign, c.foreign);
      // The check reports an error just when its search got no answer. Its result is then Failed,
      // and both counts stay zero.
      EXPECT_EQ(check.error.has_value(), c.searchError.has_value());
    }
  }
}

// Agreed also stands for "nothing to compare with": the check returns it without a request when
// the last run left no clean state behind.
TEST_F(UpdaterTest, NoDriftCheckAfterARunThatWasNotClean) {
  dir.WriteFile("a-dashboard.json", "{a}");
  fake->imports.emplace("{a}", ImportAnswer{refusal(400, "Bad Request")});
  ASSERT_EQ(updater->OnModify().outcome, Outcome::Partial);
  calls.clear();
  EXPECT_EQ(updater->CheckForDrift().result, DriftCheck::Result::Agreed);
  EXPECT_EQ(calls, Lines{});
}

// With a folder, the folder is found before anything else, every body names it, and only the
// dashboards in it are deleted, in either order.
TEST_F(UpdaterTest, AFolderIsTheOnlyGroundTouched) {
  // The last two values are the uid and id of the folder a hit lies in. They match the fake's
  // default folder, uid "team" and id 7.
  const GrafanaDashboard inFolder{1, "", "db/mine", "mine", "dash-db", "team", 7};
  // Has no folder uid, so the id 7 alone places it in the folder.
  const GrafanaDashboard oldServerInFolder{2, "", "db/old-mine", "", "", "", 7};
  const GrafanaDashboard inGeneral{3, "", "db/general", "general", "dash-db"};
  const GrafanaDashboard elsewhere{4, "", "db/other", "other", "dash-db", "ops", 8};
  // The id matches but the uid doesn't, and where a uid is given it decides. Matching by id alone
  // would delete a dashboard of another folder.
  const GrafanaDashboard sameIdOtherUid{5, "", "db/x", "x", "dash-db", "ops", 7};
  const GrafanaDashboard theFolder{6, "", "db/team", "team", "dash-folder"};
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    useOptions({.order = order, .folder = {"Platform", "Team"}});
    fake->hits = {inFolder, oldServerInFolder, inGeneral, elsewhere, sameIdOtherUid, theFolder};
    dir.WriteFile("a-dashboard.json", R"({"title":"A"})");
    calls.clear();
    auto result = updater->OnModify();
    EXPECT_EQ(result.outcome, Outcome::Clean);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "folder /Platform/Team");
    Lines deletes;
    // The deletes are picked out before comparing because their place among the other requests
    // differs between the two orders.
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(deletes), [](auto& c) { return c.starts_with("delete"); });
    EXPECT_EQ(deletes, (Lines{"delete mine", "delete old-mine"}));
    auto create = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("create"); });
    ASSERT_NE(create, calls.end());
    // The file holds a bare model without any folder. The updater has to put both values from the
    // folder's answer into the import body.
    EXPECT_NE(create->find(R"("folderUid":"team","folderId":7)"), std::string::npos) << *create;
  }
}

// Under leader election each request of a run is asked for first, reads as well as writes: a
// leader that lost its lease sends nothing more, not even the search.
TEST_F(UpdaterTest, ARequestTheCheckRefusesEndsTheRunThereAsPartial) {
  using support::SyncOrder;
  // What the updater makes of a bare model: the file's JSON wrapped in an import request that
  // overwrites and has no inputs.
  const std::string createA = R"(create {"dashboard":{"uid":"a"},"overwrite":true,"inputs":[]})";
  const std::string createB = R"(create {"dashboard":{"uid":"b"},"overwrite":true,"inputs":[]})";
  struct Case {
    const char* description;
    SyncOrder order;
    std::vector<std::string> folder;
    bool skipUnchanged;
    // With 2 allowed in delete-first order, the search and the delete of x pass and the question
    // for y is refused, so the calls are "search" and "delete x". With skipUnchanged one permitted
    // question leaves no entry in `calls`: 2 allowed show just "read a", and 3 show the read and
    // its import.
    int allowed;  // requests the check lets through before it says no
    Lines calls;
  } cases[] = {
      {"delete-first: before the search", SyncOrder::DeleteFirst, {}, false, 0, {}},
      {"delete-first: before the first delete", SyncOrder::DeleteFirst, {}, false, 1, {"search"}},
      {"delete-first: between two deletes", SyncOrder::DeleteFirst, {}, false, 2, {"search", "delete x"}},
      {"delete-first: before the first import", SyncOrder::DeleteFirst, {}, false, 3,
       {"search", "delete x", "delete y"}},
      {"import-first: between two imports", SyncOrder::ImportFirst, {}, false, 1, {createA}},
      {"import-first: before the search", SyncOrder::ImportFirst, {}, false, 2,
       {createA, createB}},
      {"import-first: before the stale one's delete", SyncOrder::ImportFirst, {}, false, 3,
       {createA, createB, "search"}},
      {"skip-unchanged: before the run's first read", SyncOrder::ImportFirst, {}, true, 0, {}},
      {"skip-unchanged: between a read and its import", SyncOrder::ImportFirst, {}, true, 2, {"read a"}},
      {"skip-unchanged: before the second read", SyncOrder::ImportFirst, {}, true, 3,
       {"read a", createA}},
      {"the service's folder is not even looked up", SyncOrder::ImportFirst, {"Team"}, false, 0, {}},
  };
  dir.WriteFile("a-dashboard.json", R"({"uid":"a"})");
  dir.WriteFile("b-dashboard.json", R"({"uid":"b"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The lambda below refers to this variable, so the updater must not run again once this pass
    // is over. The next useOptions replaces it before that could happen.
    int asked = 0;
    useOptions({.order = c.order,
                .folder = c.folder,
                .skipUnchanged = c.skipUnchanged,
                .maySend = [&, allowed = c.allowed]() -> Expected<void> {
                  // Counts the refused question as well, so after a run that stopped at the first
                  // no, `asked` is one more than `allowed`.
                  if (asked++ < allowed) return {};
                  return support::Fail("not leading (lease ns/dashsync)");
                }});
    // Neither uid is that of a file, so both hits are due for deletion in either order, and the
    // search is followed by "delete x" and "delete y" if the check lets them through.
    fake->hits = {{1, "", "db/x", "x"}, {2, "", "db/y", "y"}};
    calls.clear();
    auto result = updater->OnModify();
    // Partial and with an error: the run was broken off, yet it doesn't ask for a retry, unlike a
    // request that got no answer.
    EXPECT_EQ(result.outcome, Outcome::Partial);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(), "not leading (lease ns/dashsync)");
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(asked, c.allowed + 1) << "asked once more after it said no: never";
  }
}

TEST_F(UpdaterTest, AFolderThatCannotBeFoundEndsTheRunBeforeAnyChange) {
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    useOptions({.order = order, .folder = {"Platform", "Team"}});
    // The lookup itself failed, so the updater has no folder to compare hits with. Going on would
    // mean not knowing which dashboards it may delete or where the imports belong.
    fake->folder = support::Fail(R"(folder "Platform/Team": server answered 500 Internal Server Error)");
    fake->hits = {{1, "", "db/a", "a", "dash-db", "team", 7}};
    dir.WriteFile("a-dashboard.json", R"({"title":"A"})");
    calls.clear();
    auto result = updater->OnModify();
    EXPECT_EQ(result.outcome, Outcome::Retry);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(), R"(folder "Platform/Team": server answered 500 Internal Server Error)");
    // The titles are joined without a leading slash here, unlike in the fake's record of the same
    // lookup.
    EXPECT_EQ(result.logFields.folder, "Platform/Team");
    EXPECT_EQ(calls, Lines{"folder /Platform/Team"});
  }
}

// Two files of one run with the same uid: the first is imported, the later one is a failed import
// (so the import-first order deletes nothing).
TEST_F(UpdaterTest, OneFilePerUid) {
  useOrder(support::SyncOrder::ImportFirst);
  dir.WriteFile("a-dashboard.json", R"({"uid":"same","title":"A"})");
  dir.WriteFile("b-dashboard.json", R"({"dashboard":{"uid":"same","title":"B"},"overwrite":true})");
  dir.WriteFile("c-dashboard.json", R"({"title":"C"})");
  fake->hits = {{1, "", "db/stale", "stale"}};
  auto result = updater->OnModify();
  EXPECT_EQ(result.outcome, Outcome::Partial);
  // The imports of a and c. The file b fails before a request is sent, and its failure also keeps
  // the stale hit from being searched for.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(log.Messages(), (Lines{"Creating dashboard from: " + path("a-dashboard.json"),
                                   "Creating dashboard from: " + path("b-dashboard.json"),
                                   "error: " + path("b-dashboard.json") + ": uid same is also in " +
                                       path("a-dashboard.json"),
                                   "Creating dashboard from: " + path("c-dashboard.json"),
                                   "not deleting anything: 1 imports failed"}));
}

TEST_F(UpdaterTest, AVersionMismatchOfAnImportRequestSaysWhatToDo) {
  const std::string request = R"({"dashboard":{"uid":"a","title":"A"}})";
  const std::string overwriting = R"({"dashboard":{"uid":"b","title":"B"},"overwrite":true})";
  dir.WriteFile("a-dashboard.json", request);
  dir.WriteFile("b-dashboard.json", overwriting);
  const Refusal mismatch{412, "Post http://h/api/dashboards/import: server answered 412 Precondition Failed"};
  // The fake finds the refusal by the exact bytes, so it is given just if an import request leaves
  // as it stands in the file. If the updater rewrote it, the import would succeed and the Partial
  // below would fail.
  fake->imports.emplace(request, ImportAnswer{mismatch});
  fake->imports.emplace(overwriting, ImportAnswer{mismatch});
  EXPECT_EQ(updater->OnModify().outcome, Outcome::Partial);
  auto lines = log.Messages();
  EXPECT_EQ(lines[3], "error: " + path("a-dashboard.json") + ": " + mismatch.Message +
                          "; the file's import request needs \"overwrite\": true");
  EXPECT_EQ(lines[5], "error: " + path("b-dashboard.json") + ": " + mismatch.Message);
}

// The server's datasources are read once per run, only when a file needs them; without an
// answer every file that needed them fails, and the run asks for a retry.
TEST_F(UpdaterTest, DatasourcesAreReadOncePerRunWhenNeeded) {
  // The percent sign is a placeholder that `write` replaces with a title, so two files share the
  // same input and differ in their content.
  const std::string exported =
      R"({"title":"%","__inputs":[{"name":"DS_PROM","type":"datasource","pluginId":"prometheus"}]})";
  auto write = [&](const char* name, const char* title) {
    std::string content = exported;
    content.replace(content.find('%'), 1, title);
    dir.WriteFile(name, content);
  };
  write("a-dashboard.json", "A");
  write("b-dashboard.json", "B");
  dir.WriteFile("c-dashboard.json", R"({"title":"C"})");
  // One datasource of the type the input asks for, so the input can be filled in from it.
  fake->datasources = grafana::DatasourceList{std::nullopt, {{"prom-1", "Prometheus", "prometheus", true}}};
  EXPECT_EQ(updater->OnModify().outcome, Outcome::Clean) << log.Raw();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "datasources"), 1);
  // Bodies without DS_PROM are passed over, as the file c has no inputs to fill.
  for (const auto& call : calls) {
    if (call.find("DS_PROM") != std::string::npos) {
      EXPECT_NE(call.find(R"("value":"prom-1")"), std::string::npos) << call;
    }
  }

  // The same updater runs again, and one new read is expected: the list is kept for a run and not
  // for the updater's lifetime.
  calls.clear();
  fake->datasources = support::Fail("Get http://h/api/datasources: connection refused");
  auto result = updater->OnModify();
  EXPECT_EQ(result.outcome, Outcome::Retry);
  // A failed read is remembered as well. Two files need the list, yet the server is asked once,
  // and b's line repeats the cause that a ran into.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "datasources"), 1);
  auto lines = log.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "error: " + path("b-dashboard.json") +
                           ": input DS_PROM: Get http://h/api/datasources: connection refused"),
            1);

  calls.clear();
  fake->datasources =
      grafana::DatasourceList{Refusal{403, "Get http://h/api/datasources: server answered 403 Forbidden"}};
  // An answer that refuses the list is Partial and not Retry: the server did answer, and the log
  // line tells how to do without the list.
  EXPECT_EQ(updater->OnModify().outcome, Outcome::Partial);
  // The log keeps the lines of all three runs, so the line is looked for by its full text, which
  // differs from that of the second run.
  lines = log.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "error: " + path("b-dashboard.json") +
                           ": input DS_PROM: Get http://h/api/datasources: server answered 403 Forbidden; "
                           "map the inputs in DASHSYNC_DATASOURCES"),
            1);
}

// A dashboard answer holding `model` in the folder `folderUid`, as a server answers it.
grafana::StoredDashboard storedAs(const std::string& model, std::optional<std::string> folderUid = "") {
  const std::string head = R"({"dashboard":)";
  // The third and fourth values are where the model starts in the body and how long it is. The
  // head has 13 characters, so for the model `{"uid":"a"}` they are 13 and 11. An empty folderUid
  // means outside any folder; nullopt means that the answer doesn't say.
  return {std::nullopt, head + model + R"(,"meta":{"version":4}})", head.size(), model.size(), std::move(folderUid)};
}

// With skipUnchanged each file whose body names a uid costs one read of what the server holds
// under it, by any process, the first run of a new one too: the same model in the folder the
// import would put it in is not imported again (and counts as imported); anything else is.
TEST_F(UpdaterTest, FilesTheServerHoldsAsTheyWouldBeStoredAreSkipped) {
  // Differs from the stored form in ways that must not count: the order of the keys, 1.50 against
  // 1.5, the inputs list with ${DS} in place of c1, and the id and version that the server adds. A
  // comparison of the bytes would import the file in every run.
  const std::string file = R"({"uid":"a","title":"A","__inputs":[{"name":"DS","type":"constant","value":"c1"}],)"
                           R"("panels":[{"datasource":"${DS}","gridPos":{"w":1.50,"h":8}}]})";
  const std::string asStored = R"({"id":9,"panels":[{"datasource":"c1","gridPos":{"h":8,"w":1.5}}],"title":"A",)"
                               R"("uid":"a","version":4})";
  const grafana::Folder team{"team", 7, "Team"};
  struct Case {
    const char* description;
    // A refusal of any status, even a gateway's, only means that there is nothing to compare, so
    // the file is imported and the run stays Clean. A model that isn't valid UTF-8 ends the same
    // way. A read without an answer is different: it fails the file and asks for a retry.
    Expected<grafana::StoredDashboard> stored;
    bool skipped;
    Outcome want = Outcome::Clean;
    std::vector<std::string> folder = {};  // the service's folder
  } cases[] = {
      {"held as it would be stored", storedAs(asStored), true},
      {"held in the service's folder", storedAs(asStored, "team"), true, Outcome::Clean, {"Team"}},
      {"edited by hand", storedAs(R"({"uid":"a","title":"A, edited","panels":[]})"), false},
      {"an input's value changed", storedAs(R"({"id":9,"panels":[{"datasource":"c0","gridPos":{"h":8,"w":1.5}}],)"
                                            R"("title":"A","uid":"a","version":4})"),
       false},
      {"moved to another folder by hand", storedAs(asStored, "other"), false},
      {"moved out of the service's folder", storedAs(asStored), false, Outcome::Clean, {"Team"}},
      {"no folder uid in the answer", storedAs(asStored, std::nullopt), false},
      {"deleted by hand", grafana::StoredDashboard{Refusal{404, "server answered 404 Not Found"}}, false},
      {"the read refused", grafana::StoredDashboard{refusal(500, "Internal Server Error")}, false},
      {"the read refused by a gateway", grafana::StoredDashboard{refusal(503, "Service Unavailable")}, false},
      {"what cannot be compared", storedAs("{\"uid\":\"a\",\"title\":\"\xFF\"}"), false},
      {"the read gets no answer", support::Fail("Get http://h/api/dashboards/uid/a: EOF"), false, Outcome::Retry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    useOptions({.order = support::SyncOrder::ImportFirst, .folder = c.folder, .skipUnchanged = true});
    fake->folder = team;
    fake->stored.emplace("a", c.stored);
    // The hit has the file's uid and lies where the service may delete. The expected calls end
    // with "search", so a skipped file has to count as one that holds its dashboard; otherwise the
    // hit would be deleted as stale.
    fake->hits = {{1, "", "db/a", "a", "dash-db", c.folder.empty() ? "" : "team", c.folder.empty() ? 0 : 7}};
    dir.WriteFile("a-dashboard.json", file);
    testlib::LogCapture runLog;
    calls.clear();
    const uint64_t skippedBefore = support::ProcessMetrics().dashboardsSkipped;
    auto result = updater->OnModify();
    EXPECT_EQ(result.outcome, c.want);
    Lines want;
    if (!c.folder.empty()) want.push_back("folder /Team");
    want.push_back("read a");
    // A file whose read got no answer isn't imported, and as a failed file it also keeps the run
    // from searching and deleting. The checks below would not fit, so the pass ends here.
    if (c.want == Outcome::Retry) {
      EXPECT_EQ(calls, want) << "nothing imported, nothing deleted";
      continue;
    }
    // Compared by its beginning only, as the body is the import request built from the file.
    if (!c.skipped) want.push_back("create ");
    want.push_back("search");
    // The loop below indexes `calls` by the length of `want`, so the lengths have to agree first.
    ASSERT_EQ(calls.size(), want.size()) << testing::PrintToString(calls);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(calls[i].starts_with(want[i])) << calls[i];
    EXPECT_EQ(support::ProcessMetrics().dashboardsSkipped - skippedBefore, c.skipped ? 1u : 0u);
    const auto lines = runLog.Messages();
    // In this order the files come before the search, so the first line of the run is the one
    // about the file.
    EXPECT_EQ(lines.front(), (c.skipped ? "Unchanged dashboard from: " : "Creating dashboard from: ") +
                                 path("a-dashboard.json"));
  }
}

// Bodies that are not compared are imported without a read: not JSON objects, import requests
// that do not overwrite, and models whose folder or inputs cannot be told.
TEST_F(UpdaterTest, BodiesThatCannotBeComparedAreImportedWithoutARead) {
  useOptions({.order = support::SyncOrder::ImportFirst, .skipUnchanged = true});
  dir.WriteFile("a-dashboard.json", "not json");
  dir.WriteFile("b-dashboard.json", R"({"dashboard":{"uid":"b"}})");
  dir.WriteFile("c-dashboard.json", R"({"dashboard":{"uid":"c"},"overwrite":true,"folderId":3})");
  dir.WriteFile("d-dashboard.json", R"({"dashboard":{"uid":"d","__inputs":[{"name":"X","type":"constant"}]},)"
                                    R"("overwrite":true})");
  // The server is given a model for each of these uids. If the updater did ask, the read would be
  // answered and show up in the list below, and not just end in a 404.
  for (const char* uid : {"b", "c", "d"}) fake->stored.emplace(uid, storedAs(R"({"uid":")" + std::string(uid) + "\"}"));
  updater->OnModify();
  Lines reads;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(reads), [](auto& c) { return c.starts_with("read"); });
  EXPECT_EQ(reads, Lines{});
  // All four are sent, the text that isn't JSON included: whether it is a dashboard is left to the
  // server to say.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("create"); }), 4);
}

TEST_F(UpdaterTest, KeysLinkedAfterTheSwitchAreAllImported) {
  std::map<std::string, std::string> first{{"old-dashboard.json", "{old}"}};
  std::map<std::string, std::string> second;
  for (int i = 0; i < 1000; ++i) {
    // Numbers from 1000 to 1999 make every new name, and with it every new content, begin with 1.
    // The count of "create {1" below therefore leaves out the old key.
    std::string name = std::to_string(1000 + i) + "-dashboard.json";
    second.emplace(name, "{" + name + "}");
  }
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    testlib::TempDir volumeDir;
    testlib::KubeletVolume volume(volumeDir.Path());
    volume.Switch(first);
    volume.Relink();
    makeUpdater(support::JoinPath(volumeDir.Path(), "*-dashboard.json"), order);
    testlib::LogCapture runLog;
    // The run starts right after the switch, as the watch sees it; the links come later, from
    // another thread.
    volume.Switch(second);
    // The new keys can't be listed until this thread has linked them 20 ms later, so a run that
    // listed the directory once and at once would miss them.
    auto linker = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(20ms);
      volume.Relink();
    });
    auto result = updater->OnModify();
    // Waits for the thread before the volume and its directory go out of scope, and rethrows
    // whatever the thread threw.
    linker.get();
    EXPECT_TRUE(result);
    size_t created = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("create {1"); });
    EXPECT_EQ(created, 1000u);
    // The run overlaps with the relinking, and no entry caught in between may be reported as a
    // file that can't be read.
    for (const auto& line : runLog.Messages()) EXPECT_FALSE(line.starts_with("error:")) << line;
    // The list outlives the updater, so without this the second order would also count the imports
    // of the first.
    calls.clear();
  }
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// Files held in memory, as discovery hands them over.
class FakeSource final : public FileSource {
 public:
  std::vector<SourceFile> files;
  // Parts of the source whose files aren't known yet. As long as one is listed, a missing file is
  // no proof that its dashboard is stale, so the updater deletes nothing.
  std::vector<std::string> unknown;
  // Hands out a copy, so a test can change `files` between two runs of one updater.
  std::expected<std::vector<SourceFile>, Failure> List() override { return files; }
  std::vector<std::string> Unknown() const override { return unknown; }
};

// The name is what the log lines show, the key is what a missing uid is taken from, and `folder`
// holds titles below the service's own folder. The bytes are shared and constant, so copies of a
// SourceFile refer to the same content.
SourceFile inMemory(std::string name, std::string key, std::string bytes, std::vector<std::string> folder = {}) {
  return {.name = std::move(name), .fileName = std::move(key),
          .bytes = std::make_shared<const std::string>(std::move(bytes)), .folder = std::move(folder)};
}

// Has no SetUp, unlike the fixture for files on disk: `fake`, `source` and the updater are empty
// until a test calls make.
class SourceTest : public ::testing::Test {
 public:
  testlib::LogCapture log;
  Lines calls;
  FakeDashboards* fake = nullptr;
  FakeSource* source = nullptr;
  std::optional<GrafanaDashboardUpdater> updater;

  // Both raw pointers are taken before the moves and stay good until the next make, which replaces
  // the updater with everything it owns. `calls` isn't cleared here.
  void make(UpdaterOptions options) {
    auto client = std::make_unique<FakeDashboards>(&calls);
    fake = client.get();
    auto files = std::make_unique<FakeSource>();
    source = files.get();
    updater.emplace(std::move(client), std::move(files), std::move(options));
  }
  // Keeps the order of the picked calls, for tests where other requests in between don't matter or
  // depend on the sync order.
  Lines callsStarting(std::string_view prefix) const {
    Lines picked;
    for (const auto& call : calls) {
      if (call.starts_with(prefix)) picked.push_back(call);
    }
    return picked;
  }
};

TEST_F(SourceTest, FilesGoToTheirOwnFoldersBelowTheServicesOne) {
  make({.order = support::SyncOrder::ImportFirst, .folder = {"Platform"}, .subfolders = true});
  fake->folder = grafana::Folder{"platform", 7, "Platform"};
  // A file's titles are put behind the service's own, so {"Team", "Db"} below "Platform" is looked
  // up as "/Platform/Team/Db". The plain "/Platform" has no entry and gets `folder`.
  fake->folders.emplace("/Platform/Team/Db", grafana::Folder{"db", 9, "Db", "team"});
  fake->folders.emplace("/Platform/Broken", support::Fail("folder \"Platform\"/\"Broken\": Get u: no answer"));
  SourceFile badFolder = inMemory("ns/c/bad.json", "bad.json", R"({"title":"Bad"})");
  // An error the source attached to one file: the updater logs it under the file's name, counts
  // the file as failed and sends nothing for it.
  badFolder.error = "annotation grafana_folder \"a//b\": want TITLE or TITLE/TITLE..., no level empty";
  source->files = {inMemory("ns/a/x-dashboard.json", "x-dashboard.json", R"({"title":"X"})"),
                   inMemory("ns/b/y.json", "y.json", R"({"title":"Y"})", {"Team", "Db"}),
                   inMemory("ns/b/z.json", "z.json", R"({"title":"Z"})", {"Team", "Db"}),
                   badFolder,
                   inMemory("ns/d/w.json", "w.json", R"({"title":"W"})", {"Broken"})};
  auto result = updater->OnModify();
  // Retry because the lookup of "Broken" got no answer. The bad annotation alone would have made
  // the run Partial.
  EXPECT_EQ(result.outcome, Outcome::Retry);
  // Each folder is looked up once a run, however many files it holds.
  EXPECT_EQ(callsStarting("folder"), (Lines{"folder /Platform", "folder /Platform/Team/Db", "folder /Platform/Broken"}));
  Lines creates = callsStarting("create");
  // The files x, y and z. The one with the bad annotation and the one whose folder wasn't found
  // are not sent, and they are the 2 failed imports in the last log line.
  ASSERT_EQ(creates.size(), 3u);
  // The uid of a model without one comes from the key less "-dashboard.json", else less ".json".
  EXPECT_NE(creates[0].find(R"("uid":"x")"), std::string::npos) << creates[0];
  EXPECT_NE(creates[0].find(R"("folderUid":"platform","folderId":7)"), std::string::npos) << creates[0];
  EXPECT_NE(creates[1].find(R"("uid":"y")"), std::string::npos) << creates[1];
  EXPECT_NE(creates[1].find(R"("folderUid":"db","folderId":9)"), std::string::npos) << creates[1];
  EXPECT_NE(creates[2].find(R"("folderUid":"db","folderId":9)"), std::string::npos) << creates[2];
  EXPECT_EQ(log.Messages(),
            (Lines{"Creating dashboard from: ns/a/x-dashboard.json", "Creating dashboard from: ns/b/y.json",
                   "Creating dashboard from: ns/b/z.json", "Creating dashboard from: ns/c/bad.json",
                   "error: ns/c/bad.json: annotation grafana_folder \"a//b\": want TITLE or TITLE/TITLE..., no level empty",
                   "Creating dashboard from: ns/d/w.json",
                   "error: ns/d/w.json: folder \"Platform\"/\"Broken\": Get u: no answer",
                   "not deleting anything: 2 imports failed"}));
}

TEST_F(SourceTest, GzipContentIsInflated) {
  make({.order = support::SyncOrder::ImportFirst});
  // {"title":"G"} as gzip.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x2a\xc9\x2c\xc9\x49\x55\xb2"
                         "\x52\x72\x57\xaa\x05\x00\x2d\x39\xd2\x61\x0d\x00\x00\x00", 33);
  // The second file keeps the first 20 of the 33 bytes. That is more than the 10 bytes of a gzip
  // header, so it is still recognised as gzip and fails while being inflated, not by being sent as
  // it is.
  source->files = {inMemory("ns/a/g.json", "g.json", gzip), inMemory("ns/a/h.json", "h.json", gzip.substr(0, 20))};
  auto result = updater->OnModify();
  EXPECT_EQ(result.outcome, Outcome::Partial);
  Lines creates = callsStarting("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_NE(creates[0].find(R"({"title":"G","uid":"g"})"), std::string::npos) << creates[0];
  // Index 2, behind the two lines that announce g and h: g went through without a line of its own.
  EXPECT_EQ(log.Messages().at(2), "error: ns/a/h.json: corrupt gzip data: unexpected end of file");
}

TEST_F(SourceTest, WithSubfoldersEveryFolderBelowIsGroundAndNoFolderIsDeleted) {
  // A folder's hit carries its own id first and its parent's uid and id last. That links deeper
  // (10) to sub (9) and sub to the service's folder (7), and the updater has to follow the chain
  // to know what lies below "Team".
  const GrafanaDashboard sub{9, "", "db/sub", "sub", "dash-folder", "team", 7};
  const GrafanaDashboard deeper{10, "", "db/deeper", "deeper", "dash-folder", "sub", 9};
  const GrafanaDashboard elsewhere{11, "", "db/ops", "ops", "dash-folder"};
  const GrafanaDashboard inTeam{1, "", "db/in-team", "in-team", "dash-db", "team", 7};
  const GrafanaDashboard inSub{2, "", "db/in-sub", "in-sub", "dash-db", "sub", 9};
  const GrafanaDashboard inDeeper{3, "", "db/in-deeper", "in-deeper", "dash-db", "deeper", 10};
  // Names its folder by id alone. It counts as below "Team" because 9 is the id of the hit for
  // sub.
  const GrafanaDashboard oldServerInSub{4, "", "db/old-sub", "", "", "", 9};
  const GrafanaDashboard inOps{5, "", "db/in-ops", "in-ops", "dash-db", "ops", 11};
  const GrafanaDashboard inGeneral{6, "", "db/general", "general", "dash-db"};
  const GrafanaDashboard kept{8, "", "db/kept", "kept", "dash-db", "sub", 9};
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    make({.order = order, .folder = {"Team"}, .subfolders = true});
    // Folder hits come in any order: the deepest first here.
    fake->hits = {deeper, inDeeper, sub, elsewhere, inTeam, inSub, oldServerInSub, inOps, inGeneral, kept};
    source->files = {inMemory("ns/a/kept.json", "kept.json", R"({"title":"Kept"})")};
    calls.clear();
    EXPECT_EQ(updater->OnModify().outcome, Outcome::Clean);
    Lines deletes = callsStarting("delete");
    // Sorted on both sides, since the test is about which dashboards are deleted and not in what
    // order.
    std::sort(deletes.begin(), deletes.end());
    Lines want{"delete in-deeper", "delete in-sub", "delete in-team", "delete old-sub"};
    // The key kept.json gives the file the uid "kept". Import-first recognises the hit by it and
    // keeps it, while delete-first removes all that lies in its folders and then imports the file
    // again.
    if (order == support::SyncOrder::DeleteFirst) want.push_back("delete kept");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deletes, want);
  }
  // Without a folder of its own the whole server is the ground, folders still never deleted.
  make({.order = support::SyncOrder::DeleteFirst, .subfolders = true});
  // Both dashboards are deleted wherever they lie, and the folder's hit is passed over.
  fake->hits = {sub, inOps, inGeneral};
  calls.clear();
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(callsStarting("delete"), (Lines{"delete in-ops", "delete general"}));
}

TEST_F(SourceTest, AnUnknownPartDeletesNothingInEitherOrder) {
  for (auto order : kOrders) {
    SCOPED_TRACE(name(order));
    make({.order = order, .subfolders = true});
    // Stale in either order, so it would be deleted if the unknown parts didn't hold the run back.
    fake->hits = {{1, "", "db/stale", "stale", "dash-db"}};
    source->files = {inMemory("a/m/x.json", "x.json", R"({"title":"X"})")};
    source->unknown = {"b", "c"};
    calls.clear();
    auto result = updater->OnModify();
    // Partial though the one import worked: the run left its deletions undone, and `incomplete`
    // tells the caller that this was the reason.
    EXPECT_EQ(result.outcome, Outcome::Partial);
    EXPECT_TRUE(result.incomplete);
    // Delete-first would otherwise begin with the search. It is left out too, as its answer would
    // go unused.
    EXPECT_TRUE(callsStarting("search").empty());
    EXPECT_TRUE(callsStarting("delete").empty());
    EXPECT_EQ(callsStarting("create").size(), 1u);
    Lines messages = log.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "not deleting anything: the ConfigMaps of b are not known yet"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "not deleting anything: the ConfigMaps of c are not known yet"),
              messages.end());
    // Nothing to compare with: no drift check follows such a run.
    calls.clear();
    EXPECT_EQ(updater->CheckForDrift().result, DriftCheck::Result::Agreed);
    EXPECT_TRUE(calls.empty());
  }
}

// A dashboard that no file holds any more is kept until no file has held it for the delay, and a
// run then deletes it; one that a file holds again meanwhile (a move between two ConfigMaps) is
// never deleted, and a later removal starts its delay afresh.
TEST_F(SourceTest, APruneDelayKeepsWhatNoFileHoldsUntilItEnds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  // The updater reads its time through a lambda that refers to this variable, so the test moves
  // the clock by assigning to it and needs no waiting.
  Clock::time_point now = t0;
  make({.order = support::SyncOrder::ImportFirst, .pruneDelay = 30s, .now = [&] { return now; }});
  const GrafanaDashboard x{1, "", "db/x", "x", "dash-db"};
  const GrafanaDashboard y{2, "", "db/y", "y", "dash-db"};
  const SourceFile fileX = inMemory("ns/a/x.json", "x.json", R"({"uid":"x","title":"X"})");
  const SourceFile fileY = inMemory("ns/b/y.json", "y.json", R"({"uid":"y","title":"Y"})");
  // Expected once for each delay, in the run that first finds y without a file. Later runs within
  // the same delay keep it silently.
  const std::string keptY = "Keeping dashboard: y (no file holds it; deleted after 30 s)";
  struct Step {
    const char* description;
    std::chrono::seconds at;  // since t0
    std::vector<SourceFile> files;
    std::vector<GrafanaDashboard> hits;
    Lines wantLines;  // after the imports
    // The end of the delay, counted from the run that first missed the file: noted at 40 s it is
    // 70 s, and after a file held y at 42 s, a removal seen at 65 s makes it 95 s. The end itself
    // is included, so the run at exactly 30 s deletes.
    std::optional<std::chrono::seconds> wantPruneDue;
    uint64_t wantPending;
  } steps[] = {
      {"y is without a file: kept", 0s, {fileX}, {x, y},
       {"Retrieving existing dashboards", keptY, "Deleting 0 dashboards"}, 30s, 1},
      {"still within the delay: kept, no second line", 10s, {fileX}, {x, y},
       {"Retrieving existing dashboards", "Deleting 0 dashboards"}, 30s, 1},
      {"the delay ended: deleted", 30s, {fileX}, {x, y},
       {"Retrieving existing dashboards", "Deleting 1 dashboards", "Deleting dashboard: y"}, std::nullopt, 0},
      {"y gone from the server: nothing noted", 31s, {fileX}, {x},
       {"Retrieving existing dashboards", "Deleting 0 dashboards"}, std::nullopt, 0},
      {"y is back on the server without a file: a fresh delay", 40s, {fileX}, {x, y},
       {"Retrieving existing dashboards", keptY, "Deleting 0 dashboards"}, 70s, 1},
      {"a file holds y again (the key added to another ConfigMap)", 42s, {fileX, fileY}, {x, y},
       {"Retrieving existing dashboards", "Deleting 0 dashboards"}, std::nullopt, 0},
      {"removed once more: its delay starts afresh", 65s, {fileX}, {x, y},
       {"Retrieving existing dashboards", keptY, "Deleting 0 dashboards"}, 95s, 1},
      {"still kept where the first delay would have ended", 75s, {fileX}, {x, y},
       {"Retrieving existing dashboards", "Deleting 0 dashboards"}, 95s, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.description);
    now = t0 + step.at;
    source->files = step.files;
    fake->hits = step.hits;
    calls.clear();
    testlib::LogCapture runLog;
    RunResult result = updater->OnModify();
    // A kept dashboard is no failure: the run is clean, and the drift check counts it as left.
    EXPECT_EQ(result.outcome, Outcome::Clean);
    Lines lines = runLog.Messages();
    // Taken out because their number depends on the files of a step, while wantLines is about what
    // follows the imports.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("Creating dashboard from:"); });
    EXPECT_EQ(lines, step.wantLines);
    std::optional<Clock::time_point> wantDue;
    if (step.wantPruneDue) wantDue = t0 + *step.wantPruneDue;
    EXPECT_EQ(result.pruneDue, wantDue);
    // Compared as it stands and not as a difference: it holds the number waiting after the latest
    // run and goes back to 0 when none is.
    EXPECT_EQ(support::ProcessMetrics().dashboardsPendingPrune, step.wantPending);
    // Applies the run's deletes to the fake, whose hits don't change by themselves. Otherwise y
    // would still be listed after its deletion, and the drift check would find a dashboard that
    // the run hadn't left.
    std::erase_if(fake->hits, [&](const GrafanaDashboard& hit) {
      return std::find(calls.begin(), calls.end(), "delete " + hit.Slug()) != calls.end();
    });
    EXPECT_EQ(updater->CheckForDrift().result, DriftCheck::Result::Agreed);
  }
}

// A run that deletes nothing (an import failed, a namespace not known yet) still saw a file hold
// the dashboard again: its noted time ends there, so a later removal starts a fresh delay.
TEST_F(SourceTest, ARunThatDeletesNothingStillEndsTheDelayOfWhatAFileHoldsAgain) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  make({.order = support::SyncOrder::ImportFirst, .pruneDelay = 30s, .now = [&] { return now; }});
  const GrafanaDashboard y{2, "", "db/y", "y", "dash-db"};
  const SourceFile fileY = inMemory("ns/b/y.json", "y.json", R"({"uid":"y","title":"Y"})");
  SourceFile broken = inMemory("ns/c/z.json", "z.json", "");
  // Makes this file a failed import, and in import-first order one failed import is enough to keep
  // the whole run from deleting.
  broken.error = "binaryData \"z.json\": illegal base64 data at input byte 0";
  fake->hits = {y};

  source->files = {};
  EXPECT_EQ(updater->OnModify().pruneDue, t0 + 30s) << "y noted without a file";
  now = t0 + 5s;
  source->files = {fileY, broken};
  EXPECT_EQ(updater->OnModify().outcome, Outcome::Partial) << "z failed: nothing deleted";
  // Past the first delay, which would have ended at 30 s. If the run at 5 s had left the noted
  // time in place, y would be deleted here.
  now = t0 + 40s;
  source->files = {};
  calls.clear();
  RunResult result = updater->OnModify();
  EXPECT_EQ(calls, (Lines{"search"})) << "y is not deleted: a file held it until now";
  // The delay begins with this run: 40 s plus 30 s.
  EXPECT_EQ(result.pruneDue, t0 + 70s);
}

}  // namespace
}  // namespace updater
