// Discovery against a stand-in of the API's list and watch over TLS, driven by a poll loop as the
// watch loop drives it.

#include "kubernetes/discovery.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/metrics.h"
#include "support/url.h"
#include "testlib/fake_http_server.h"
#include "testlib/fake_kube_api.h"
#include "testlib/log_capture.h"
#include "testlib/poll_loop.h"
#include "testlib/temp_dir.h"
#include "testlib/test_tls.h"

namespace kubernetes {
namespace {

using namespace std::chrono_literals;
using testlib::KubeConfigMap;
using testlib::KubeFault;
using testlib::KubeRequest;

// Matches the selector grafana_dashboard=1 that Options() sets, and is the default label set of
// dashboard(). A test that passes {} for the labels instead makes an object the selector leaves
// out.
const std::map<std::string, std::string> kSelected = {{"grafana_dashboard", "1"}};

// Fills the struct by position, so the order of the values here must follow the order of its
// fields. The fourth is left empty; a test that needs annotations or binaryData sets them on the
// result afterwards.
KubeConfigMap dashboard(std::string ns, std::string name, std::map<std::string, std::string> data,
                        std::map<std::string, std::string> labels = kSelected) {
  return {std::move(ns), std::move(name), std::move(labels), {}, std::move(data)};
}

// Keeps the order of Files(), so a comparison with a literal list checks the sorting as well as
// the content. A name has the form namespace/ConfigMap/key, as in a/one/x.json.
std::vector<std::string> names(const std::vector<ConfigMapFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.name);
  return out;
}

// The stand-in and a service account directory that trusts it.
struct Cluster {
  // The token and the namespace are written with a trailing newline, while the tests expect
  // "Bearer token-1" and the path /api/v1/namespaces/a/configmaps. Reading them must therefore
  // strip the white space.
  Cluster() {
    account.WriteFile("ca.crt", api.CaPem());
    account.WriteFile("token", "token-1\n");
    account.WriteFile("namespace", "a\n");
  }

  // The lower bounds in the tests are worked out from these times, so a change here means a change
  // there. The ordinary backoff runs 100, 200, 400, 400 ms, a refusal with 403 starts from 300 ms,
  // and a silent watch is given up after watchTimeout plus stallGrace, here 30.3 s. An empty list
  // of namespaces stands for the one in the account's namespace file.
  DiscoveryOptions Options(std::vector<std::string> namespaces) const {
    DiscoveryOptions options;
    options.api = *support::ParseUrl(api.BaseUrl());
    options.serviceAccountDir = account.Path();
    options.namespaces = std::move(namespaces);
    options.labelSelector = "grafana_dashboard=1";
    options.watchTimeout = 30s;
    options.firstBackoff = 100ms;
    options.longestBackoff = 400ms;
    options.forbiddenBackoff = 300ms;
    options.stallGrace = 300ms;
    return options;
  }

  // Uses EXPECT rather than ASSERT because a function that returns a value cannot hold an ASSERT.
  // The message is evaluated only when the check fails, so error() is not touched on success.
  // After a failure the result is null, and the tests dereference it without looking.
  std::unique_ptr<Discovery> Start(DiscoveryOptions options) {
    auto started = Discovery::Start(std::move(options));
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(*started) : nullptr;
  }

  // The watches are open, one a scope.
  std::function<bool()> Watching(int watches = 1) const {
    // The returned function holds a pointer to this Cluster and must not outlive it. The count is
    // compared for equality, so a test with three namespaces has to pass 3: the default would be
    // met while two watches are still missing.
    return [this, watches] { return api.OpenWatches() == watches; };
  }

  testlib::FakeKubeApi api;
  testlib::TempDir account;
};

// Returns the outcome of the wait, which the tests wrap in ASSERT_TRUE so that a condition never
// met fails at this point instead of in the checks that build on it. The limit bounds a hang; it
// is no expected duration.
bool RunLoop(Discovery& discovery, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return testlib::PollUntil(discovery, done, limit);
}

// Log lines that begin with `prefix`.
std::vector<std::string> linesStarting(const testlib::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& line : log.Messages()) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// The capture is held by reference and has to outlive the function, while the prefix is copied, so
// a literal may be passed. It looks at all that was captured so far and is true at once if such a
// line is already there. To wait for a second line, count the lines instead.
std::function<bool()> logged(const testlib::LogCapture& log, const std::string& prefix) {
  return [&log, prefix] { return !linesStarting(log, prefix).empty(); };
}

// Every request that is not a watch, in the order of arrival. Each page and each retry is a
// request of its own, so a list of three pages gives three entries.
std::vector<KubeRequest> lists(const testlib::FakeKubeApi& api) {
  std::vector<KubeRequest> out;
  for (const auto& request : api.Requests()) {
    if (!request.Watch()) out.push_back(request);
  }
  return out;
}

// N requests give N - 1 gaps, and gap i lies between requests i and i + 1. Fewer than two requests
// give an empty result. The cast cuts off fractions, so 50.9 ms counts as 50 and 49.9 ms as 49,
// which fails a bound of 50.
std::vector<std::chrono::milliseconds> gaps(const std::vector<KubeRequest>& requests) {
  std::vector<std::chrono::milliseconds> out;
  for (size_t i = 1; i < requests.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - requests[i - 1].at));
  }
  return out;
}

