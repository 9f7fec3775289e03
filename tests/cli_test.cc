// The command line of the service binary, run as a child process: exact standard error and exit
// status for each argument vector.

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testlib/log_capture.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace {

using Words = std::vector<std::string>;

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -grafana-url string\n"
         "    \tThe url to issue requests to update dashboards to.\n"
         "  -watch-dir string\n"
         "    \tThe directory the ConfigMap is mounted into to watch for updates.\n";
}

// Each child runs in an empty directory, so a relative watch directory such as "missing" or " "
// does not exist and the service, once past the checks, stops at its watch.
class CliTest : public ::testing::Test {
 protected:
  // `settings` ("NAME=value") replace any DASHSYNC_ variable of ours.
  testlib::Process start(const std::string& argv0, const Words& words, const Words& settings = {}) {
    Words argv{argv0};
    argv.insert(argv.end(), words.begin(), words.end());
    testlib::SpawnOptions options;
    options.cwd = dir.Path();
    options.env = settings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 9) != "DASHSYNC_") options.env->push_back(*e);
    }
    return testlib::Process(DASHSYNC_BINARY, argv, options);
  }

  testlib::TempDir dir;
};

TEST_F(CliTest, StandardErrorAndExitStatus) {
  const std::string program = DASHSYNC_BINARY;
  const std::string help = usage(program);
  const std::string missingDir = "<time> Missing watch-dir\n\n" + help;
  const std::string missingUrl = "<time> Missing grafana-url\n\n" + help;
  const std::string started = "<time> Starting...\n<time> no such file or directory\n";
  auto syntax = [&](const std::string& message) { return message + "\n" + help; };

  struct Case {
    const char* description;
    Words words;
    int status;
    std::string err;
  } cases[] = {
      // The checks after parsing.
      {"no words", {}, 1, missingDir},
      {"only watch-dir", {"-watch-dir=missing"}, 1, missingUrl},
      {"only grafana-url: watch-dir checked first", {"-grafana-url=http://g"}, 1, missingDir},
      {"empty value after equals", {"-watch-dir=", "-grafana-url=http://g"}, 1, missingDir},
      {"empty next word", {"-watch-dir", "", "-grafana-url", "http://g"}, 1, missingDir},
      {"empty grafana-url", {"-watch-dir=missing", "--grafana-url="}, 1, missingUrl},
      {"one blank passes the check", {"-watch-dir", " ", "-grafana-url", " "}, 1, started},

      // The four forms, and values.
      {"one hyphen, equals", {"-watch-dir=missing", "-grafana-url=http://g"}, 1, started},
      {"two hyphens, equals", {"--watch-dir=missing", "--grafana-url=http://g"}, 1, started},
      {"one hyphen, next word", {"-watch-dir", "missing", "-grafana-url", "http://g"}, 1, started},
      {"two hyphens, next word", {"--watch-dir", "missing", "--grafana-url", "http://g"}, 1, started},
      {"value with further equals signs", {"-watch-dir=missing", "-grafana-url=http://g/?a=b=c"}, 1, started},
      {"next word taken even with a hyphen", {"-watch-dir", "-grafana-url", "http://g"}, 1, missingUrl},
      {"last occurrence wins: emptied", {"-watch-dir=missing", "-watch-dir=", "-grafana-url=u"}, 1, missingDir},
      {"last occurrence wins: set", {"-watch-dir=", "-watch-dir=missing", "-grafana-url=u"}, 1, started},

      // Where parsing stops.
      {"positional word first", {"x", "-watch-dir=missing", "-grafana-url=u"}, 1, missingDir},
      {"double hyphen", {"--", "-watch-dir=missing", "-grafana-url=u"}, 1, missingDir},
      {"lone hyphen", {"-watch-dir=missing", "-", "-grafana-url=u"}, 1, missingUrl},
      {"words after the flags ignored", {"-watch-dir=missing", "-grafana-url=u", "x", "-nope", "---"}, 1,
       started},
      {"help after a positional word ignored", {"-watch-dir=missing", "-grafana-url=u", "x", "-h"}, 1, started},

      // Help.
      {"-h", {"-h"}, 2, help},
      {"-help", {"-help"}, 2, help},
      {"--h", {"--h"}, 2, help},
      {"--help with a value", {"--help=x"}, 2, help},
      {"help even with both flags", {"-watch-dir=missing", "-grafana-url=u", "-help"}, 2, help},
      {"help before a bad word", {"-h", "-nope"}, 2, help},

      // Syntax errors.
      {"three hyphens", {"---watch-dir=missing"}, 2, syntax("bad flag syntax: ---watch-dir=missing")},
      {"three hyphens alone", {"---"}, 2, syntax("bad flag syntax: ---")},
      {"hyphen then equals", {"-=x"}, 2, syntax("bad flag syntax: -=x")},
      {"two hyphens then equals", {"--=x"}, 2, syntax("bad flag syntax: --=x")},
      {"unknown name", {"-nope"}, 2, syntax("flag provided but not defined: -nope")},
      {"name differs in case", {"-Watch-Dir=missing"}, 2, syntax("flag provided but not defined: -Watch-Dir")},
      {"unknown, two hyphens and equals", {"--nope=a=b"}, 2, syntax("flag provided but not defined: -nope")},
      {"first failing word decides", {"-nope", "-h", "---"}, 2, syntax("flag provided but not defined: -nope")},
      {"watch-dir last without value", {"-grafana-url=u", "-watch-dir"}, 2,
       syntax("flag needs an argument: -watch-dir")},
      {"grafana-url last without value", {"-watch-dir=missing", "--grafana-url"}, 2,
       syntax("flag needs an argument: -grafana-url")},
  };
  // All children run at once: some builds make each exit slow.
  std::vector<testlib::Process> children;
  for (const auto& c : cases) children.push_back(start(program, c.words));
  for (size_t i = 0; i < children.size(); ++i) {
    const Case& c = cases[i];
    testlib::ExitInfo exit = children[i].Wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit.exited) << c.description << " (signal " << exit.signal << ")";
    EXPECT_EQ(exit.status, c.status) << c.description;
    EXPECT_EQ(testlib::MaskLogHeaders(children[i].Err()), c.err) << c.description;
    EXPECT_EQ(children[i].Out(), "") << c.description;
  }
}

