// The real binary discovering labelled ConfigMaps through a real kube-apiserver (etcd and the API
// server on loopback, RBAC on), against the stand-in dashboard server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "testlib/kube_api_server.h"
#include "testlib/process.h"
#include "testlib/stand_in_sync.h"

namespace {

using namespace std::chrono_literals;
using testlib::KubeConfigMap;

// The labels that the default selector of start(), grafana_dashboard=1, matches. A test that wants
// a ConfigMap left out gives it another value or no labels.
const std::map<std::string, std::string> kLabel{{"grafana_dashboard", "1"}};

// The JSON is joined from strings without escaping, so a title or uid must hold no quote or
// backslash. An empty uid leaves the key out, and the tests then expect the dashboard under a name
// made from its title: "Alpha Two" is listed as alpha-two.
std::string model(const std::string& title, const std::string& uid = "") {
  return R"({"title":")" + title + R"(")" + (uid.empty() ? "" : R"(,"uid":")" + uid + R"(")") + R"(,"panels":[]})";
}

// A test first calls home() or readable(), which make the service account that start() needs, and
// then creates the ConfigMaps the service shall find at its start. After start() it changes
// ConfigMaps through Api() and watches the effect in two places: the dashboard server's state
// through waitFor() and the service's log through waitForLog(). state(), waitFor() and log() use
// `sync`, so they may be called only after start().
class DiscoveryTest : public testlib::KubeApiServerTest {
 protected:
  // The stand-in server and the service discovering `namespaces` ("" for the pod's own) as the
  // service account of home(), with `env` added.
  void start(const std::string& namespaces, const std::vector<std::string>& env = {},
             const std::vector<std::string>& serverFlags = {"--current"}) {
    // The first of two same names is the one the service reads: `env` goes first. A prune delay
    // of 1 s keeps the deletes quick.
    std::vector<std::string> all = env;
    // `account` is used without a check, so home() or readable() must have run. A test that passes
    // a prune delay of 30 puts both 30 and 1 in the list, and 30 counts because it stands first.
    all.insert(all.end(), {"DASHSYNC_PRUNE_DELAY_SECONDS=1", "DASHSYNC_KUBERNETES_SELECTOR=grafana_dashboard=1",
                                 "KUBERNETES_SERVICE_HOST=" + Api().Host(),
                                 "KUBERNETES_SERVICE_PORT=" + std::to_string(Api().Port()),
                                 "DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR=" + account->Dir(),
                                 "DASHSYNC_KUBERNETES_NAMESPACES=" + namespaces});
    // A second call would destroy the running pair before it builds the new one.
    sync.emplace(serverFlags, all, false);
  }
  // A namespace of its own with the service account in it: the pod's.
  std::string home() {
    // Made at the first call and kept, so home() and readable() may be called in any order and
    // number. The namespace comes first because the account is made in it. No right to read
    // ConfigMaps is granted here: a test that syncs this namespace grants it itself.
    if (!account) {
      homeNs = Api().NewNamespace("home");
      account.emplace(Api(), homeNs);
    }
    return homeNs;
  }
  // A new namespace that the service account may read.
  std::string readable(std::string_view prefix) {
    // Called for its effect alone: the account must exist before its Subject() can be granted
    // anything.
    home();
    std::string ns = Api().NewNamespace(prefix);
    Api().GrantConfigMapReader(ns, account->Subject());
    return ns;
  }
  std::string state() { return sync->state(); }
  // Polls until the first line of the state is exactly this list. The newline in the comparison
  // keeps "one" from matching "one,two". The names are compared as one string, so they must come
  // in the server's order, which is alphabetical in these tests.
  std::string waitFor(const std::string& dashboards, std::chrono::seconds timeout = 30s) {
    std::string seen;
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      seen = sync->state();
      if (seen.starts_with("dashboards: " + dashboards + "\n")) break;
      // The NUL byte is not expected in a log, so this is a pause of 50 ms that keeps reading
      // stderr, and the service can't stall on a full pipe. The length is given because a bare
      // "\0" would make an empty view.
      sync->service->WaitForStderr(std::string_view("\0", 1), 50ms);
    }
    // After a timeout this is the last state seen, so the caller has to compare it again.
    return seen;
  }
  std::string log() const { return testlib::Tail(sync->service->Err()); }

  std::string homeNs;
  // Empty until home() runs; home() takes a value here as the sign that `homeNs` is set as well.
  std::optional<testlib::KubeServiceAccount> account;
  // Declared after `account`, so it is destroyed first: the account outlasts the service that uses
  // it.
  std::optional<testlib::StandInSync> sync;
};