// Three scopes are listed and watched side by side. The data covers what must be kept apart: the
// same key in two namespaces, text and binary keys, keys that are no dashboards, objects without
// the label and a namespace nobody asked for.
TEST(DiscoveryTest, ListsEachNamespaceThenWatchesFromTheListsVersion) {
  testlib::LogCapture log;
  Cluster cluster;
  KubeConfigMap one = dashboard("a", "one", {{"x.json", "A1"}, {"shared.json", "S-a"}, {"notes.txt", "-"}});
  KubeConfigMap two = dashboard("b", "two", {{"shared.json", "S-b"}});
  // The byte 0xff is not valid UTF-8, so this content cannot travel in data and goes into
  // binaryData. The length is given as 9, the bytes of {"b":"?"} with the 0xff in place of the
  // question mark.
  two.binaryData = {{"bin.json", std::string("{\"b\":\"\xff\"}", 9)}};
  cluster.api.Put(one);
  cluster.api.Put(two);
  // Neither this object nor the one in c may show up: this one lacks the label, the other is in a
  // namespace that is not asked for. The one in namespace empty is selected and counted as listed,
  // but its only key is no .json and yields no file.
  cluster.api.Put(dashboard("a", "unlabelled", {{"u.json", "U"}}, {}));
  cluster.api.Put(dashboard("c", "elsewhere", {{"c.json", "C"}}));
  cluster.api.Put(dashboard("empty", "plain", {{"p.txt", "-"}}));
  // Taken after the last Put. Nothing changes from here on, so each of the three lists reports
  // this version and each watch has to start from it.
  const std::string version = cluster.api.ResourceVersion();

  auto discovery = cluster.Start(cluster.Options({"a", "b", "empty"}));
  // Start() has not listed anything yet. Until a namespace is listed it counts as unknown, which
  // is different from being known to be empty.
  EXPECT_FALSE(discovery->FirstListsEnded());
  EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"a", "b", "empty"}));
  const uint64_t before = discovery->Generation();
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching(3)));

  EXPECT_TRUE(discovery->FirstListsEnded());
  EXPECT_TRUE(discovery->UnknownNamespaces().empty());
  EXPECT_GE(discovery->Generation(), before + 3) << "each namespace listed the first time counts, with files or not";
  // The files come sorted by full name across namespaces, whatever order the answers arrived in.
  // The two shared.json stay apart because the name carries the namespace and the ConfigMap, and
  // notes.txt is left out.
  EXPECT_EQ(discovery->Files(),
            (std::vector<ConfigMapFile>{{"a/one/shared.json", "shared.json", "S-a"},
                                        {"a/one/x.json", "x.json", "A1"},
                                        {"b/two/bin.json", "bin.json", std::string("{\"b\":\"\xff\"}", 9)},
                                        {"b/two/shared.json", "shared.json", "S-b"}}));
  // Sorted before the comparison because the three lists run independently and may end in any
  // order.
  auto listed = linesStarting(log, "Listed");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Listed 1 ConfigMap in namespace a", "Listed 1 ConfigMap in namespace b",
                                              "Listed 1 ConfigMap in namespace empty"}));
  EXPECT_TRUE(linesStarting(log, "ConfigMap ").empty()) << "a first list logs no change of its own";

  auto requests = cluster.api.Requests();
  // Three lists and three watches: each list fits one page and nothing is tried twice. This also
  // has to hold before the lookups below, which expect one list and one watch for each namespace.
  ASSERT_EQ(requests.size(), 6u);
  for (const std::string ns : {"a", "b", "empty"}) {
    auto of = [&](bool watch) {
      return *std::find_if(requests.begin(), requests.end(), [&](const KubeRequest& r) {
        return r.path == "/api/v1/namespaces/" + ns + "/configmaps" && r.Watch() == watch;
      });
    };
    EXPECT_EQ(of(false).query, (std::map<std::string, std::string>{{"labelSelector", "grafana_dashboard=1"}, {"limit", "500"}}))
        << ns;
    // The timeoutSeconds value comes from the watchTimeout of 30 s in Options(). The query is
    // compared as a whole map, so a parameter too many fails as well as one missing.
    EXPECT_EQ(of(true).query, (std::map<std::string, std::string>{{"watch", "1"},
                                                                   {"labelSelector", "grafana_dashboard=1"},
                                                                   {"resourceVersion", version},
                                                                   {"allowWatchBookmarks", "true"},
                                                                   {"timeoutSeconds", "30"}}))
        << ns;
  }
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.authorization, "Bearer token-1");
  }
}

TEST(DiscoveryTest, OneClusterWideListOrThePodsOwnNamespace) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "A"}}));
  cluster.api.Put(dashboard("c", "three", {{"x.json", "C"}}));
  {
    // The asterisk asks for a single list without a namespace in its path, and the scope is
    // reported as unknown under that same name until it is listed.
    auto discovery = cluster.Start(cluster.Options({"*"}));
    EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"*"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json", "c/three/x.json"}));
    EXPECT_TRUE(discovery->UnknownNamespaces().empty());
    EXPECT_EQ(linesStarting(log, "Listed"), (std::vector<std::string>{"Listed 2 ConfigMaps in every namespace"}));
    for (const auto& request : cluster.api.Requests()) EXPECT_EQ(request.path, "/api/v1/configmaps");
  }
  // The temporary Discovery lives until the end of the full expression and so for the whole
  // RunLoop call. The two requests of the discovery above are still recorded, so the new list and
  // watch bring the total to four and the new list has index 2.
  ASSERT_TRUE(RunLoop(*cluster.Start(cluster.Options({})), [&] { return cluster.api.Requests().size() == 4; }));
  EXPECT_EQ(cluster.api.Requests()[2].path, "/api/v1/namespaces/a/configmaps") << "the namespace file's";
}

// Five ConfigMaps at two a page need three requests. Here the first c2 is refused as expired, so
// the two objects of the first page are dropped and the list begins anew: no continue, c2, c4.
// Joining pages of two different lists could mix two states of the cluster.
TEST(DiscoveryTest, PagesAndAnExpiredContinueListAgainFromTheStart) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.SetPageSize(2);
  for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) cluster.api.Put(dashboard("a", name, {{"d.json", name}}));
  cluster.api.ExpireContinues(1);
  // The metrics belong to the process and keep counting from test to test, so only the difference
  // from the values taken here means anything.
  auto& metrics = support::ProcessMetrics();
  const uint64_t expired = metrics.kubernetesListsExpired, listed = metrics.kubernetesListsSucceeded;

  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  std::vector<std::string> continues;
  for (const auto& request : lists(cluster.api)) {
    continues.push_back(request.HasContinue() ? request.query.at("continue") : "-");
  }
  EXPECT_EQ(continues, (std::vector<std::string>{"-", "c2", "-", "c2", "c4"}));
  EXPECT_EQ(names(discovery->Files()),
            (std::vector<std::string>{"a/m1/d.json", "a/m2/d.json", "a/m3/d.json", "a/m4/d.json", "a/m5/d.json"}));
  EXPECT_EQ(metrics.kubernetesListsExpired - expired, 1u);
  EXPECT_EQ(metrics.kubernetesListsSucceeded - listed, 1u);
  EXPECT_TRUE(linesStarting(log, "error:").empty()) << "an expired continue is no error";
}

// Three expired continues in a row. The first is answered by a new list without a log line, the
// second and third each log an error and wait, and the fourth attempt gets through. That makes
// four pairs of requests and two error lines.
TEST(DiscoveryTest, AContinueThatKeepsExpiringWaitsTheBackoffAndEndsTheFirstList) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.SetPageSize(2);
  for (const char* name : {"m1", "m2", "m3"}) cluster.api.Put(dashboard("a", name, {{"d.json", name}}));
  cluster.api.ExpireContinues(3);
  auto discovery = cluster.Start(cluster.Options({"a"}));
  // Stops at the first error to look at the state in between. The first list has ended without a
  // result, so a run need not wait for it, yet the namespace stays unknown, so its missing
  // ConfigMaps are not taken as deleted.
  ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
  EXPECT_TRUE(discovery->FirstListsEnded()) << "the first run may go";
  EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"a"})) << "and deletes nothing of a";
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));

  EXPECT_EQ(linesStarting(log, "error:"),
            std::vector<std::string>(2, "error: listing ConfigMaps in namespace a: expired again before its last page: "
                                        "server answered 410 Gone: The provided continue parameter is too old to "
                                        "display a consistent list result."));
  auto listed = lists(cluster.api);
  std::vector<std::string> continues;
  for (const auto& request : listed) continues.push_back(request.HasContinue() ? request.query.at("continue") : "-");
  EXPECT_EQ(continues, (std::vector<std::string>{"-", "c2", "-", "c2", "-", "c2", "-", "c2"}));
  // The first expiry lists again at once; the later ones after 100 and 200 ms, each drawn from its upper half.
  auto waited = gaps(listed);
  // Gap 3 lies between the second expired c2 and the list after it, gap 5 between the third one
  // and the last list. Half of 100 ms and half of 200 ms are the shortest waits that can be drawn.
  EXPECT_GE(waited.at(3), 50ms);
  EXPECT_GE(waited.at(5), 100ms);
  EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/m1/d.json", "a/m2/d.json", "a/m3/d.json"}));
}

