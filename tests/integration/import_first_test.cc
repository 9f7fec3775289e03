// The real binary in the import-first order against the stateful stand-in of the dashboard API,
// as a current server (uids) and as an old one (uris only), through kubelet-style updates: the
// server never holds fewer of the files' dashboards than before a run, and ends each run holding
// exactly them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/json_reader.h"
#include "support/url.h"
#include "testlib/kubelet_volume.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Slugs = std::set<std::string>;

const std::string kScripts = std::string(DASHSYNC_SOURCE_DIR) + "/scripts/";

struct Server {
  const char* name;
  std::vector<std::string> flags;  // of fake_grafana.py
  bool uids;                       // keeps a dashboard's uid across title changes
};

void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

// One dashboard file: its uid and title, or no title for a file the server refuses.
struct File {
  std::string uid;
  std::string title;
};

std::string content(const File& file) {
  if (file.title.empty()) return "not json";
  return R"({"dashboard": {"uid": ")" + file.uid + R"(", "title": ")" + file.title +
         R"(", "panels": []}, "overwrite": true})";
}

std::string slugOf(const std::string& title) {
  std::string slug;
  for (char c : title) slug += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return slug;
}

class ImportFirstTest : public ::testing::TestWithParam<Server> {
 protected:
  testlib::TempDir volumeDir;
  std::optional<testlib::KubeletVolume> volume;
  std::optional<testlib::Process> server;
  std::optional<testlib::Process> service;
  std::string baseUrl;
  std::shared_ptr<support::HttpClient> http = std::make_shared<support::HttpClient>(support::HttpClient::Settings{});

  // What a sampling thread sees on the server while the runs go on.
  std::mutex samplesMu;
  std::vector<Slugs> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler;