// The seeded Stale is a dashboard that no ConfigMap holds, so the first full run has to prune it.
// Each later step waits for the log line of the watch event and then for the state it leads to.
TEST_F(DiscoveryTest, TwoNamespacesAreSyncedAtStartThenUpdatesDeletesAndLabelRemovalsFollow) {
  const std::string a = readable("a");
  const std::string b = readable("b");
  // notes.txt is no .json key and must give no dashboard.
  Api().CreateConfigMap({a, "one", kLabel, {}, {{"alpha-dashboard.json", model("Alpha")}, {"notes.txt", "x"}}});
  // gamma.json goes into binaryData, the last field, and must be synced like a key of data.
  Api().CreateConfigMap({b, "two", kLabel, {}, {{"beta.json", model("Beta")}}, {{"gamma.json", model("Gamma")}}});
  Api().CreateConfigMap({b, "unlabelled", {}, {}, {{"delta.json", model("Delta")}}});
  start(a + "," + b, {}, {"--current", "--seed", "Stale"});
  // The exact list also shows that Stale is gone and that neither delta nor notes.txt came in.
  EXPECT_TRUE(waitFor("alpha,beta,gamma").starts_with("dashboards: alpha,beta,gamma\n")) << log();
  EXPECT_TRUE(sync->waitForLog("Creating dashboard from: " + a + "/one/alpha-dashboard.json\n")) << log();
  EXPECT_TRUE(sync->waitForLog("Creating dashboard from: " + b + "/two/gamma.json\n")) << log();

  // The key stays and the title changes. As the model has no uid, this counts as a new dashboard,
  // alpha-two, and the old alpha must be pruned.
  Api().ReplaceConfigMap({a, "one", kLabel, {}, {{"alpha-dashboard.json", model("Alpha Two")}}});
  EXPECT_TRUE(sync->waitForLog("ConfigMap " + a + "/one modified\n")) << log();
  EXPECT_TRUE(waitFor("alpha-two,beta,gamma").starts_with("dashboards: alpha-two,beta,gamma\n")) << log();

  // A label taken away is a delete.
  Api().ReplaceConfigMap({b, "two", {{"grafana_dashboard", "0"}}, {}, {{"beta.json", model("Beta")}}});
  // The watch is filtered by the selector, so the API server reports an object that stops matching
  // as deleted, although it still exists. Both beta and gamma go, though beta.json is still in the
  // ConfigMap.
  EXPECT_TRUE(sync->waitForLog("ConfigMap " + b + "/two deleted\n")) << log();
  EXPECT_TRUE(waitFor("alpha-two").starts_with("dashboards: alpha-two\n")) << log();

  Api().DeleteConfigMap(a, "one");
  EXPECT_TRUE(sync->waitForLog("ConfigMap " + a + "/one deleted\n")) << log();
  // With no dashboards left, the line ends right after the space.
  EXPECT_TRUE(waitFor("").starts_with("dashboards: \n")) << log();
  // The unlabelled ConfigMap never counted.
  EXPECT_EQ(sync->countInLog("delta"), 0u) << log();
}

// The three ConfigMaps cover an annotation with a nested path, no annotation, and a path that is
// refused. The refused one must not keep the other two from being synced.
TEST_F(DiscoveryTest, TheFolderAnnotationPlacesDashboardsBelowTheServicesFolderAndDeletesPruneThere) {
  const std::string ns = readable("folders");
  Api().CreateConfigMap({ns, "team", kLabel, {{"grafana_folder", "Teams/Payments"}}, {{"pay.json", model("Pay")}}});
  Api().CreateConfigMap({ns, "plain", kLabel, {}, {{"plain.json", model("Plain")}}});
  // The doubled slash leaves a folder without a name between Teams and X.
  Api().CreateConfigMap({ns, "broken", kLabel, {{"grafana_folder", "Teams//X"}}, {{"bad.json", model("Bad")}}});
  // With this folder, pay.json belongs in Cluster/Teams/Payments and plain.json in Cluster itself.
  start(ns, {"DASHSYNC_FOLDER=Cluster"});
  EXPECT_TRUE(sync->waitForLog("error: " + ns + "/broken/bad.json: ")) << log();
  EXPECT_TRUE(sync->waitForLog("grafana_folder")) << log();
  EXPECT_TRUE(waitFor("pay,plain").starts_with("dashboards: pay,plain\n")) << log();
  // The folder is looked for in the raw JSON text, so the space after the colon has to match what
  // the server prints.
  const std::string placed = sync->get("/_state");
  EXPECT_NE(placed.find(R"("title": "Payments")"), std::string::npos) << placed;

  // Mended, the annotation's folder takes its file; the team's ConfigMap gone, its dashboard goes
  // from its folder below the service's.
  Api().ReplaceConfigMap({ns, "broken", kLabel, {{"grafana_folder", "Teams/X"}}, {{"bad.json", model("Bad")}}});
  EXPECT_TRUE(waitFor("bad,pay,plain").starts_with("dashboards: bad,pay,plain\n")) << log();
  Api().DeleteConfigMap(ns, "team");
  // The prune has to reach a nested folder: pay was in Payments, not directly in Cluster.
  EXPECT_TRUE(waitFor("bad,plain").starts_with("dashboards: bad,plain\n")) << log();
  EXPECT_NE(state().find("payments"), std::string::npos) << "folders are never deleted: " << state();
}