// One ConfigMap is taken through its life in steps, each checked for the exact log lines and for
// the generation. The generation may grow by one when files change and not at all otherwise, since
// its growth is the sign that there is something new to act on.
TEST(DiscoveryTest, EventsChangeTheFilesOrNothing) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  auto& metrics = support::ProcessMetrics();

  KubeConfigMap two = dashboard("a", "two", {{"y.json", "2"}});
  // Gives a changed copy of two. The steps assign the result back to two, so each change builds on
  // the ones before and the order of the table matters: when the label comes back, the folder and
  // the extra key are still there.
  auto with = [&](auto change) {
    KubeConfigMap changed = two;
    change(changed);
    return changed;
  };
  // The lines are all that a step may log, so an empty list means silence. A label or a key that
  // yields no file changes neither bytes nor folder and therefore neither logs nor grows. An
  // object that loses the selected label leaves the watch's view and counts as deleted, though it
  // still exists in the API.
  struct Step {
    const char* description;
    std::function<void()> action;
    std::vector<std::string> lines;
    bool grows;
  } steps[] = {
      {"a new ConfigMap", [&] { cluster.api.Put(two); }, {"ConfigMap a/two added"}, true},
      {"new bytes", [&] { cluster.api.Put(two = with([](auto& c) { c.data["y.json"] = "2b"; })); },
       {"ConfigMap a/two modified"}, true},
      {"another label", [&] { cluster.api.Put(two = with([](auto& c) { c.labels["team"] = "x"; })); }, {}, false},
      {"a key that is no file", [&] { cluster.api.Put(two = with([](auto& c) { c.data["readme.md"] = "r"; })); }, {},
       false},
      {"a folder", [&] { cluster.api.Put(two = with([](auto& c) { c.annotations["grafana_folder"] = "F/G"; })); },
       {"ConfigMap a/two modified"}, true},
      {"the label removed", [&] { cluster.api.Put(two = with([](auto& c) { c.labels.erase("grafana_dashboard"); })); },
       {"ConfigMap a/two deleted"}, true},
      {"the label back", [&] { cluster.api.Put(two = with([](auto& c) { c.labels["grafana_dashboard"] = "1"; })); },
       {"ConfigMap a/two added"}, true},
      {"an unlabelled ConfigMap", [&] { cluster.api.Put(dashboard("a", "other", {{"o.json", "o"}}, {})); }, {}, false},
      {"deleted", [&] { cluster.api.Delete("a", "two"); }, {"ConfigMap a/two deleted"}, true},
  };
  for (const Step& step : steps) {
    // These are taken before the action, so that the checks below see only what this step brought.
    // The slice of messages begins at this count.
    const size_t logged = log.Messages().size();
    const uint64_t generation = discovery->Generation();
    const uint64_t bookmarks = metrics.kubernetesEventsBookmark;
    step.action();
    // A bookmark behind the change: once it is taken, so is the change.
    cluster.api.Bookmark();
    ASSERT_TRUE(RunLoop(*discovery, [&] { return metrics.kubernetesEventsBookmark > bookmarks; })) << step.description;
    auto messages = log.Messages();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(logged), messages.end()), step.lines)
        << step.description;
    EXPECT_EQ(discovery->Generation() - generation, step.grows ? 1u : 0u) << step.description;
    if (std::string_view(step.description) == "a folder") {
      // Index 1 is a/two/y.json, which sorts behind a/one/x.json. The annotation F/G is split at
      // the slash into two nested folders.
      EXPECT_EQ(discovery->Files().at(1).folder, (std::vector<std::string>{"F", "G"}));
    }
  }
  EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"}));
  // One list for the whole table shows that even the loss and the return of the label were handled
  // from the watch alone.
  EXPECT_EQ(cluster.api.Lists(), 1u) << "events alone, no list again";
}

// A ConfigMap deleted and created again keeps its name but gets a new uid. A late DELETED for the
// old object must not take away the files of the new one, so a delete counts only if its uid is
// that of the object held.
TEST(DiscoveryTest, ADeleteRemovesOnlyTheObjectHeld) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  auto& metrics = support::ProcessMetrics();
  const std::string uid = cluster.api.UidOf("a", "one");
  // Builds a watch event as raw JSON, so that the uid can be chosen freely. The data argument is
  // inserted as it is and has to be a JSON object.
  auto event = [](const std::string& type, const std::string& uid, const std::string& data) {
    return R"({"type":")" + type + R"(","object":{"metadata":{"name":"one","namespace":"a","uid":")" + uid +
           R"(","resourceVersion":"100"},"data":)" + data + "}}";
  };
  const uint64_t generation = discovery->Generation();
  const uint64_t events = metrics.kubernetesEventsDeleted + metrics.kubernetesEventsAdded;
  cluster.api.SendRaw(event("DELETED", "uid-of-an-older-one", "{}"));
  cluster.api.SendRaw(event("ADDED", uid, R"({"x.json":"1"})"));  // replayed as it is held
  // Both events are counted although neither changes anything. Waiting for the sum to rise by two
  // proves that they were taken before the checks below look for an effect.
  ASSERT_TRUE(RunLoop(*discovery, [&] { return metrics.kubernetesEventsDeleted + metrics.kubernetesEventsAdded == events + 2; }));
  EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"}));
  EXPECT_EQ(discovery->Generation(), generation);
  EXPECT_TRUE(linesStarting(log, "ConfigMap").empty());
  // The same event with the uid that is held does delete. This shows that the first one was
  // ignored for its uid and not for its shape.
  cluster.api.SendRaw(event("DELETED", uid, "{}"));
  ASSERT_TRUE(RunLoop(*discovery, logged(log, "ConfigMap a/one deleted")));
  EXPECT_TRUE(discovery->Files().empty());
}