  void SetUp() override {
    std::vector<std::string> argv{"env", "python3", kScripts + "fake_grafana.py", "--seed", "Hand Edited"};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    server.emplace("/usr/bin/env", argv);
    ASSERT_TRUE(server->WaitForStderr("\n", 10s)) << server->Err();
    baseUrl = "http://127.0.0.1:" + server->Err().substr(5, server->Err().find('\n') - 5);

    std::vector<std::string> env{"DASHSYNC_ORDER=import-first"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    service.emplace(DASHSYNC_BINARY,
                    std::vector<std::string>{"dashsync", "--watch-dir", volumeDir.Path(), "--grafana-url", baseUrl},
                    testlib::SpawnOptions{env});
    ASSERT_TRUE(service->WaitForStderr("Starting...\n", 10s)) << service->Err();
    ASSERT_TRUE(service->WaitForInotifyWatch(10s));
    volume.emplace(volumeDir.Path());

    auto sampleHttp = std::make_shared<support::HttpClient>(support::HttpClient::Settings{});
    sampler = std::thread([this, sampleHttp] {
      while (sampling) {
        if (auto seen = dashboards(*sampleHttp)) {
          std::lock_guard lock(samplesMu);
          samples.push_back(std::move(*seen));
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  void TearDown() override {
    sampling = false;
    if (sampler.joinable()) sampler.join();
  }

  std::string get(support::HttpClient& client, const std::string& path) {
    auto url = support::ParseUrl(baseUrl + path);
    if (!url) return "";
    support::HttpRequest request;
    request.method = "GET";
    request.url = *url;
    request.keepBody = 1 << 20;
    auto answer = client.Do(request);
    return answer ? answer->body : "";
  }

  // The slugs the server holds; nothing when it could not be asked.
  std::optional<Slugs> dashboards(support::HttpClient& client) {
    std::string text = get(client, "/_state.txt");
    Slugs slugs;
    if (!text.starts_with("dashboards: ")) return std::nullopt;
    std::stringstream list(text.substr(12, text.find('\n') - 12));
    for (std::string slug; std::getline(list, slug, ',');) slugs.insert(slug);
    return slugs;
  }

  // The API requests the server has seen, as "METHOD path", in order.
  std::vector<std::string> requests() {
    std::string json = get(*http, "/_state");
    std::vector<std::string> out;
    support::JsonReader reader(json);
    std::string_view member;
    if (!reader.BeginObject()) return out;
    while (reader.NextMember(member).value_or(false)) {
      if (member != "requests") {
        if (!reader.Skip()) return out;
        continue;
      }
      if (!reader.BeginArray()) return out;
      while (reader.NextElement().value_or(false)) {
        auto request = reader.ReadString();
        if (!request) return out;
        if (request->find(" /api/") != std::string_view::npos) out.emplace_back(*request);
      }
    }
    return out;
  }

  size_t runsEnded() {
    size_t n = 0;
    std::stringstream lines(service->Err());
    for (std::string line; std::getline(lines, line);) {
      if ((line.find(" Deleting ") != std::string::npos && line.ends_with(" dashboards")) ||
          line.find(" not deleting anything: ") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // Publishes the files and waits for the run it triggers to end with the server holding `want`.
  // Gives the run's API requests.
  std::vector<std::string> update(const std::map<std::string, File>& files, const Slugs& want) {
    std::map<std::string, std::string> contents;
    Slugs fileSlugs;
    for (const auto& [name, file] : files) {
      contents[name] = content(file);
      if (!file.title.empty()) fileSlugs.insert(slugOf(file.title));
    }
    const size_t runs = runsEnded();
    const size_t requestsBefore = requests().size();
    Slugs before = dashboards(*http).value_or(Slugs{});
    size_t fileDashboardsBefore = std::count_if(before.begin(), before.end(), [&](auto& s) { return fileSlugs.contains(s); });
    size_t samplesBefore;
    {
      std::lock_guard lock(samplesMu);
      samplesBefore = samples.size();
    }

    volume->Update(contents);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         runsEnded() == runs && std::chrono::steady_clock::now() < deadline;) {
      service->WaitForStderr("\x01 not logged", 20ms);  // reads what the service logs meanwhile
    }
    EXPECT_EQ(runsEnded(), runs + 1) << service->Err();
    Slugs seen;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if ((seen = dashboards(*http).value_or(Slugs{})) == want) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, want) << service->Err();

    std::lock_guard lock(samplesMu);
    for (size_t i = samplesBefore; i < samples.size(); ++i) {
      size_t present =
          std::count_if(samples[i].begin(), samples[i].end(), [&](auto& s) { return fileSlugs.contains(s); });
      if (present < fileDashboardsBefore) {
        ADD_FAILURE() << "a file's dashboard went missing during the run: " << testing::PrintToString(samples[i]);
        break;
      }
    }
    auto all = requests();
    return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(requestsBefore, all.size())), all.end());
  }

  // Checks that the run sent `imports` imports, then the search, then deletes of none of the files'
  // dashboards (by slug or uid); gives the deletes.
  static std::vector<std::string> deletesAfterImportsAndSearch(const std::vector<std::string>& run, size_t imports,
                                                               const std::map<std::string, File>& files) {
    size_t i = 0;
    for (; i < run.size() && run[i] == "POST /api/dashboards/import"; ++i) {
    }
    EXPECT_EQ(i, imports) << testing::PrintToString(run);
    size_t searches = 0;
    for (; i < run.size() && run[i].starts_with("GET /api/search"); ++i) ++searches;
    EXPECT_GE(searches, 1u) << testing::PrintToString(run);
    std::vector<std::string> deletes(run.begin() + static_cast<ptrdiff_t>(i), run.end());
    for (const auto& request : deletes) {
      EXPECT_TRUE(request.starts_with("DELETE /api/dashboards/")) << request;
      for (const auto& [name, file] : files) {
        EXPECT_FALSE(request.ends_with("/" + file.uid)) << request;
        EXPECT_FALSE(request.ends_with("/" + slugOf(file.title))) << request;
      }
    }
    return deletes;
  }
};

TEST_P(ImportFirstTest, ServerHoldsTheFilesAfterEachUpdateAndNeverFewer) {
  std::map<std::string, File> files{{"a-dashboard.json", {"a1", "A"}}, {"b-dashboard.json", {"b1", "B"}}};
  auto run = update(files, {"a", "b"});
  EXPECT_FALSE(deletesAfterImportsAndSearch(run, 2, files).empty());  // the hand-edited one

  // A's title changes under the same uid: a current server keeps it as it is, an old one has a
  // stale copy under the old slug to delete.
  files = {{"a-dashboard.json", {"a1", "A Renamed"}}, {"b-dashboard.json", {"b1", "B"}}, {"c-dashboard.json", {"c1", "C"}}};
  run = update(files, {"a-renamed", "b", "c"});
  auto deletes = deletesAfterImportsAndSearch(run, 3, files);
  if (GetParam().uids) {
    EXPECT_TRUE(deletes.empty()) << testing::PrintToString(deletes);
  } else {
    EXPECT_EQ(deletes, std::vector<std::string>{"DELETE /api/dashboards/db/a"});
  }

  // A refused import keeps every old dashboard, c included.
  files = {{"a-dashboard.json", {"a1", "A Renamed"}}, {"b-dashboard.json", {"b1", "B"}}, {"d-dashboard.json", {}}};
  run = update(files, {"a-renamed", "b", "c"});
  EXPECT_EQ(run, std::vector<std::string>(3, "POST /api/dashboards/import"));
  EXPECT_NE(service->Err().find(" error: " + volumeDir.Sub("d-dashboard.json") + ": Post " + baseUrl +
                                "/api/dashboards/import: server answered 400 "),
            std::string::npos)
      << service->Err();
  EXPECT_NE(service->Err().find(" not deleting anything: 1 imports failed\n"), std::string::npos) << service->Err();

  // The next run prunes.
  files["d-dashboard.json"] = {"d1", "D"};
  run = update(files, {"a-renamed", "b", "d"});
  EXPECT_FALSE(deletesAfterImportsAndSearch(run, 3, files).empty());  // c
}

INSTANTIATE_TEST_SUITE_P(Servers, ImportFirstTest,
                         ::testing::Values(Server{"current", {"--current"}, true}, Server{"old", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