// A dashboard moves as two writes: its key removed from one ConfigMap and, 2 s later, added to
// another. No delete reaches the server, and the dashboard keeps its id.
TEST_F(DiscoveryTest, ADashboardThatMovesBetweenConfigMapsIsNeverDeleted) {
  const std::string ns = readable("move");
  // moving.json has a uid of its own, so the same address finds the dashboard before and after the
  // move.
  Api().CreateConfigMap(
      {ns, "from", kLabel, {}, {{"moving.json", model("Moving", "moving")}, {"stay.json", model("Stay")}}});
  Api().CreateConfigMap({ns, "to", kLabel, {}, {{"other.json", model("Other")}}});
  // Takes the place of the 1 s of start(). The delay must outlast the 2 s gap between the two
  // writes, or the dashboard would be deleted before its new place is known.
  start(ns, {"DASHSYNC_PRUNE_DELAY_SECONDS=30"});
  ASSERT_TRUE(waitFor("moving,other,stay").starts_with("dashboards: moving,other,stay\n")) << log();
  // Asks the server anew at each call. A dashboard deleted and created again would come back with
  // another id, which the last check would notice.
  auto idOfMoving = [&] { return nlohmann::json::parse(sync->get("/api/dashboards/uid/moving"))["dashboard"]["id"]; };
  const nlohmann::json id = idOfMoving();

  Api().ReplaceConfigMap({ns, "from", kLabel, {}, {{"stay.json", model("Stay")}}});
  const auto removed = std::chrono::steady_clock::now();
  EXPECT_TRUE(sync->waitForLog("Keeping dashboard: moving (no file holds it; deleted after 30 s)\n")) << log();
  // The gap is counted from the removal, not from the log line: if that line took 0.3 s to appear,
  // this sleeps 1.7 s.
  std::this_thread::sleep_until(removed + 2s);
  Api().ReplaceConfigMap(
      {ns, "to", kLabel, {}, {{"other.json", model("Other")}, {"moving.json", model("Moving", "moving")}}});
  // Taken from its new place: unchanged there (skip-unchanged is on with discovery), so not sent.
  EXPECT_TRUE(sync->waitForLog("Unchanged dashboard from: " + ns + "/to/moving.json\n")) << log();
  // The start-up run, the run that kept it, and the run that took it from its new place.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       sync->countInLog("Deleting 0 dashboards") < 3 && std::chrono::steady_clock::now() < end;) {
    sync->service->WaitForStderr(std::string_view("\0", 1), 50ms);
  }
  // The loop ends at three or more, so this also fails when a run too many has happened.
  EXPECT_EQ(sync->countInLog("Deleting 0 dashboards"), 3u) << log();
  EXPECT_TRUE(state().starts_with("dashboards: moving,other,stay\n")) << state();
  // The final state alone would not show a delete followed by a new create, so the list of
  // received requests is searched as well.
  const nlohmann::json requests = nlohmann::json::parse(sync->get("/_state"))["requests"];
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                           [](const nlohmann::json& r) { return r.get<std::string>().starts_with("DELETE "); }))
      << requests.dump();
  EXPECT_EQ(idOfMoving(), id);
}

// Both keys are overview.json, so a file must be told apart by its ConfigMap too. Otherwise one
// would hide the other, or deleting the first would take the second's dashboard along.
TEST_F(DiscoveryTest, TheSameKeyInTwoConfigMapsIsTwoFiles) {
  // The pod's own namespace, from the service account's directory.
  const std::string ns = home();
  // home() gives no rights, unlike readable().
  Api().GrantConfigMapReader(ns, account->Subject());
  Api().CreateConfigMap({ns, "first", kLabel, {}, {{"overview.json", model("First", "first")}}});
  Api().CreateConfigMap({ns, "second", kLabel, {}, {{"overview.json", model("Second", "second")}}});
  start("");
  EXPECT_TRUE(waitFor("first,second").starts_with("dashboards: first,second\n")) << log();
  Api().DeleteConfigMap(ns, "first");
  EXPECT_TRUE(waitFor("second").starts_with("dashboards: second\n")) << log();
}

