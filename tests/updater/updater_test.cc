#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <optional>

#include "support/path.h"
#include "testlib/log_capture.h"
#include "testlib/temp_dir.h"

namespace updater {
namespace {

using grafana::GrafanaDashboard;
using support::Expected;
using Lines = std::vector<std::string>;

// Records every request in order; answers from the fields below.
class FakeDashboards final : public grafana::DashboardsInterface {
 public:
  Lines* calls;
  std::vector<GrafanaDashboard> hits;
  std::optional<std::string> searchError;
  std::optional<std::string> deleteErrorFor;  // the slug whose delete fails
  std::optional<std::string> createError;     // every import fails with this

  explicit FakeDashboards(Lines* calls) : calls(calls) {}

  Expected<void> LoadToken() override { return {}; }
  Expected<grafana::ImportAnswer> Create(support::Reader& body) override {
    std::string content;
    std::array<char, 7> buf;  // small, so the stream is read in several pieces
    for (;;) {
      auto n = body.Read(buf);
      if (!n) {
        calls->push_back("create failed: " + n.error().Message());
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
    calls->push_back("create " + content);
    if (createError) return support::Fail(*createError);
    return grafana::ImportAnswer{};
  }
  Expected<std::optional<grafana::Refusal>> Delete(const GrafanaDashboard& hit) override {
    calls->push_back("delete " + hit.Slug());
    if (deleteErrorFor == hit.Slug()) return support::Fail("delete refused");
    return std::nullopt;
  }
  Expected<std::vector<GrafanaDashboard>> Search() override {
    calls->push_back("search");
    if (searchError) return support::Fail(*searchError);
    return hits;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  testlib::TempDir dir;
  testlib::LogCapture log;
  Lines calls;
  FakeDashboards* fake = nullptr;
  std::optional<GrafanaDashboardUpdater> updater;

  void SetUp() override { makeUpdater(support::JoinPath(dir.Path(), "*-dashboard.json")); }
  void makeUpdater(const std::string& glob) {
    auto client = std::make_unique<FakeDashboards>(&calls);
    fake = client.get();
    updater.emplace(std::move(client), glob);
  }
  std::string path(const std::string& name) { return dir.Sub(name); }
};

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
  fake->deleteErrorFor = "b";
  dir.WriteFile("a-dashboard.json", "{}");
  auto result = updater->OnModify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error->Message(), "delete refused");
  EXPECT_EQ(calls, (Lines{"search", "delete a", "delete b"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 3 dashboards",
                                   "Deleting dashboard: a", "Deleting dashboard: b"}));
}

TEST_F(UpdaterTest, NoHitsAndNoFilesIsACleanRun) {
  dir.WriteFile("notes.txt", "x");
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(calls, (Lines{"search"}));
  EXPECT_EQ(log.Messages(), (Lines{"Retrieving existing dashboards", "Deleting 0 dashboards"}));
}

TEST_F(UpdaterTest, SlugsAreDeletedAsGivenAndLoggedOnOneLine) {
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
  EXPECT_EQ(calls, (Lines{"search", "create failed: is a directory", "create {target}", "create {e}"}));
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
  auto openFds = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(begin(it), end(it));
  };
  for (int i = 0; i < 20; ++i) dir.WriteFile(std::to_string(i) + "-dashboard.json", "{}");
  auto before = openFds();
  ASSERT_TRUE(updater->OnModify());
  EXPECT_EQ(openFds(), before);
}

TEST_F(UpdaterTest, MalformedDirectoryPatternFailsAfterTheDeletions) {
  // A watched directory whose own name opens a class that never closes: "[x" inside dir.
  ASSERT_EQ(::mkdir(path("[x").c_str(), 0755), 0);
  makeUpdater(support::JoinPath(path("[x"), "*-dashboard.json"));
  fake->hits = {{1, "", "db/a"}};
  auto result = updater->OnModify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error->Message(), "syntax error in pattern");
  EXPECT_EQ(calls, (Lines{"search", "delete a"}));
}

}  // namespace
}  // namespace updater