// A watch whose version is too old can be told so in two ways: by an ERROR event within a 200
// answer or by the HTTP status itself. Both must lead to a new list that is compared with what is
// held, so that changes missed in between are still reported.
TEST(DiscoveryTest, AnExpiredWatchListsAgainAndAppliesWhatChangedMeanwhile) {
  for (bool asEvent : {true, false}) {
    SCOPED_TRACE(asEvent ? "the 410 event" : "HTTP 410");
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
    cluster.api.Put(dashboard("a", "two", {{"y.json", "2"}}));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    auto& metrics = support::ProcessMetrics();
    const uint64_t failed = metrics.kubernetesWatchesFailed, expired = metrics.kubernetesWatchesExpired;

    // The watch ends and cannot start again for a while: what happens then, no watch sees.
    cluster.api.FailNextWatch(KubeFault::Status(503, "Service Unavailable", "shutting down"));
    cluster.api.EndWatches();
    ASSERT_TRUE(RunLoop(*discovery, [&] { return metrics.kubernetesWatchesFailed > failed; }));
    cluster.api.Delete("a", "one");
    cluster.api.Put(dashboard("a", "two", {{"y.json", "2b"}}));
    cluster.api.Put(dashboard("a", "three", {{"z.json", "3"}}));
    // Drops the history the held version points into, so the next watch from that version is told
    // it expired. In the other round the queued HTTP 410 answers first.
    cluster.api.Compact();
    if (!asEvent) cluster.api.FailNextWatch(KubeFault::Status(410, "Gone", "too old resource version"));
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == 2 && cluster.api.OpenWatches() == 1; }));

    // The new list is compared with what is held: added and modified objects are reported in the
    // order of their names, and the ones gone from the list come last. The deletion of one is thus
    // logged last, though it happened first.
    EXPECT_EQ(linesStarting(log, "ConfigMap"),
              (std::vector<std::string>{"ConfigMap a/three added", "ConfigMap a/two modified", "ConfigMap a/one deleted"}));
    EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/three/z.json", "a/two/y.json"}));
    EXPECT_EQ(metrics.kubernetesWatchesExpired - expired, 1u);
    EXPECT_EQ(cluster.api.Requests().back().query.at("resourceVersion"), cluster.api.ResourceVersion());
    // Only the 503 is logged as an error. The expiry is part of the normal course and shows up in
    // its metric alone.
    EXPECT_EQ(linesStarting(log, "error:"),
              (std::vector<std::string>{
                  "error: watching ConfigMaps in namespace a: server answered 503 Service Unavailable: shutting down"}));
  }
}

// A 200 is no proof of a list. If {} were read as a list of nothing, every ConfigMap held would
// count as deleted, so each body here has to be refused as a whole, with the reason logged and the
// files left as they were.
TEST(DiscoveryTest, AListAnswerThatIsNoConfigMapListKeepsWhatIsHeld) {
  // The bodies differ in what is missing or wrong. In the one with kind SecretList the items come
  // before the kind, so a well-formed item must not be taken until the kind is known. A page with
  // a continue token but no items is refused too: following such tokens might never end.
  struct Case {
    const char* description;
    std::string body;  // of a 200
    std::string error;
  } cases[] = {
      {"an empty object", "{}", "ConfigMap list without kind"},
      {"an array", "[]", "ConfigMap list: an array, not an object"},
      {"a Status", R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success","code":200})",
       R"(ConfigMap list of kind "Status", not "ConfigMapList")"},
      {"no items", R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"9"}})",
       "ConfigMap list without items"},
      {"items of another kind", R"({"items":[{"metadata":{"name":"two","namespace":"a"},"data":{"y.json":"2"}}],"kind":"SecretList"})",
       R"(ConfigMap list of kind "SecretList", not "ConfigMapList")"},
      {"a malformed item", R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"one"},"data":{"x.json":7}}]})",
       R"(ConfigMap data["x.json"]: a number, not a string)"},
      {"a page of none that goes on", R"({"kind":"ConfigMapList","metadata":{"continue":"c0"},"items":[]})",
       "no ConfigMap, yet a continue token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    const uint64_t generation = discovery->Generation();

    // The watch expires and the list after it is answered so.
    cluster.api.FailNextWatch(KubeFault::Do(KubeFault::Kind::ExpiredEvent));
    cluster.api.FailNextList(KubeFault::Body(200, "OK", c.body));
    cluster.api.EndWatches();
    ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
    EXPECT_EQ(linesStarting(log, "error:"),
              (std::vector<std::string>{"error: listing ConfigMaps in namespace a: malformed list page: " + c.error}));
    EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"}));
    EXPECT_EQ(discovery->Generation(), generation);
    // Three lists: the first, the refused one and the one after the backoff. The last finds the
    // same object as before, so neither a line nor a new generation follows.
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == 3 && cluster.api.OpenWatches() == 1; }));
    EXPECT_TRUE(linesStarting(log, "ConfigMap").empty()) << "nothing held went, nothing came";
    EXPECT_EQ(discovery->Generation(), generation);
  }
  {
    SCOPED_TRACE("a first list so answered");
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.FailNextList(KubeFault::Body(200, "OK", "{}"));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
    EXPECT_TRUE(discovery->FirstListsEnded());
    EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"a"})) << "not an empty namespace";
  }
}

// An event that cannot be decoded may have carried a change, and going on with the watch would
// lose it. The discovery therefore logs the reason, lists again and opens a new watch, while the
// files held stay in place. Even a bookmark is refused if its object is none.
TEST(DiscoveryTest, AWatchEventThatIsNoConfigMapListsAgain) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
  auto discovery = cluster.Start(cluster.Options({"*"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  struct Case {
    const char* line;
    std::string error;
  } cases[] = {
      {"5", "watch event: a number, not an object"},
      {"null", "watch event: a null, not an object"},
      {R"({"type":"ADDED","object":null})", "ConfigMap: a null, not an object"},
      {R"({"type":"BOOKMARK","object":[]})", "ConfigMap: an array, not an object"},
      {R"({"type":"MODIFIED","object":{"metadata":{"name":"one","uid":"u"}}})",
       R"(ConfigMap "one" without metadata.namespace)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The discovery and the log live through all the cases, so both counts are taken anew: each
    // case may add exactly one error line and one list.
    const size_t errors = linesStarting(log, "error:").size();
    const size_t listed = cluster.api.Lists();
    cluster.api.SendRaw(c.line);
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == listed + 1 && cluster.api.OpenWatches() == 1; }));
    auto lines = linesStarting(log, "error:");
    ASSERT_EQ(lines.size(), errors + 1);
    EXPECT_EQ(lines.back(), "error: watching ConfigMaps in every namespace: undecodable watch event: " + c.error);
    EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"}));
  }
  EXPECT_TRUE(linesStarting(log, "ConfigMap").empty());
}