// A refused setting, or user information together with a token file, is one line and status 1,
// after the flags' checks and before "Starting...".
TEST_F(CliTest, SettingsRefusedAtStartUp) {
  const std::string started = "<time> Starting...\n<time> no such file or directory\n";
  const std::string conflict =
      "<time> grafana-url holds user information and DASHSYNC_TOKEN_FILE is set: use one of them\n";
  struct Case {
    Words settings;
    std::string url;
    int status;
    std::string err;
  } cases[] = {
      {{"DASHSYNC_SYNC_AT_START=yes"}, "http://g", 1,
       "<time> invalid DASHSYNC_SYNC_AT_START \"yes\": want \"true\" or \"false\"\n"},
      {{"DASHSYNC_RETRY_SECONDS=abc"}, "http://g", 1,
       "<time> invalid DASHSYNC_RETRY_SECONDS \"abc\": want a whole number of seconds from 1 to 300\n"},
      {{"DASHSYNC_LISTEN=localhost:8080"}, "http://g", 1,
       "<time> invalid DASHSYNC_LISTEN \"localhost:8080\": want IPV4:PORT, [IPV6]:PORT or :PORT (every "
       "address), with a port from 1 to 65535\n"},
      {{"DASHSYNC_ORDER=import\tfirst"}, "http://g", 1,
       "<time> invalid DASHSYNC_ORDER \"import\\tfirst\": want \"delete-first\" or \"import-first\"\n"},
      {{"DASHSYNC_LOG_FORMAT=yaml"}, "http://g", 1,
       "<time> invalid DASHSYNC_LOG_FORMAT \"yaml\": want \"text\" or \"json\"\n"},
      // A bad format is refused as text, before any other setting is read.
      {{"DASHSYNC_ORDER=x", "DASHSYNC_LOG_FORMAT=JSON"}, "http://g", 1,
       "<time> invalid DASHSYNC_LOG_FORMAT \"JSON\": want \"text\" or \"json\"\n"},
      {{"DASHSYNC_TOKEN_FILE=/token"}, "http://admin:secret@g", 1, conflict},
      {{"DASHSYNC_TOKEN_FILE=/token"}, "http://@g", 1, conflict},
      // A bad value is named even when the URL and the token conflict too.
      {{"DASHSYNC_TOKEN_FILE=/token", "DASHSYNC_ORDER=x"}, "http://a:b@g", 1,
       "<time> invalid DASHSYNC_ORDER \"x\": want \"delete-first\" or \"import-first\"\n"},
      // Not refused: a URL that does not parse is no conflict, and each alone is fine.
      {{"DASHSYNC_TOKEN_FILE=/token"}, "http://a:b@g/%zz", 1, started},
      {{"DASHSYNC_TOKEN_FILE=/token"}, "http://g", 1, started},
      {{"DASHSYNC_TOKEN_FILE="}, "http://a:b@g", 1, started},
      {{"DASHSYNC_SYNC_AT_START=false", "DASHSYNC_RETRY_SECONDS=5", "DASHSYNC_ORDER=delete-first"}, "http://g", 1,
       started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.back() + " " + c.url);
    testlib::Process child = start(DASHSYNC_BINARY, {"-watch-dir=missing", "-grafana-url=" + c.url}, c.settings);
    testlib::ExitInfo exit = child.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(testlib::MaskLogHeaders(child.Err()), c.err);
  }
  // The flags are checked first.
  testlib::Process child = start(DASHSYNC_BINARY, {}, {"DASHSYNC_ORDER=x"});
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)).status, 1);
  EXPECT_EQ(testlib::MaskLogHeaders(child.Err()), "<time> Missing watch-dir\n\n" + usage(DASHSYNC_BINARY));
}

