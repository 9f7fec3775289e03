#include "support/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/log_capture.h"
#include "testlib/process.h"

namespace support {
namespace {

using Json = nlohmann::ordered_json;

// A JSON record less its time: level, message and fields in their order.
Json record(const char* level, const std::string& msg, const Json& fields = Json::object()) {
  Json r = {{"level", level}, {"msg", msg}};
  for (const auto& [name, value] : fields.items()) r[name] = value;
  return r;
}
Json info(const std::string& msg, const Json& fields = Json::object()) { return record("info", msg, fields); }
Json error(const std::string& msg, const Json& fields = Json::object()) { return record("error", msg, fields); }

// Every control byte, for outside text that must stay on its line in both formats.
std::string controlBytes() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + '\x7f';
}

// The C1 controls and the line and paragraph separators, beside characters near them that stay.
const std::string kUnicodeControls =
    "\xc2\x80|\xc2\x9b[31m|\xc2\x9f|\xe2\x80\xa8|\xe2\x80\xa9|\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa";

// Whether a C1 control or a separator stands in the bytes as it is.
bool holdsUnicodeControl(std::string_view line) {
  for (std::string_view c : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (line.find(c) != std::string_view::npos) return true;
  }
  for (size_t at = line.find('\xc2'); at != std::string_view::npos; at = line.find('\xc2', at + 1)) {
    if (at + 1 < line.size() && static_cast<unsigned char>(line[at + 1]) <= 0x9f) return true;
  }
  return false;
}

// Each line through both formats. Text: control bytes in a message are escaped, so outside text
// cannot break its line or forge another, not even with newlines at its end; the program's own
// trailing newlines (a literal's, the format's) and the raw form are left alone. JSON: one object
// a line, "error: " made the level, nothing of the text format's escaping, JSON's own escaping
// of every control byte, and bytes that are not UTF-8 as U+FFFD.
TEST(LoggerTest, WritesOneLinePerMessageInEitherFormat) {
  const std::string path = "/etc/grafana-dashboards/a-dashboard.json";
  const std::string refused = "Post http://admin:xxxxx@localhost:3000/api/dashboards/import: server answered 400 Bad "
                              "Request: {\"message\":\"bad request data\"}";
  const std::string notUtf8 = "/d/\xff|\xc0\xaf|\xed\xa0\x80|\xf0\x9f\x98|\xf4\x90\x80\x80|\xc3\xa9\xf0\x9f\x98\x80|\xe2\x82";
  const std::string fffd = "\xef\xbf\xbd";
  const std::string repaired = "/d/" + fffd + "|" + fffd + fffd + "|" + fffd + fffd + fffd + "|" + fffd + "|" +
                               fffd + fffd + fffd + fffd + "|\xc3\xa9\xf0\x9f\x98\x80|" + fffd;
  struct Case {
    const char* description;
    std::function<void()> log;
    std::string wantText;  // what reaches the descriptor, "<time> " for each header
    Json wantJson;         // the record less its time; null: the same bytes as the text format
  } cases[] = {
      // The service's lines.
      {"starting", [] { Println("Starting..."); }, "<time> Starting...\n", info("Starting...")},
      {"at start-up", [] { Println("Synchronising at start-up"); }, "<time> Synchronising at start-up\n",
       info("Synchronising at start-up")},
      {"change", [] { Println("ConfigMap modified"); }, "<time> ConfigMap modified\n", info("ConfigMap modified")},
      {"search", [] { Println("Retrieving existing dashboards"); }, "<time> Retrieving existing dashboards\n",
       info("Retrieving existing dashboards")},
      {"deletions", [] { Printf("Deleting %zu dashboards\n", size_t{2}); }, "<time> Deleting 2 dashboards\n",
       info("Deleting 2 dashboards")},
      {"a deletion",
       [] { Println(LogFields{.slug = "cluster-overview", .uid = "co1"}, "Deleting dashboard:", std::string("cluster-overview")); },
       "<time> Deleting dashboard: cluster-overview\n",
       info("Deleting dashboard: cluster-overview", {{"slug", "cluster-overview"}, {"uid", "co1"}})},
      {"a refused deletion",
       [] {
         Println(LogFields{.slug = "node-health", .uid = "nh", .status = 403}, "error: deleting " + std::string("node-health") + ":",
                 std::string("server answered 403 Forbidden: {\"message\":\"You'll need additional permissions.\"}"));
       },
       "<time> error: deleting node-health: server answered 403 Forbidden: {\"message\":\"You'll need additional "
       "permissions.\"}\n",
       error("deleting node-health: server answered 403 Forbidden: {\"message\":\"You'll need additional permissions.\"}",
             {{"slug", "node-health"}, {"uid", "nh"}, {"status", 403}})},
      {"an import", [&] { Println(LogFields{.path = path}, "Creating dashboard from:", path); },
       "<time> Creating dashboard from: " + path + "\n", info("Creating dashboard from: " + path, {{"path", path}})},
      {"a skipped import", [&] { Println(LogFields{.path = path}, "Unchanged dashboard from:", path); },
       "<time> Unchanged dashboard from: " + path + "\n", info("Unchanged dashboard from: " + path, {{"path", path}})},
      {"a refused import", [&] { Println(LogFields{.path = path, .status = 400}, "error: " + path + ":", refused); },
       "<time> error: " + path + ": " + refused + "\n", error(path + ": " + refused, {{"path", path}, {"status", 400}})},
      {"a failed run, its password masked",
       [] { Println("error:", std::string("Get http://admin:xxxxx@localhost:3000/api/search: Failed to connect")); },
       "<time> error: Get http://admin:xxxxx@localhost:3000/api/search: Failed to connect\n",
       error("Get http://admin:xxxxx@localhost:3000/api/search: Failed to connect")},
      {"a folder",
       [] {
         Println(LogFields{.folder = "Platform/Team"}, "error:",
                 std::string("folder \"Platform/Team\": server answered 500 Internal Server Error"));
       },
       "<time> error: folder \"Platform/Team\": server answered 500 Internal Server Error\n",
       error("folder \"Platform/Team\": server answered 500 Internal Server Error", {{"folder", "Platform/Team"}})},
      {"a retry", [] { Println(LogFields{.retrySeconds = 5}, "retrying in", int64_t{5}, "s"); },
       "<time> retrying in 5 s\n", info("retrying in 5 s", {{"retry_seconds", 5}})},
      {"overflow", [] { Println("inotify event queue overflowed; resyncing"); },
       "<time> inotify event queue overflowed; resyncing\n", info("inotify event queue overflowed; resyncing")},
      {"drift",
       [] { Printf("dashboards drifted: %zu missing, %zu not from the files; synchronising\n", size_t{1}, size_t{2}); },
       "<time> dashboards drifted: 1 missing, 2 not from the files; synchronising\n",
       info("dashboards drifted: 1 missing, 2 not from the files; synchronising")},
      {"import-first holding back", [] { Println("not deleting anything: " + std::to_string(2) + " imports failed"); },
       "<time> not deleting anything: 2 imports failed\n", info("not deleting anything: 2 imports failed")},
      {"a missing flag", [] { Println("Missing watch-dir\n"); }, "<time> Missing watch-dir\n\n", info("Missing watch-dir")},

      // Operands, own text and outside text.
      {"operands", [] { Println("Deleting dashboard:", "x", 3); }, "<time> Deleting dashboard: x 3\n",
       info("Deleting dashboard: x 3")},
      {"formatted without own newline", [] { Printf("%s", "x"); }, "<time> x\n", info("x")},
      {"newline inside an operand",
       [] { Println("Creating dashboard from:", std::string("a\n2017/03/09 08:05:07 b")); },
       "<time> Creating dashboard from: a\\n2017/03/09 08:05:07 b\n",
       info("Creating dashboard from: a\n2017/03/09 08:05:07 b")},
      {"outside text ending in newlines",
       [] { Println(LogFields{.slug = "db/x\n\n"}, "Deleting dashboard:", std::string("db/x\n\n")); },
       "<time> Deleting dashboard: db/x\\n\\n\n", info("Deleting dashboard: db/x\n\n", {{"slug", "db/x\n\n"}})},
      {"outside text ending in a carriage return", [] { Println("Deleting dashboard:", std::string("db/x\r")); },
       "<time> Deleting dashboard: db/x\\r\n", info("Deleting dashboard: db/x\r")},
      {"outside text ending in an escape", [] { Println("Deleting dashboard:", std::string("db/x\x1b")); },
       "<time> Deleting dashboard: db/x\\x1b\n", info("Deleting dashboard: db/x\x1b")},
      {"outside text built with a literal", [] { Println("error: " + std::string("db/x\n") + ":", "y\n"); },
       "<time> error: db/x\\n: y\n\n", error("db/x\n: y")},
      {"a string view and a char pointer are outside text too",
       [] {
         const char* name = "b\n";
         Println(std::string_view("a\n"), name);
       },
       "<time> a\\n b\\n\n", info("a\n b\n")},
      {"formatted operand ending in newlines", [] { Printf("Deleting dashboard: %s\n", "db/x\n\n"); },
       "<time> Deleting dashboard: db/x\\n\\n\n", info("Deleting dashboard: db/x\n\n")},
      {"formatted operand at the end, no own newline", [] { Printf("%s", "db/x\n"); }, "<time> db/x\\n\n",
       info("db/x\n")},
      {"formatted with two own newlines", [] { Printf("%zu dashboards\n\n", size_t{3}); },
       "<time> 3 dashboards\n\n", info("3 dashboards")},
      {"formatted with fields", [&] { Printf(LogFields{.path = path}, "%s\n", "x"); }, "<time> x\n",
       info("x", {{"path", path}})},
      {"other control bytes", [] { Println(std::string("\r\t\x01\x1b[31m\x7f\xc3\xa9", 11)); },
       "<time> \\r\\t\\x01\\x1b[31m\\x7f\xc3\xa9\n", info(std::string("\r\t\x01\x1b[31m\x7f\xc3\xa9", 11))},
      {"every control byte, in the message and a field",
       [] { Println(LogFields{.slug = controlBytes()}, "Deleting dashboard:", controlBytes()); },
       "<time> Deleting dashboard: " + EscapeControlBytes(controlBytes()) + "\n",
       info("Deleting dashboard: " + controlBytes(), {{"slug", controlBytes()}})},
      {"C1 controls and separators, in the message and a field",
       [] { Println(LogFields{.slug = kUnicodeControls}, "Deleting dashboard:", kUnicodeControls); },
       "<time> Deleting dashboard: \\u0080|\\u009b[31m|\\u009f|\\u2028|\\u2029|\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\n",
       info("Deleting dashboard: " + kUnicodeControls, {{"slug", kUnicodeControls}})},
      {"inner newline before a trailing one", [] { Printf("a\nb\n"); }, "<time> a\\nb\n", info("a\nb")},
      {"not UTF-8, in the message and a field",
       [&] { Println(LogFields{.path = notUtf8}, "Creating dashboard from:", notUtf8); },
       "<time> Creating dashboard from: " + notUtf8 + "\n",
       info("Creating dashboard from: " + repaired, {{"path", repaired}})},
      {"error: only at the start is the level", [] { Println("Deleting dashboard:", std::string("error: x")); },
       "<time> Deleting dashboard: error: x\n", info("Deleting dashboard: error: x")},
      {"error: and nothing after", [] { Println("error:", std::string()); }, "<time> error: \n", error("")},
      {"raw bytes stay raw", [] { DefaultLogger().WriteRaw("Usage of dashsync:\n\t-x\n"); },
       "Usage of dashsync:\n\t-x\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    {
      testlib::LogCapture capture;
      c.log();
      EXPECT_EQ(testlib::MaskLogHeaders(capture.Raw()), c.wantText);
      if (c.wantJson.is_object()) {
        EXPECT_FALSE(holdsUnicodeControl(capture.Raw())) << capture.Raw();
      }
    }
    testlib::LogCapture capture(LogFormat::Json);
    c.log();
    const std::string line = capture.Raw();
    if (c.wantJson.is_null()) {
      EXPECT_EQ(line, c.wantText);
      continue;
    }
    // One line, and no control byte on it but its end.
    ASSERT_TRUE(line.ends_with('\n')) << line;
    EXPECT_EQ(line.find_first_of(controlBytes()), line.size() - 1) << line;
    EXPECT_FALSE(holdsUnicodeControl(line)) << line;
    auto records = testlib::ParseLogRecords(line);
    ASSERT_EQ(records.size(), 1u) << line;
    ASSERT_TRUE(testlib::IsLogRecord(records[0])) << line;
    records[0].erase("time");
    EXPECT_EQ(records[0], c.wantJson) << line;
  }
}

// The JSON time is UTC whatever TZ says (the text format's is local), with milliseconds.
TEST(LoggerTest, JsonTimeIsUtc) {
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TZ", "XYZ-5", 1);
  ::tzset();
  testlib::LogCapture capture(LogFormat::Json);
  // The clock the logger reads: time() may lag it by a tick of the coarse clock.
  auto seconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::time_t from = seconds();
  Println("Starting...");
  const std::time_t to = seconds();
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  auto records = testlib::ParseLogRecords(capture.Raw());
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(testlib::IsLogRecord(records[0]));
  std::tm utc{};
  int millis = -1;
  ASSERT_EQ(std::sscanf(records[0]["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year,
                        &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis),
            7);
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const std::time_t at = ::timegm(&utc);
  EXPECT_GE(at, from);
  EXPECT_LE(at, to);
  EXPECT_GE(millis, 0);
  EXPECT_LT(millis, 1000);
}

// Lines of several threads, each long enough to be written in pieces, never mix.
TEST(LoggerTest, LinesOfThreadsNeverInterleave) {
  testlib::LogCapture capture(LogFormat::Json);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string text(16 * 1024, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Println(LogFields{.path = text}, "Creating dashboard from:", text);
      });
    }
  }
  auto records = testlib::ParseLogRecords(capture.Raw());
  ASSERT_EQ(records.size(), size_t{kThreads * kLines});
  for (const auto& r : records) {
    ASSERT_TRUE(testlib::IsLogRecord(r));
    const std::string path = r["path"];
    EXPECT_EQ(r["msg"], "Creating dashboard from: " + path);
    EXPECT_EQ(path.find_first_not_of(path[0]), std::string::npos);
  }
}

// The fatal form's text is outside text (an error message) and is escaped whole.
TEST(LoggerDeathTest, FatalEscapesTrailingNewlines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("watch on /d\n\n ended\n\n"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} watch on /d\\\\n\\\\n ended\\\\n\\\\n\n$");
}

// A line that ends the process is an error in JSON, though the text shows no "error: ".
TEST(LoggerDeathTest, FatalIsAnErrorInJson) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DefaultLogger().SetFormat(LogFormat::Json);
        Fatal("watch on /d ended: the directory was deleted or unmounted");
      },
      ::testing::ExitedWithCode(1),
      "^\\{\"time\":\"[-0-9T:.Z]+\",\"level\":\"error\",\"msg\":\"watch on /d ended: the directory was deleted or "
      "unmounted\"\\}\n$");
}

}  // namespace
}  // namespace support
