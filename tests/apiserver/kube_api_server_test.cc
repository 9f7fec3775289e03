// The real API server the discovery tests run against: RBAC, tokens that rotate, and a restart
// that keeps what etcd holds.

#include "testlib/kube_api_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using testlib::KubeApiServerTest;
using testlib::KubeConfigMap;
using testlib::KubeServiceAccount;

// Reads in binary mode, so the bytes stay as they are. A file that can't be opened gives an empty
// string and no error, which the comparisons in the tests then show.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values are chosen to be hard to carry: quotes within JSON within JSON, a space and a slash
// in the annotation, and bytes that are not text. The explicit length of 5 is needed because the
// packed data holds a zero byte, where a plain C string would end.
KubeConfigMap dashboards(const std::string& ns) {
  return {.ns = ns,
          .name = "dashboards",
          .labels = {{"grafana_dashboard", "1"}},
          .annotations = {{"grafana_folder", "Team A/Nodes"}},
          .data = {{"node-health.json", R"({"title": "Node \"Health\""})"}},
          .binaryData = {{"packed.json.gz", std::string("\x1f\x8b\x08\x00\xff", 5)}}};
}

// The equals sign inside the selector is written %3D, as it is part of the parameter's value. The
// string opens the query, so further parameters are added with &.
const std::string kSelector = "?labelSelector=grafana_dashboard%3D1";

// The same request is made before and after the grant, so the change from 403 to 200 can come only
// from the role.
TEST_F(KubeApiServerTest, RbacDecidesWhatTheUserMayListAndWatch) {
  std::string ns = Api().NewNamespace("rbac");
  Api().CreateConfigMap(dashboards(ns));
  const std::string list = "/api/v1/namespaces/" + ns + "/configmaps" + kSelector;

  testlib::FetchResult refused = Api().Request("GET", list, Api().UserToken());
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The message stands inside a JSON string, so its quotes arrive with backslashes.
  EXPECT_NE(refused.body.find(R"(cannot list resource \"configmaps\")"), std::string::npos) << refused.body;

  // Without a subject the grant goes to the user that UserToken() belongs to.
  Api().GrantConfigMapReader(ns);
  testlib::FetchResult listed = Api().Request("GET", list, Api().UserToken());
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Labels, annotations, data and binaryData (base64) arrive as written.
  for (const char* part : {R"("name":"dashboards")", R"("grafana_dashboard":"1")", R"("grafana_folder":"Team A/Nodes")",
                           R"("node-health.json":"{\"title\": \"Node \\\"Health\\\"\"}")",
                           R"("packed.json.gz":"H4sIAP8=")"}) {
    // The packed bytes 1f 8b 08 become H4sI, and the remaining 00 ff become AP8=, padded because
    // only two bytes are left.
    EXPECT_NE(listed.body.find(part), std::string::npos) << part << " not in " << listed.body;
  }
  // The one-second timeout makes the server end the watch, so that the request returns. A watch
  // without a resource version first reports the existing objects as ADDED, so nothing has to
  // change meanwhile.
  testlib::FetchResult watched = Api().Request("GET", list + "&watch=1&timeoutSeconds=1", Api().UserToken());
  EXPECT_EQ(watched.status, 200) << watched.body;
  EXPECT_NE(watched.body.find(R"("type":"ADDED")"), std::string::npos) << watched.body;

  // The grant covers that namespace alone.
  std::string other = Api().NewNamespace("rbac-other");
  EXPECT_EQ(Api().Request("GET", "/api/v1/namespaces/" + other + "/configmaps", Api().UserToken()).status, 403);
  // A role in one namespace gives no right to list across all of them.
  EXPECT_EQ(Api().Request("GET", "/api/v1/configmaps", Api().UserToken()).status, 403);
}

