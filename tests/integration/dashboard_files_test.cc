// The real binary against the stand-in as a current server, with dashboard files as users have
// them: bare models, exported ones with inputs, resources, gzip, import requests, and junk.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testlib/stand_in_sync.h"

namespace {

std::string gzipped(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DashboardFilesTest, EveryShapeLandsWithItsUidInputsAndFolder) {
  testlib::StandInSync sync({"--current", "--folder", "Team", "--datasource", "Prometheus:prometheus:prom-main:default"});
  const std::string state = sync.get("/_state");
  // The match starts at the quote before uid, and the 8 characters of "uid": " lie between it and
  // the value, so at + 8 is where folder- begins and the next quote ends it.
  const size_t at = state.find("\"uid\": \"folder-");
  ASSERT_NE(at, std::string::npos) << state;
  const std::string folderUid = state.substr(at + 8, state.find('"', at + 8) - at - 8);

  const std::string request = R"({"dashboard": {"uid": "api-latency", "title": "API Latency", "version": 0},)"
                              "\n  \"overwrite\": true}";
  sync.update({
      {"node-health-dashboard.json", R"({"id": 42, "title": "Node Health", "panels": [], "refresh": 1.10})"},
      {"exported-dashboard.json",
       R"({"__inputs": [{"name": "DS_PROMETHEUS", "type": "datasource", "pluginId": "prometheus"},)"
       R"( {"name": "VAR_ENV", "type": "constant", "value": "prod"}],)"
       R"( "title": "Exported", "panels": [{"datasource": "${DS_PROMETHEUS}", "title": "Env ${VAR_ENV}"}]})"},
      {"resource-dashboard.json",
       R"({"apiVersion": "dashboard.grafana.app/v1beta1", "kind": "Dashboard", "metadata": {"name": "res-uid",)"
       R"( "annotations": {"grafana.app/folder": ")" + folderUid + R"("}}, "spec": {"title": "Resource"}})"},
      {"zipped-dashboard.json", gzipped(R"({"title": "Zipped"})")},
      {"request-dashboard.json", request},
      {"notes-dashboard.json", "not json"},
  });
  // Dashboards are listed by slug, but imports in the order of the file names:
  // request-dashboard.json comes after node-health and before resource, so API Latency is third.
  const std::string want = "dashboards: api-latency,exported,node-health,resource,zipped\n"
                           "imports: Exported,Node Health,API Latency,Resource,Zipped\nfolders: team\n";
  ASSERT_EQ(sync.waitForState(want), want) << sync.service->Err();
  // The server's state can be complete before the captured log has caught up. This file sorts
  // last, so once its line is there, the error for notes-dashboard.json is there too.
  ASSERT_TRUE(sync.waitForLog("zipped-dashboard.json\n")) << sync.service->Err();
  const std::string after = sync.get("/_state");

  // Each dashboard has the uid of its file, stable across runs.
  for (const char* part : {R"("node-health": "node-health")", R"("exported": "exported")",
                           R"("resource": "res-uid")", R"("zipped": "zipped")", R"("api-latency": "api-latency")"}) {
    EXPECT_TRUE(holds(after, part)) << part << "\n" << after;
  }
  EXPECT_TRUE(holds(after, R"("resource": ")" + folderUid + "\"")) << after;  // its placement
  // The inputs were replaced; the import request arrived byte for byte.
  const std::string exported = sync.get("/api/dashboards/uid/exported");
  EXPECT_TRUE(holds(exported, "prom-main")) << exported;
  EXPECT_TRUE(holds(exported, "Env prod")) << exported;
  EXPECT_FALSE(holds(exported, "__inputs")) << exported;
  std::string quoted = request;
  // Escapes the request the way the state prints it inside a JSON string. Each replacement turns
  // one character into two, so i moves on by 2; otherwise the quote just written would be found
  // again. The first quote, at 1, becomes a backslash at 1 and a quote at 2, and the search
  // resumes at 3.
  for (size_t i = 0; (i = quoted.find_first_of("\"\n", i)) != std::string::npos; i += 2) {
    quoted.replace(i, 1, quoted[i] == '"' ? "\\\"" : "\\n");
  }
  EXPECT_TRUE(holds(after, "\"" + quoted + "\"")) << after;
  // The junk was refused by the server, and said so.
  EXPECT_TRUE(holds(sync.service->Err(), "error: " + sync.volume.Sub("notes-dashboard.json") + ": Post "))
      << sync.service->Err();
  EXPECT_EQ(sync.countInLog("error:"), 1u) << sync.service->Err();
}

}  // namespace