// With DASHSYNC_LOG_FORMAT=json every line from the settings on is one JSON record, a refused
// start-up's included, and a line that ends the process is an error; the usage text and the
// flags' errors, which come before the settings, stay as they are.
TEST_F(CliTest, JsonFormatFromTheSettingsOn) {
  const Words json{"DASHSYNC_LOG_FORMAT=json"};
  const Words flags{"-watch-dir=missing", "-grafana-url=http://g"};
  struct Case {
    const char* description;
    Words words;
    Words settings;
    std::vector<std::pair<std::string, std::string>> want;  // each record's level and message
  } cases[] = {
      {"a missing directory", flags, json, {{"info", "Starting..."}, {"error", "no such file or directory"}}},
      {"user information and a token file", {"-watch-dir=missing", "-grafana-url=http://a:b@g"},
       {"DASHSYNC_LOG_FORMAT=json", "DASHSYNC_TOKEN_FILE=/token"},
       {{"error", "grafana-url holds user information and DASHSYNC_TOKEN_FILE is set: use one of them"}}},
      {"a bad retry wait, which the settings once read before the format", flags,
       {"DASHSYNC_RETRY_SECONDS=abc", "DASHSYNC_LOG_FORMAT=json"},
       {{"error", "invalid DASHSYNC_RETRY_SECONDS \"abc\": want a whole number of seconds from 1 to 300"}}},
      {"a bad folder", flags, {"DASHSYNC_LOG_FORMAT=json", "DASHSYNC_FOLDER=a//b"},
       {{"error", "invalid DASHSYNC_FOLDER \"a//b\": want TITLE or TITLE/TITLE..., no level empty"}}},
      {"both sources", flags, {"DASHSYNC_LOG_FORMAT=json", "DASHSYNC_KUBERNETES_SELECTOR=app=x"},
       {{"error", "--watch-dir and DASHSYNC_KUBERNETES_SELECTOR are both set: use one of them"}}},
      {"no API host", {"-grafana-url=http://g"},
       {"DASHSYNC_LOG_FORMAT=json", "DASHSYNC_KUBERNETES_SELECTOR=app=x", "KUBERNETES_SERVICE_HOST="},
       {{"error", "DASHSYNC_KUBERNETES_SELECTOR is set but KUBERNETES_SERVICE_HOST is not: the API's address is "
                  "unknown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::Process child = start(DASHSYNC_BINARY, c.words, c.settings);
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)).status, 1);
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& record : testlib::ParseLogRecords(child.Err())) {
      ASSERT_TRUE(testlib::IsLogRecord(record)) << child.Err();
      records.emplace_back(record["level"], record["msg"]);
    }
    EXPECT_EQ(records, c.want) << child.Err();
  }

  const std::string help = usage(DASHSYNC_BINARY);
  struct RawCase {
    Words words;
    int status;
    std::string err;
  } raw[] = {
      {{}, 1, "<time> Missing watch-dir\n\n" + help},
      {{"-h"}, 2, help},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + help},
  };
  for (const auto& c : raw) {
    testlib::Process child = start(DASHSYNC_BINARY, c.words, json);
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)).status, c.status);
    EXPECT_EQ(testlib::MaskLogHeaders(child.Err()), c.err);
  }
}