// A server that ends each watch at once must not be asked in a tight loop. A bookmark alone does
// not count as progress, so the backoff keeps growing; a change does count and brings it back to
// the first step, which still leaves a wait.
TEST(DiscoveryTest, OnlyAStreamThatLivedOrChangedSomethingResetsTheBackoff) {
  const std::string bookmark = testlib::FakeKubeApi::BookmarkLine(200);
  const std::string added =
      testlib::FakeKubeApi::EventLine("ADDED", dashboard("a", "one", {{"x.json", "1"}}), "uid-1", 200);
  const std::string expired = testlib::FakeKubeApi::ExpiredLine();
  struct Case {
    const char* description;
    std::vector<std::string> stream;
    bool lists;  // each stream ends in a list, not a watch
    // The least wait before each request after the first: the backoff of 100, 200, 400, 400 ms from
    // its upper half, or the first backoff from the last watch's start.
    std::vector<std::chrono::milliseconds> least;
  } cases[] = {
      {"a bookmark, then the end", {bookmark}, false, {50ms, 100ms, 200ms, 200ms}},
      {"a bookmark, then 410", {bookmark, expired}, true, {50ms, 100ms, 200ms, 200ms}},
      {"nothing, then the end", {}, false, {50ms, 100ms, 200ms, 200ms}},
      {"a change, then the end", {added}, false, {80ms, 80ms, 80ms, 80ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::LogCapture log;
    Cluster cluster;
    // Four streams that end early, then a fifth watch that stays open. Five requests of the kind
    // looked at give the four gaps checked below.
    for (int i = 0; i < 4; ++i) cluster.api.FailNextWatch(KubeFault::Stream(c.stream));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 5 && cluster.api.OpenWatches() == 1; }));
    std::vector<KubeRequest> steps;
    for (const auto& request : cluster.api.Requests()) {
      // Picks the watches when lists is false and the lists when it is true. In the case of the
      // 410 each stream is followed by a list, which makes one at the start and four more.
      if (request.Watch() != c.lists) steps.push_back(request);
    }
    auto waited = gaps(steps);
    ASSERT_EQ(waited.size(), 4u);
    for (size_t i = 0; i < waited.size(); ++i) EXPECT_GE(waited[i], c.least[i]) << i;
    EXPECT_EQ(cluster.api.Lists(), c.lists ? 5u : 1u);
    EXPECT_TRUE(linesStarting(log, "error:").empty());
  }
}

// Resuming from an old version risks an expiry, and resuming from one never received would skip
// events. The next watch must therefore start from the last version this watch was told, be it by
// a bookmark or by an event.
TEST(DiscoveryTest, AWatchResumesFromTheNewestVersionSeen) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  auto& metrics = support::ProcessMetrics();
  const uint64_t ended = metrics.kubernetesWatchesEnded;

  // Changes the watch does not carry move the version on; a bookmark tells it.
  cluster.api.Put(dashboard("a", "unlabelled", {{"u.json", "u"}}, {}));
  cluster.api.Put(dashboard("b", "elsewhere", {{"u.json", "u"}}));
  const uint64_t bookmarks = metrics.kubernetesEventsBookmark;
  cluster.api.Bookmark();
  ASSERT_TRUE(RunLoop(*discovery, [&] { return metrics.kubernetesEventsBookmark > bookmarks; }));
  cluster.api.EndWatches();
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 2 && cluster.api.OpenWatches() == 1; }));
  EXPECT_EQ(cluster.api.Requests().back().query.at("resourceVersion"), cluster.api.ResourceVersion());

  cluster.api.Put(dashboard("a", "two", {{"y.json", "2"}}));
  const std::string afterEvent = cluster.api.ResourceVersion();
  ASSERT_TRUE(RunLoop(*discovery, logged(log, "ConfigMap a/two added")));
  // Moves the cluster's version past afterEvent without this watch hearing of it. The next watch
  // has to ask from afterEvent: the newer version was never seen here.
  cluster.api.Put(dashboard("b", "elsewhere", {{"u.json", "v"}}));  // unseen
  cluster.api.EndWatches();
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 3 && cluster.api.OpenWatches() == 1; }));
  EXPECT_EQ(cluster.api.Requests().back().query.at("resourceVersion"), afterEvent);
  EXPECT_EQ(cluster.api.Lists(), 1u);
  // Both ends count as ordinary ends of a watch, without an error line and without a new list.
  EXPECT_EQ(metrics.kubernetesWatchesEnded - ended, 2u);
  EXPECT_TRUE(linesStarting(log, "error:").empty());
}

// Each fault is answered four times and then the list succeeds. Whatever the kind of failure, it
// logs one line, waits a growing time and leaves the namespace unknown until a list gets through.
TEST(DiscoveryTest, FailuresWaitLongerEachTimeAndNeverLoopHot) {
  struct Case {
    const char* description;
    KubeFault fault;
    std::string line;  // the error line each failure logs, up to its end or to "..."
  } cases[] = {
      {"no answer", KubeFault::Do(KubeFault::Kind::Close), "error: listing ConfigMaps in namespace a: ..."},
      {"503", KubeFault::Status(503, "Service Unavailable", "etcd is down"),
       "error: listing ConfigMaps in namespace a: server answered 503 Service Unavailable: etcd is down"},
      {"a Status without a message", KubeFault::Status(404, "Not Found", ""),
       "error: listing ConfigMaps in namespace a: server answered 404 Not Found"},
      {"a refusal without end", KubeFault::Do(KubeFault::Kind::Endless),
       "error: listing ConfigMaps in namespace a: server answered 503 Service Unavailable: eeee..."},
      {"a gateway's page", KubeFault::Body(502, "Bad Gateway", "<html>\r\n  bad gateway\r\n</html>\r\n"),
       "error: listing ConfigMaps in namespace a: server answered 502 Bad Gateway: <html>    bad gateway  </html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    testlib::LogCapture log;
    Cluster cluster;
    for (int i = 0; i < 4; ++i) cluster.api.FailNextList(c.fault);
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
    EXPECT_TRUE(discovery->FirstListsEnded()) << "a failed first list has ended";
    EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    EXPECT_TRUE(discovery->UnknownNamespaces().empty());

    auto errors = linesStarting(log, "error:");
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& line : errors) {
      if (c.line.ends_with("...")) {
        // The text behind the three dots depends on the system or on where the body was cut, so
        // only the part before them is compared. The endless body shows that an error answer is
        // not read to its end, for otherwise no line would ever appear.
        EXPECT_TRUE(line.starts_with(c.line.substr(0, c.line.size() - 3))) << line;
      } else {
        // The gateway's page shows how a body becomes one log line: each carriage return and line
        // feed turns into a space and the white space at the end goes. The line break and the two
        // spaces of indentation before "bad gateway" thus make four spaces. A Status with an empty
        // message leaves no colon behind the status.
        EXPECT_EQ(line, c.line);
      }
    }
    // Waits of 100, 200, 400 and 400 ms, each drawn from its upper half.
    auto waited = gaps(lists(cluster.api));
    ASSERT_EQ(waited.size(), 4u);
    for (auto gap : waited) EXPECT_GE(gap, 50ms);
    // The third wait is drawn from 200 to 400 ms and the first from 50 to 100 ms. The ranges do
    // not overlap, so the comparison below holds for any draw.
    EXPECT_GE(waited[2], 200ms);
    EXPECT_GT(waited[2], waited[0]);
  }
}