// The account lives in `a`, but that alone lets it read nothing: the list is refused until the
// cluster-wide grant.
TEST_F(KubeApiServerTest, ClusterWideGrantListsEveryNamespace) {
  std::string a = Api().NewNamespace("cluster-a");
  std::string b = Api().NewNamespace("cluster-b");
  Api().CreateConfigMap(dashboards(a));
  Api().CreateConfigMap(dashboards(b));
  KubeServiceAccount account(Api(), a);
  const std::string list = "/api/v1/configmaps" + kSelector;

  EXPECT_EQ(Api().Request("GET", list, account.Token()).status, 403);
  Api().GrantClusterConfigMapReader(account.Subject());
  testlib::FetchResult listed = Api().Request("GET", list, account.Token());
  ASSERT_EQ(listed.status, 200) << listed.body;
  for (const std::string& ns : {a, b}) {
    // The closing quote is part of the pattern, so a longer namespace name that starts the same
    // does not match.
    EXPECT_NE(listed.body.find(R"("namespace":")" + ns + "\""), std::string::npos) << ns << " not in " << listed.body;
  }
}

// The directory has the three files a pod finds for its service account. The comparisons are
// exact, so a newline at the end of the namespace would fail too.
TEST_F(KubeApiServerTest, ServiceAccountDirectoryAndRotatedToken) {
  std::string ns = Api().NewNamespace("rotate");
  Api().CreateConfigMap(dashboards(ns));
  KubeServiceAccount account(Api(), ns);
  Api().GrantConfigMapReader(ns, account.Subject());
  const std::string list = "/api/v1/namespaces/" + ns + "/configmaps" + kSelector;

  EXPECT_EQ(readFile(account.Dir() + "/namespace"), ns);
  EXPECT_EQ(readFile(account.Dir() + "/ca.crt"), Api().CaPem());
  std::string first = readFile(account.Dir() + "/token");
  ASSERT_EQ(first, account.Token());
  // Shows that the first token worked, so the 401 after the rotation can be put down to the
  // rotation.
  EXPECT_EQ(Api().Request("GET", list, first).status, 200);

  account.RotateToken();
  std::string second = readFile(account.Dir() + "/token");
  EXPECT_NE(second, first);
  EXPECT_EQ(second, account.Token());
  // 401 means the token is no longer known, where 403 would mean missing rights. The rights belong
  // to the account, so the second token works without a new grant.
  EXPECT_EQ(Api().Request("GET", list, first).status, 401);
  EXPECT_EQ(Api().Request("GET", list, second).status, 200);
}

// One ConfigMap is deleted in etcd while the API server is stopped, another through the API after
// the restart, and a third is only changed. Together they show that etcd goes on running and that
// the new server reads its data.
TEST_F(KubeApiServerTest, RestartKeepsThePortAndTheData) {
  std::string ns = Api().NewNamespace("restart");
  KubeConfigMap configMap = dashboards(ns);
  Api().CreateConfigMap(configMap);
  configMap.data = {{"node-health.json", "{}"}};
  Api().ReplaceConfigMap(configMap);
  Api().CreateConfigMap({.ns = ns, .name = "gone-while-stopped", .data = {{"a.json", "{}"}}});
  Api().CreateConfigMap({.ns = ns, .name = "gone", .data = {{"a.json", "{}"}}});
  std::string url = Api().Url();
  auto status = [&](const std::string& name) {
    return Api().Request("GET", "/api/v1/namespaces/" + ns + "/configmaps/" + name, Api().AdminToken()).status;
  };

  Api().StopApiServer();
  // Status 0 stands for no HTTP answer at all.
  EXPECT_EQ(Api().Request("GET", "/readyz", Api().AdminToken()).status, 0);
  Api().DeleteConfigMapInEtcd(ns, "gone-while-stopped");
  Api().StartApiServer();

  // Clients that hold the old address must be able to reconnect to it.
  EXPECT_EQ(Api().Url(), url);
  std::string kept = Api().Admin("GET", "/api/v1/namespaces/" + ns + "/configmaps/dashboards");
  // The replaced data must survive, not the data the ConfigMap was created with.
  EXPECT_NE(kept.find(R"("node-health.json":"{}")"), std::string::npos) << kept;
  EXPECT_EQ(status("gone-while-stopped"), 404);
  // Its name is the start of gone-while-stopped, so this also shows that the delete in etcd took
  // one key and not everything with that prefix.
  EXPECT_EQ(status("gone"), 200);
  Api().DeleteConfigMap(ns, "gone");
  EXPECT_EQ(status("gone"), 404);
}

}  // namespace