// The usage text names the program exactly as its first argument word gives it.
TEST_F(CliTest, UsageShowsInvocationName) {
  struct Case {
    const char* description;
    std::string argv0;
    Words words;
    int status;
    std::string err;
  } cases[] = {
      {"bare name", "dashsync", {"-h"}, 2, usage("dashsync")},
      {"relative path", "./bin/dashsync", {"-h"}, 2, usage("./bin/dashsync")},
      {"other absolute path", "/opt/other/name", {"-nope"}, 2,
       "flag provided but not defined: -nope\n" + usage("/opt/other/name")},
      {"missing flag", "../x/dashsync", {}, 1, "<time> Missing watch-dir\n\n" + usage("../x/dashsync")},
  };
  for (const auto& c : cases) {
    testlib::Process child = start(c.argv0, c.words);
    testlib::ExitInfo exit = child.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit.exited) << c.description;
    EXPECT_EQ(exit.status, c.status) << c.description;
    EXPECT_EQ(testlib::MaskLogHeaders(child.Err()), c.err) << c.description;
  }
}

// With both flags valid the service keeps running; it has no signal handling of its own, so a
// termination signal ends it by the default action.
TEST_F(CliTest, RunsUntilSignalled) {
  testlib::Process service(DASHSYNC_BINARY, {DASHSYNC_BINARY, "-watch-dir", dir.Path(), "-grafana-url=http://g"});
  ASSERT_TRUE(service.WaitForStderr("Starting...\n", std::chrono::seconds(10))) << service.Err();
  service.Kill(SIGTERM);
  testlib::ExitInfo exit = service.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(exit.exited) << "status " << exit.status;
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_EQ(testlib::MaskLogHeaders(service.Err()), "<time> Starting...\n");
}

}  // namespace

namespace {

// With election on and no API to answer, SIGTERM and SIGINT still end the process by their default
// action, at once: there is no lease to give up.
TEST_F(CliTest, ElectingEndsBySignalAsBefore) {
  testlib::TempDir account;
  account.WriteFile("ca.crt", "not a certificate\n");
  account.WriteFile("namespace", "ns\n");
  account.WriteFile("token", "t\n");
  for (int signal : {SIGTERM, SIGINT}) {
    testlib::Process service = start("dashsync", {"-watch-dir", dir.Path(), "-grafana-url=http://g"},
                                     {"DASHSYNC_LEADER_ELECTION=lock", "DASHSYNC_LEADER_LEASE_SECONDS=5",
                                      "KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=1",
                                      "DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR=" + account.Path()});
    ASSERT_TRUE(service.WaitForStderr("Starting...", std::chrono::seconds(10))) << service.Err();
    ASSERT_TRUE(service.WaitForStderr("error: lease ns/lock: ", std::chrono::seconds(10))) << service.Err();
    const auto sent = std::chrono::steady_clock::now();
    service.Kill(signal);
    testlib::ExitInfo exit = service.Wait(std::chrono::seconds(10));
    EXPECT_FALSE(exit.exited) << "status " << exit.status;
    EXPECT_EQ(exit.signal, signal);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    EXPECT_EQ(service.Err().find("Leading"), std::string::npos) << service.Err();
  }
}

}  // namespace