TEST(DiscoveryTest, ThrottledForbiddenAndFailedWatchesWaitAsTheirKindSays) {
  {
    SCOPED_TRACE("429 with Retry-After");
    testlib::LogCapture log;
    Cluster cluster;
    // The last argument is the Retry-After in seconds. The server's wish of 1 s outweighs the 50
    // to 100 ms that the first backoff would give.
    cluster.api.FailNextList(KubeFault::Status(429, "Too Many Requests", "slow down", 1));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    EXPECT_GE(gaps(lists(cluster.api)).at(0), 1000ms) << "not before the server asked, though the backoff is 100 ms";
    EXPECT_EQ(linesStarting(log, "error:"),
              (std::vector<std::string>{
                  "error: listing ConfigMaps in namespace a: server answered 429 Too Many Requests: slow down"}));
  }
  {
    SCOPED_TRACE("403");
    testlib::LogCapture log;
    Cluster cluster;
    const std::string refusal = R"(configmaps is forbidden: User "system:serviceaccount:a:dashsync" cannot list )"
                                R"(resource "configmaps" in API group "" in the namespace "a")";
    cluster.api.FailNextList(KubeFault::Status(403, "Forbidden", refusal));
    cluster.api.FailNextList(KubeFault::Status(403, "Forbidden", refusal));
    auto& metrics = support::ProcessMetrics();
    const uint64_t forbidden = metrics.kubernetesListsForbidden;
    auto discovery = cluster.Start(cluster.Options({"a"}));
    const uint64_t generation = discovery->Generation();
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    EXPECT_EQ(linesStarting(log, "error:"),
              std::vector<std::string>(2, "error: listing ConfigMaps in namespace a: server answered 403 Forbidden: " + refusal));
    // A refusal with 403 has its own wait, forbiddenBackoff of 300 ms, drawn from its upper half
    // and so at least 150 ms. The ordinary first backoff could be as short as 50 ms and would fail
    // this bound.
    for (auto gap : gaps(lists(cluster.api))) EXPECT_GE(gap, 150ms) << "the wait after a refusal";
    EXPECT_EQ(metrics.kubernetesListsForbidden - forbidden, 2u);
    EXPECT_GT(discovery->Generation(), generation) << "listed at last: a run may now delete";
  }
  {
    SCOPED_TRACE("a failed watch is watched again, not listed");
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.FailNextWatch(KubeFault::Status(500, "Internal Server Error", "boom"));
    cluster.api.FailNextWatch(KubeFault::Status(403, "Forbidden", "cannot watch"));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    // The first two watches fail and the third stays open. Neither a 500 nor a 403 makes the
    // version held invalid, so one list is enough for all three.
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 3 && cluster.api.OpenWatches() == 1; }));
    EXPECT_EQ(linesStarting(log, "error:"),
              (std::vector<std::string>{
                  "error: watching ConfigMaps in namespace a: server answered 500 Internal Server Error: boom",
                  "error: watching ConfigMaps in namespace a: server answered 403 Forbidden: cannot watch"}));
    EXPECT_EQ(cluster.api.Lists(), 1u);
  }
  {
    SCOPED_TRACE("a watch expired at once, again and again");
    testlib::LogCapture log;
    Cluster cluster;
    for (int i = 0; i < 3; ++i) cluster.api.FailNextWatch(KubeFault::Do(KubeFault::Kind::ExpiredEvent));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    // One list at the start and one after each of the three expiries. Without a wait between them,
    // a server whose watches expire at once would be listed over and over.
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == 4 && cluster.api.OpenWatches() == 1; }));
    for (auto gap : gaps(lists(cluster.api))) EXPECT_GE(gap, 50ms) << "listed again, but after a wait";
    EXPECT_TRUE(linesStarting(log, "error:").empty());
  }
}

// A mounted token can be replaced at any time, so a request may leave with one that is no longer
// accepted. After a 401 the file is read again and the request repeated once; only a second
// refusal counts as a failure.
TEST(DiscoveryTest, TheTokenIsReadForEachRequestAndOnceMoreAfterA401) {
  testlib::LogCapture log;
  Cluster cluster;
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));

  // Rotated while a request was on its way: the 401 is answered by asking again with the new one.
  cluster.api.SetToken("token-2");
  // Holding the answers fixes the order of events: the second watch arrives with token-1, the file
  // is rewritten while that request is still open, and only then does the 401 go out. Without this
  // the new token might be read before the request is sent.
  cluster.api.HoldAnswers(true);
  cluster.api.EndWatches();
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 2; }));
  cluster.account.WriteFile("token", "token-2");
  cluster.api.HoldAnswers(false);
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 3 && cluster.api.OpenWatches() == 1; }));
  auto requests = cluster.api.Requests();
  // Index 0 is the list, 1 the first watch, 2 the watch refused for its old token and 3 its
  // repetition with the new one.
  EXPECT_EQ(requests[2].authorization, "Bearer token-1");
  EXPECT_EQ(requests[3].authorization, "Bearer token-2");
  EXPECT_TRUE(linesStarting(log, "error:").empty());

  // Still refused after the second try: an error line and the wait of a failure.
  cluster.api.SetToken("token-3");
  cluster.api.EndWatches();
  ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
  // Three watches so far, then the refused one and a single repetition, both with token-2, as the
  // file has not changed. The loop stops at the error line, so the attempt after the backoff is
  // not yet counted.
  EXPECT_EQ(cluster.api.Watches(), 5u) << "the refused request and one more";
  EXPECT_EQ(linesStarting(log, "error:"),
            (std::vector<std::string>{"error: watching ConfigMaps in namespace a: server answered 401 Unauthorized: Unauthorized"}));
  cluster.account.WriteFile("token", "");
  // Counts the lines because logged() would be true at once: the error of the 401 is already in
  // the log.
  ASSERT_TRUE(RunLoop(*discovery, [&] { return linesStarting(log, "error:").size() == 2; }));
  EXPECT_EQ(linesStarting(log, "error:").back(),
            "error: watching ConfigMaps in namespace a: token file " + cluster.account.Sub("token") + ": empty");
  // White space on both sides is stripped, as the header expected below shows.
  cluster.account.WriteFile("token", " token-3\n");
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.OpenWatches() == 1; }));
  EXPECT_EQ(cluster.api.Requests().back().authorization, "Bearer token-3");
  // All the tokens used here begin with "token-", so none may appear in any line. The messages
  // about the token file name its path and the reason, not its content.
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find("token-"), std::string::npos) << line;
}

// A 400 on a list means that the request itself is wrong, for instance a selector that cannot be
// parsed, and asking again would get the same answer. Before any run this is fatal; after
// RunsStarted() it is treated like other failures, so a process already at work goes on.
TEST(DiscoveryTest, ABadRequestBeforeAnyRunEndsTheProcess) {
  const std::string refusal = "unable to parse requirement: found '(', expected: identifier";
  {
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.FailNextList(KubeFault::Status(400, "Bad Request", refusal));
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, [&] { return discovery->FatalError().has_value(); }));
    EXPECT_EQ(discovery->FatalError()->Message(),
              "listing ConfigMaps in namespace a: server answered 400 Bad Request: " + refusal);
    EXPECT_TRUE(discovery->FirstListsEnded());
    // With no due time left, a loop that waits on this discovery has no further request to expect
    // from it. The caller has to look at FatalError().
    EXPECT_FALSE(discovery->Due()) << "nothing more is asked";
  }
  {
    testlib::LogCapture log;
    Cluster cluster;
    auto discovery = cluster.Start(cluster.Options({"a"}));
    ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
    // Has to be called before the 400 arrives, since it decides how that is taken. The lists are
    // then the first one, the one refused with 400 and the one after the backoff, which is
    // followed by a new watch.
    discovery->RunsStarted();
    cluster.api.FailNextWatch(KubeFault::Do(KubeFault::Kind::ExpiredEvent));
    cluster.api.FailNextList(KubeFault::Status(400, "Bad Request", refusal));
    cluster.api.EndWatches();
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == 3 && cluster.api.OpenWatches() == 1; }));
    EXPECT_FALSE(discovery->FatalError());
    EXPECT_EQ(linesStarting(log, "error:"),
              (std::vector<std::string>{"error: listing ConfigMaps in namespace a: server answered 400 Bad Request: " + refusal}));
  }
}

