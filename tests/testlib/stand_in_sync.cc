#include "testlib/stand_in_sync.h"

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/url.h"
#include "testlib/string_reader.h"

extern char** environ;

namespace testlib {

namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(DASHSYNC_SOURCE_DIR) + "/scripts/";

}  // namespace

StandInSync::StandInSync(const std::vector<std::string>& serverFlags, const std::vector<std::string>& env,
                         bool watchVolume) {
  std::vector<std::string> argv{"env", "python3", kScripts + "fake_grafana.py"};
  argv.insert(argv.end(), serverFlags.begin(), serverFlags.end());
  server.emplace("/usr/bin/env", argv);
  EXPECT_TRUE(server->WaitForStderr("\n", 10s)) << server->Err();
  // The port follows the first five characters of the line: with the line end at index 10,
  // substr(5, 5) takes characters 5 to 9.
  std::string port = server->Err().substr(5, server->Err().find('\n') - 5);
  baseUrl = "http://127.0.0.1:" + port;
  startService(env, watchVolume);
}

StandInSync::StandInSync(const StandInSync& other, const std::vector<std::string>& env, bool watchVolume)
    : baseUrl(other.baseUrl) {
  startService(env, watchVolume);
}

void StandInSync::startService(const std::vector<std::string>& env, bool watchVolume) {
  SpawnOptions options;
  options.env.emplace();
  // SpawnOptions::env replaces the whole environment, so ours is copied before the additions.
  for (char** e = environ; *e != nullptr; ++e) options.env->push_back(*e);
  options.env->insert(options.env->end(), env.begin(), env.end());
  std::vector<std::string> argv{"dashsync"};
  if (watchVolume) argv.insert(argv.end(), {"--watch-dir", volume.Path()});
  argv.insert(argv.end(), {"--grafana-url", baseUrl});
  service.emplace(DASHSYNC_BINARY, argv, options);
  // Without its line end: in the JSON format the message is followed by the record's end.
  EXPECT_TRUE(service->WaitForStderr("Starting...", 10s)) << service->Err();
  if (watchVolume) {
    EXPECT_TRUE(service->WaitForInotifyWatch(10s));
  }
}

// Files of earlier calls stay in `staging`, but only those named in this call are passed to the
// script. A failed ASSERT_TRUE leaves just this method; the calling test runs on.
void StandInSync::update(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> argv{"bash", kScripts + "kubelet-update", volume.Path()};
  for (const auto& [name, content] : files) {
    staging.WriteFile(name, content);
    argv.push_back(staging.Sub(name));
  }
  auto result = RunProcess("/bin/bash", argv);
  ASSERT_TRUE(result.exit.exited && result.exit.status == 0) << result.err;
}

namespace {

std::string exchange(const std::string& url, const char* method, const std::string* body) {
  auto parsed = support::ParseUrl(url);
  EXPECT_TRUE(parsed);
  if (!parsed) return "";
  support::HttpRequest request;
  request.method = method;
  request.url = *parsed;
  request.keepBody = 16 << 20;
  // Declared outside the `if` because the request holds only a pointer to the reader, which must
  // live until Do returns.
  std::optional<StringReader> reader;
  if (body != nullptr) request.body = &reader.emplace(*body);
  auto answer = support::HttpClient::Default()->Do(request);
  EXPECT_TRUE(answer) << answer.error().cause;
  return answer ? answer->body : "";
}

}  // namespace

std::string StandInSync::get(const std::string& path) { return exchange(baseUrl + path, "GET", nullptr); }

std::string StandInSync::del(const std::string& path) { return exchange(baseUrl + path, "DELETE", nullptr); }

std::string StandInSync::post(const std::string& path, const std::string& body) {
  return exchange(baseUrl + path, "POST", &body);
}

std::string StandInSync::waitForState(const std::string& want, std::chrono::seconds timeout) {
  std::string seen;
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    // The wait below also paces the polling, at 20 ms a turn. Its text is given with length 1,
    // since a plain "\0" would be an empty text.
    seen = state();
    if (seen == want) break;
    // Meanwhile read the service's log, lest a full pipe stall it: it never holds a NUL byte.
    service->WaitForStderr(std::string_view("\0", 1), 20ms);
  }
  return seen;
}

bool StandInSync::waitForLog(const std::string& text, std::chrono::seconds timeout) {
  return service->WaitForStderr(text, timeout);
}

// Counts occurrences in what has been read so far. The search goes on one character after each
// hit, so overlapping ones count too: "aa" is found twice in "aaa".
size_t StandInSync::countInLog(const std::string& text) const {
  size_t count = 0;
  for (size_t at = service->Err().find(text); at != std::string::npos; at = service->Err().find(text, at + 1)) {
    ++count;
  }
  return count;
}

std::string Tail(const std::string& log) { return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log; }

}  // namespace testlib