// Both ConfigMaps are named m, so in a watch over the whole cluster only the namespace tells them
// apart. Deleting the one in y must leave ex alone.
TEST_F(DiscoveryTest, EveryNamespaceWithOneClusterWideWatch) {
  home();
  Api().GrantClusterConfigMapReader(account->Subject());
  const std::string x = Api().NewNamespace("wide");
  const std::string y = Api().NewNamespace("wide");
  // A watch over the cluster also sees what other tests left in their namespaces. A label key with
  // this test's own namespace in it keeps those out.
  const std::map<std::string, std::string> label{{"wide-" + x, "yes"}};
  Api().CreateConfigMap({x, "m", label, {}, {{"ex.json", model("Ex")}}});
  Api().CreateConfigMap({y, "m", label, {}, {{"why.json", model("Why")}}});
  start("*", {"DASHSYNC_KUBERNETES_SELECTOR=wide-" + x + "=yes"});
  EXPECT_TRUE(waitFor("ex,why").starts_with("dashboards: ex,why\n")) << log();
  Api().DeleteConfigMap(y, "m");
  EXPECT_TRUE(waitFor("ex").starts_with("dashboards: ex\n")) << log();
}

// `closed` exists but is never granted. What can be read must still be synced, while Stale must
// stay, since a ConfigMap in the unread namespace might hold it.
TEST_F(DiscoveryTest, AForbiddenNamespaceIsNamedAndHoldsBackEveryDelete) {
  const std::string open = readable("open");
  const std::string closed = Api().NewNamespace("closed");
  Api().CreateConfigMap({open, "one", kLabel, {}, {{"one.json", model("One")}}});
  start(open + "," + closed, {}, {"--current", "--seed", "Stale"});
  EXPECT_TRUE(sync->waitForLog("not deleting anything: the ConfigMaps of " + closed + " are not known yet\n")) << log();
  EXPECT_TRUE(waitFor("one,stale").starts_with("dashboards: one,stale\n")) << log();
  const std::string& err = sync->service->Err();
  const size_t line = err.find("error: ");
  ASSERT_NE(line, std::string::npos) << log();
  // Cuts out the first error line. If its newline has not been read yet, the count becomes huge
  // and substr takes the rest of the text. The namespace and the reason must both stand in this
  // one line.
  const std::string first = err.substr(line, err.find('\n', line) - line);
  EXPECT_NE(first.find(closed), std::string::npos) << first;
  EXPECT_NE(first.find("forbidden"), std::string::npos) << first;
}

// The delete happens while no API server is there to report it, so the service has to learn of it
// after it reconnects. The ConfigMap that still exists must keep its dashboard through the outage.
TEST_F(DiscoveryTest, AConfigMapDeletedWhileTheApiServerWasDownIsPruned) {
  const std::string ns = readable("restart");
  Api().CreateConfigMap({ns, "kept", kLabel, {}, {{"kept.json", model("Kept")}}});
  Api().CreateConfigMap({ns, "gone", kLabel, {}, {{"gone.json", model("Gone")}}});
  start(ns);
  ASSERT_TRUE(waitFor("gone,kept").starts_with("dashboards: gone,kept\n")) << log();
  Api().StopApiServer();
  Api().DeleteConfigMapInEtcd(ns, "gone");
  Api().StartApiServer();
  // The longer limit leaves time for the service to find the server again.
  EXPECT_TRUE(waitFor("kept", 90s).starts_with("dashboards: kept\n")) << log();
  EXPECT_TRUE(sync->waitForLog("ConfigMap " + ns + "/gone deleted\n")) << log();
}

TEST_F(DiscoveryTest, ARotatedTokenIsReadAgain) {
  const std::string ns = readable("rotate");
  Api().CreateConfigMap({ns, "one", kLabel, {}, {{"one.json", model("One")}}});
  start(ns);
  ASSERT_TRUE(waitFor("one").starts_with("dashboards: one\n")) << log();
  account->RotateToken();
  // New connections must carry the new token: the old one is void now.
  Api().Restart();
  // Created only after the rotation and the restart, so a service still using the old token could
  // never see it.
  Api().CreateConfigMap({ns, "two", kLabel, {}, {{"two.json", model("Two")}}});
  EXPECT_TRUE(waitFor("one,two", 90s).starts_with("dashboards: one,two\n")) << log();
  EXPECT_EQ(log().find(account->Token()), std::string::npos) << "the token is never logged";
}

// The API server, not the service, finds the fault in the selector and answers 400. Trying again
// could not help, so the process has to end with status 1.
TEST_F(DiscoveryTest, AMalformedSelectorEndsTheProcess) {
  const std::string ns = readable("selector");
  start(ns, {"DASHSYNC_KUBERNETES_SELECTOR=a in ("});
  testlib::ExitInfo exit = sync->service->Wait(30s);
  // `exited` is checked too, so that an end by a signal does not pass.
  EXPECT_TRUE(exit.exited && exit.status == 1) << log();
  EXPECT_NE(sync->service->Err().find("400"), std::string::npos) << log();
}

}  // namespace