// The size limit holds for list pages and watch events alike. The list is tried again with a
// smaller page, while an event cannot be split, so the watch is given up and everything listed
// anew.
TEST(DiscoveryTest, AnAnswerOver16MiBIsRefusedAndListedAgain) {
  testlib::LogCapture log;
  Cluster cluster;
  cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
  cluster.api.FailNextList(KubeFault::Do(KubeFault::Kind::Oversized));
  cluster.api.FailNextWatch(KubeFault::Do(KubeFault::Kind::Oversized));
  DiscoveryOptions options = cluster.Options({"a"});
  // Making 16 MiB takes the stand-in a while under the sanitizers: no stall may cut it short.
  options.stallGrace = 10s;
  auto discovery = cluster.Start(std::move(options));
  // The three lists are the oversized one, its repetition with half the limit, and the one that
  // follows the oversized watch event. The wait is longer than usual because two large answers
  // have to be made and sent.
  ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Lists() == 3 && cluster.api.OpenWatches() == 1; }, 30s));
  EXPECT_EQ(linesStarting(log, "error:"),
            (std::vector<std::string>{
                "error: listing ConfigMaps in namespace a: list page larger than 16 MiB; asking for half as many "
                "ConfigMaps a page until a page fits",
                "error: watching ConfigMaps in namespace a: watch event larger than 16 MiB"}));
  EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"}));
  std::vector<std::string> limits;
  for (const auto& request : lists(cluster.api)) limits.push_back(request.query.at("limit"));
  EXPECT_EQ(limits, (std::vector<std::string>{"500", "250", "500"})) << "back to 500 once a list succeeded";
}

// All 260 objects come to 18200 KiB and 250 of them to 17500 KiB, both above the 16384 KiB
// allowed, while 125 take 8750 KiB plus their metadata.
TEST(DiscoveryTest, PagesTooLargeAreHalvedAtOnceUntilOneFits) {
  // 260 ConfigMaps of 70 KiB: 500 or 250 of them are over 16 MiB, 125 are not.
  testlib::LogCapture log;
  Cluster cluster;
  for (int i = 0; i < 260; ++i) {
    // Counting from 1000 gives all names the same length, so their sorted order is also the order
    // in which they were made.
    cluster.api.Put(dashboard("a", "m" + std::to_string(1000 + i), {{"d.json", std::string(70 * 1024, 'x')}}));
  }
  DiscoveryOptions options = cluster.Options({"a"});
  options.stallGrace = 10s;
  options.firstBackoff = options.longestBackoff = 5s;  // a wait between the halvings would show
  auto discovery = cluster.Start(std::move(options));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching(), 30s));
  EXPECT_EQ(discovery->Files().size(), 260u);
  // Two pages are refused, the one of 500 and the one of 250, but only the first is logged. The
  // line already says that halving goes on until a page fits.
  EXPECT_EQ(linesStarting(log, "error:"),
            (std::vector<std::string>{"error: listing ConfigMaps in namespace a: list page larger than 16 MiB; asking "
                                      "for half as many ConfigMaps a page until a page fits"}));
  std::vector<std::string> pages;
  for (const auto& request : lists(cluster.api)) {
    pages.push_back(request.query.at("limit") + (request.HasContinue() ? " " + request.query.at("continue") : ""));
  }
  // The page size that fits is kept for the rest of the list: 125, 125 and then the last 10,
  // fetched with the continue tokens c125 and c250.
  EXPECT_EQ(pages, (std::vector<std::string>{"500", "250", "125", "125 c125", "125 c250"}))
      << "the page refused asked again for half as many, the pages listed kept";
}

// Bytes the allocator has handed out and not got back, in every arena and mapping.
size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  // The allocator serves large blocks from mappings of their own, which the first number leaves
  // out. Both are needed to see the buffers of several MiB that this is meant to catch.
  return info.uordblks + info.hblkhd;
}

TEST(DiscoveryTest, ALargeAnswersStorageGoesOnceItIsTaken) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report through mallinfo2";
#endif
  constexpr size_t kMiB = 1 << 20;
  testlib::LogCapture log;
  Cluster cluster;
  for (int i = 0; i < 8; ++i) {
    cluster.api.Put(dashboard("a", "m" + std::to_string(i), {{"d.json", std::string(kMiB, 'x')}}));
  }
  // Measured after the objects are stored in the fake API, so that its own copies do not count
  // towards the discovery's use.
  const size_t before = heapInUse();
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  // The condition is never true, so the loop simply runs for 200 ms more, which gives storage that
  // is released after the watch opened the time to go.
  testlib::PollUntil(*discovery, [] { return false; }, 200ms);
  // The store holds the 8 MiB of files; the list page held them once more until it was decoded.
  EXPECT_LT(heapInUse() - before, 10 * kMiB) << "the list page's storage is still held";

  // One event of 8 MiB in place of a file of 1 MiB: 7 MiB more in the store; the stand-in keeps the
  // new object and the change (the object before and after it), 16 MiB more.
  const size_t listed = heapInUse();
  cluster.api.Put(dashboard("a", "m0", {{"d.json", std::string(8 * kMiB, 'y')}}));
  ASSERT_TRUE(RunLoop(*discovery, [&] { return discovery->Files().front().bytes->size() == 8 * kMiB; }));
  testlib::PollUntil(*discovery, [] { return false; }, 200ms);
  // The growth to be expected is 7 MiB and 16 MiB, 23 in all, and 3 MiB are left for the rest. An
  // event buffer still held would bring it to about 31 MiB.
  EXPECT_LT(heapInUse() - listed, 26 * kMiB) << "the event's storage is still held";
}

// A connection can die without a proper end, by silence or by a reset halfway through an event. In
// both cases what was received in full stays valid, so the discovery watches again from the same
// version and does not list.
TEST(DiscoveryTest, ADeadWatchIsDroppedAndWatchedAgainFromWhereItWas) {
  for (auto kind : {KubeFault::Kind::Stall, KubeFault::Kind::ResetMidEvent}) {
    bool stall = kind == KubeFault::Kind::Stall;
    SCOPED_TRACE(stall ? "stalled" : "reset mid-event");
    testlib::LogCapture log;
    Cluster cluster;
    cluster.api.Put(dashboard("a", "one", {{"x.json", "1"}}));
    cluster.api.FailNextWatch(KubeFault::Do(kind));
    auto options = cluster.Options({"a"});
    options.watchTimeout = 1s;
    auto discovery = cluster.Start(options);
    auto& metrics = support::ProcessMetrics();
    const uint64_t stalled = metrics.kubernetesWatchesStalled;
    ASSERT_TRUE(RunLoop(*discovery, [&] { return cluster.api.Watches() == 2 && cluster.api.OpenWatches() == 1; }));
    auto errors = linesStarting(log, "error:");
    ASSERT_EQ(errors.size(), 1u);
    if (stall) {
      // The 1300 ms are the watchTimeout of 1 s set above plus the stallGrace of 300 ms. The
      // server should have ended the watch itself after 1 s, so silence beyond the grace means the
      // connection is dead.
      EXPECT_EQ(errors[0], "error: watching ConfigMaps in namespace a: no byte received for 1300 ms");
      EXPECT_EQ(metrics.kubernetesWatchesStalled - stalled, 1u);
    } else {
      EXPECT_TRUE(errors[0].starts_with("error: watching ConfigMaps in namespace a: ")) << errors[0];
    }
    auto watches = cluster.api.Requests();
    // Index 0 is the list, 1 the watch that died and 2 the one after it. The same version in both
    // shows that the half event did not move it on.
    EXPECT_EQ(watches[2].query.at("resourceVersion"), watches[1].query.at("resourceVersion"));
    EXPECT_EQ(cluster.api.Lists(), 1u);
    EXPECT_EQ(names(discovery->Files()), (std::vector<std::string>{"a/one/x.json"})) << "half an event is no event";
  }
}

TEST(DiscoveryTest, OnlyTheServiceAccountsCaIsTrusted) {
  testlib::LogCapture log;
  Cluster cluster;
  // Replaces the CA file with that of another authority, made for the same address. The host name
  // therefore matches and only the issuer is wrong.
  cluster.account.WriteFile("ca.crt", testlib::MakeTestCertificates("127.0.0.1").caPem);
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, logged(log, "error:")));
  EXPECT_TRUE(linesStarting(log, "error:")[0].starts_with("error: listing ConfigMaps in namespace a: ")) << log.Raw();
  // The handshake fails before any HTTP is sent, so the token never reaches a server that cannot
  // prove its identity.
  EXPECT_TRUE(cluster.api.Requests().empty());
  EXPECT_EQ(discovery->UnknownNamespaces(), (std::vector<std::string>{"a"}));
}

TEST(DiscoveryTest, AnIdleWatchWakesNobody) {
  Cluster cluster;
  testlib::LogCapture log;
  auto discovery = cluster.Start(cluster.Options({"a"}));
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  testlib::PollUntil(*discovery, [] { return false; }, 200ms);  // the watch's head taken
  auto due = discovery->Due();
  ASSERT_TRUE(due);
  // The deadline lies about 30.3 s after the last byte; 25 s leaves room for the time the test has
  // used so far. Any nearer due time would mean a timer that wakes the process without need.
  EXPECT_GT(*due, support::PollSource::Clock::now() + 25s) << "only the stall deadline, 30 s and the grace away";
  std::vector<pollfd> fds;
  discovery->AddPollFds(fds);
  EXPECT_EQ(fds.size(), 1u) << "the watch's connection";
  int wakeups = 0;
  testlib::PollUntil(*discovery, [] { return false; }, 500ms, &wakeups);
  // An open watch with nothing to report must let the loop sleep: in half a second neither a timer
  // nor the socket may wake it.
  EXPECT_EQ(wakeups, 0);
}

TEST(DiscoveryTest, GoesThroughTheProxyItIsGiven) {
  testlib::LogCapture log;
  Cluster cluster;
  testlib::FakeHttpServer proxy({.tunnelConnect = true});
  auto options = cluster.Options({"a"});
  // The function is asked with the API's address and names the proxy to use. It holds references
  // to the proxy and the cluster, which both have to outlive the discovery.
  options.proxyFor = [&](const support::Url& url) -> support::Expected<std::optional<support::Url>> {
    EXPECT_EQ(url.String(), cluster.api.BaseUrl());
    return *support::ParseUrl(proxy.BaseUrl());
  };
  auto discovery = cluster.Start(options);
  ASSERT_TRUE(RunLoop(*discovery, cluster.Watching()));
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_EQ(proxy.Requests()[0].requestLine, "CONNECT " + cluster.api.BaseUrl().substr(8) + " HTTP/1.1");

  options.proxyFor = [](const support::Url&) -> support::Expected<std::optional<support::Url>> {
    return support::Fail("invalid proxy address \"::\": missing protocol scheme");
  };
  // Start() still succeeds, because the proxy is looked up when a request is made. The failure is
  // logged like that of any other list.
  auto refused = cluster.Start(options);
  ASSERT_TRUE(RunLoop(*refused, logged(log, "error:")));
  EXPECT_EQ(linesStarting(log, "error:")[0],
            "error: listing ConfigMaps in namespace a: invalid proxy address \"::\": missing protocol scheme");
}

// Settings that cannot work are refused at the start, each with a message that names the file or
// the value. Nothing here needs a running loop.
TEST(DiscoveryTest, StartRefusesWhatItCannotUse) {
  Cluster cluster;
  testlib::TempDir bare;
  testlib::TempDir blank;
  blank.WriteFile("ca.crt", cluster.api.CaPem());
  // White space alone counts as empty, because the content is stripped before it is checked.
  blank.WriteFile("namespace", " \n");
  struct Case {
    const char* description;
    // Run for each case in the order of the table, and that order matters: the first case needs
    // the directory bare without a ca.crt, and the second one writes it there. The namespace file
    // is needed only when no namespaces are given, so the cases about it clear that list.
    std::function<void(DiscoveryOptions&)> change;
    std::string error;
  } cases[] = {
      {"no ca.crt", [&](auto& o) { o.serviceAccountDir = bare.Path(); },
       "service account file " + bare.Sub("ca.crt") + ": no such file or directory"},
      {"no namespace file", [&](auto& o) { o.serviceAccountDir = bare.Path(), bare.WriteFile("ca.crt", "x"), o.namespaces = {}; },
       "service account file " + bare.Sub("namespace") + ": no such file or directory"},
      {"an empty namespace file", [&](auto& o) { o.serviceAccountDir = blank.Path(), o.namespaces = {}; },
       "service account file " + blank.Sub("namespace") + ": empty"},
      {"every namespace among names", [&](auto& o) { o.namespaces = {"a", "*"}; },
       "\"*\" lists every namespace: it cannot stand among names"},
      {"plain HTTP", [&](auto& o) { o.api = *support::ParseUrl("http://127.0.0.1:1"); },
       "the Kubernetes API's address must be https://HOST:PORT, not http://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that one change does not carry over to the next.
    auto options = cluster.Options({"a"});
    c.change(options);
    auto started = Discovery::Start(options);
    // ASSERT rather than EXPECT, because error() below may only be read when there is no value.
    ASSERT_FALSE(started) << c.description;
    EXPECT_EQ(started.error().Message(), c.error) << c.description;
  }
}

}  // namespace
}  // namespace kubernetes
