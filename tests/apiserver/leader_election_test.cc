// Several real processes electing a leader through one Lease of a real kube-apiserver, against
// one stand-in dashboard server that notes which process (by its org header) sent each write.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testlib/kube_api_server.h"
#include "testlib/process.h"
#include "testlib/stand_in_sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kLabel{{"grafana_dashboard", "1"}};
// D = 5 s: a try every 0.67 s (up to 0.8 s), leadership lasts 3.3 s without a renewal.
constexpr auto kDuration = 5s;
// The longest wait between two tries, so two tries take at most 1.6 s. The time limits in the
// tests are built from this.
constexpr auto kTry = 800ms;

// The title is not escaped, so it must hold no quote or backslash.
std::string model(const std::string& title) { return R"({"title":")" + title + R"(","panels":[]})"; }

struct Write {
  std::string org;
  double began = 0;
};

class LeaderElectionTest : public testlib::KubeApiServerTest {
 protected:
  void SetUp() override {
    testlib::KubeApiServerTest::SetUp();
    // The return after a skip leaves only this function, so the skip of the base class has to be
    // checked before Api() is used.
    if (IsSkipped()) return;
    ns = Api().NewNamespace("elect");
    account.emplace(Api(), ns);
    Api().GrantConfigMapReader(ns, account->Subject());
    // The namespace is part of the name, so each test elects through a Lease of its own.
    lease = "dashsync-" + ns;
    // Reading and updating are limited to the one Lease by name. Creating needs a rule of its own,
    // since RBAC can't limit a create by name: the name is not known when the request is
    // authorized.
    Api().GrantRole(ns, "lease-holder",
                    R"([{"apiGroups":["coordination.k8s.io"],"resources":["leases"],"verbs":["get","update"],)"
                    R"("resourceNames":[")" + lease + R"("]},)"
                    R"({"apiGroups":["coordination.k8s.io"],"resources":["leases"],"verbs":["create"]}])",
                    account->Subject(), "coordination.k8s.io", "leases", "create");
  }

  // Replica `i` (org header i + 1, host name replica-i): discovering the namespace's ConfigMaps,
  // or watching a volume of its own.
  testlib::StandInSync& start(int i, bool discovering) {
    // The holder's name in the Lease begins with HOSTNAME, which lets the tests look for "held by
    // replica-0_" in a follower's log.
    std::vector<std::string> env = {"DASHSYNC_LEADER_ELECTION=" + lease,
                                    "DASHSYNC_LEADER_LEASE_SECONDS=5",
                                    "DASHSYNC_ORG_ID=" + std::to_string(i + 1),
                                    "HOSTNAME=replica-" + std::to_string(i),
                                    "KUBERNETES_SERVICE_HOST=" + Api().Host(),
                                    "KUBERNETES_SERVICE_PORT=" + std::to_string(Api().Port()),
                                    "DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR=" + account->Dir()};
    if (discovering) {
      env.insert(env.end(), {"DASHSYNC_KUBERNETES_SELECTOR=grafana_dashboard=1", "DASHSYNC_KUBERNETES_NAMESPACES=" + ns});
    }
    if (replicas.empty()) {
      // Only the first replica takes the server flags, as it starts the server. The last argument
      // gives a replica a volume of its own when it does not discover ConfigMaps.
      replicas.push_back(std::make_unique<testlib::StandInSync>(std::vector<std::string>{"--current"}, env, !discovering));
    } else {
      replicas.push_back(std::make_unique<testlib::StandInSync>(*replicas.front(), env, !discovering));
    }
    return *replicas.back();
  }
  testlib::StandInSync& first() { return *replicas.front(); }

  // Every write the stand-in received, in order.
  std::vector<Write> writes() {
    std::vector<Write> all;
    const nlohmann::json state = nlohmann::json::parse(first().get("/_state"));
    for (const auto& w : state["writes"]) {
      // A write without an org header has no string here and is kept with an empty org, so it
      // shows up as a writer no replica accounts for.
      all.push_back({w["org"].is_string() ? w["org"].get<std::string>() : "", w["began"].get<double>()});
    }
    return all;
  }
  // Pass an earlier writes().size() as `from` to see only who has written since. If nothing came
  // after it, the set is empty.
  std::set<std::string> writers(size_t from = 0) {
    std::set<std::string> orgs;
    auto all = writes();
    for (size_t i = from; i < all.size(); ++i) orgs.insert(all[i].org);
    return orgs;
  }

  // Reads what every running replica has logged so far.
  void readLogs(std::chrono::milliseconds wait) {
    // The NUL byte is not expected in a log, so each call reads for the whole of `wait`. The
    // replicas are read in turn: 10 ms with three running makes about 30 ms.
    for (auto& r : replicas) {
      if (r->service->Running()) r->service->WaitForStderr(std::string_view("\0", 1), wait);
    }
  }
  // Reads every replica's log while waiting, lest a full pipe stall one.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (done()) return true;
      readLogs(10ms);
    }
    // Asked once more, so that what the last read brought in still counts. With a condition that
    // is never true, the function is a pause that keeps the pipes empty.
    return done();
  }
  std::string dashboards() {
    std::string state = first().state();
    return state.substr(0, state.find('\n'));
  }
  // The running replica whose log says it leads now: the last of its lease lines is "Leading".
  int leader() {
    // A line logged before what made the caller look is in the pipe by now.
    readLogs(20ms);
    // Stays -1 when nobody leads. Callers test for >= 0 before they use the result as an index,
    // which also rules out the -2 below.
    int found = -1;
    for (size_t i = 0; i < replicas.size(); ++i) {
      // A killed leader never logged a loss, so its last lease line still says it leads.
      if (!replicas[i]->service->Running()) continue;
      const std::string& err = replicas[i]->service->Err();
      // Only the last line of each kind matters. With "Leading" at 100 and "Lost" at 250 the
      // replica does not lead; a new "Leading" at 400 makes it the leader again.
      size_t leading = err.rfind("Leading (lease " + ns + "/" + lease + ")");
      size_t lost = err.rfind("Lost lease " + ns + "/" + lease);
      if (leading != std::string::npos && (lost == std::string::npos || lost < leading)) {
        if (found >= 0) return -2;  // two say they lead
        found = static_cast<int>(i);
      }
    }
    return found;
  }
  std::string logs() {
    std::string all;
    for (size_t i = 0; i < replicas.size(); ++i) {
      testlib::Process& service = *replicas[i]->service;
      std::string ended;
      if (!service.Running()) {
        testlib::ExitInfo exit = service.Wait(1s);  // reads what it left in the pipe
        ended = exit.exited ? " (exited " + std::to_string(exit.status) + ")"
                            : " (ended by signal " + std::to_string(exit.signal) + ")";
      }
      all += "--- replica " + std::to_string(i) + ended + ":\n" + testlib::Tail(service.Err()) + "\n";
    }
    return all;
  }
  // Gives every replica the same files, as one volume mounted in all pods would. For replicas
  // started without discovery.
  void everyVolume(const std::vector<std::pair<std::string, std::string>>& files) {
    for (auto& r : replicas) r->update(files);
  }

  std::string ns;
  std::string lease;
  std::optional<testlib::KubeServiceAccount> account;
  // The index is the replica's number, and its org id is one more. The pointers keep the
  // references returned by start() valid while the vector grows.
  std::vector<std::unique_ptr<testlib::StandInSync>> replicas;
};

TEST_F(LeaderElectionTest, OneOfThreeWritesAndAKilledLeadersSuccessorImportsTheNextChangeWithinDPlusTwoTries) {
  Api().CreateConfigMap({ns, "one", kLabel, {}, {{"one.json", model("One")}}});
  for (int i = 0; i < 3; ++i) start(i, true);
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one"; }, 30s)) << logs();
  Api().CreateConfigMap({ns, "two", kLabel, {}, {{"two.json", model("Two")}}});
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one,two"; }, 30s)) << logs();
  // The number is used as an index below, so a missing or doubled leader has to end the test here.
  ASSERT_TRUE(waitFor([&] { return leader() >= 0; }, 5s)) << logs();
  const int first = leader();
  EXPECT_EQ(writers(), (std::set<std::string>{std::to_string(first + 1)})) << logs();
  // A follower whose first try lost the race to make the Lease says so at its next try.
  const std::string following = "Following (lease " + ns + "/" + lease + " held by replica-" + std::to_string(first) + "_";
  // The holder's name goes on after the underscore with a part the test does not know, so the
  // searched text stops there.
  EXPECT_TRUE(waitFor(
      [&] {
        for (int i = 0; i < 3; ++i) {
          if (i != first && replicas[i]->service->Err().find(following) == std::string::npos) return false;
        }
        return true;
      },
      2 * kTry))
      << logs();

  // Counted before the kill, so that every write after it can be put to the successor.
  const size_t before = writes().size();
  // SIGKILL leaves no chance to release the Lease, so the others have to wait until it runs out.
  replicas[first]->service->Kill(SIGKILL);
  replicas[first]->service->Wait(5s);
  // The limit from here is 5 s for the Lease, 1.6 s for two tries and 2 s for the rest: 8.6 s.
  const auto killed = Clock::now();
  Api().CreateConfigMap({ns, "three", kLabel, {}, {{"three.json", model("Three")}}});
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one,three,two"; }, 30s)) << logs();
  // D plus two tries, and the change window and the run itself.
  EXPECT_LT(Clock::now() - killed, kDuration + 2 * kTry + 2s) << logs();
  const int second = leader();
  ASSERT_GE(second, 0) << logs() << replicas.front()->get("/_state");
  EXPECT_NE(second, first);
  // Exactly one org wrote after the kill, and it is that of the replica whose log says it leads.
  EXPECT_EQ(writers(before), (std::set<std::string>{std::to_string(second + 1)})) << logs();
}

TEST_F(LeaderElectionTest, ASigtermedLeaderReleasesTheLeaseAndAnotherTakesOverWithinTwoTries) {
  Api().CreateConfigMap({ns, "one", kLabel, {}, {{"one.json", model("One")}}});
  for (int i = 0; i < 2; ++i) start(i, true);
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one" && leader() >= 0; }, 30s)) << logs();
  const int first = leader();
  // With two replicas, numbered 0 and 1, this is the one that does not lead.
  const int other = 1 - first;
  const auto sent = Clock::now();
  replicas[first]->service->Kill(SIGTERM);
  testlib::ExitInfo exit = replicas[first]->service->Wait(5s);
  // The process first gives up the Lease and then still ends by the signal, so its parent sees a
  // termination and not an exit status.
  EXPECT_EQ(exit.signal, SIGTERM) << "ended by the signal's default action";
  EXPECT_LT(Clock::now() - sent, 2s);
  EXPECT_NE(replicas[first]->service->Err().find("Lost lease " + ns + "/" + lease + ": released"), std::string::npos)
      << logs();
  ASSERT_TRUE(waitFor([&] { return leader() == other; }, 10s)) << logs();
  // 1 s, two tries of 0.8 s and 0.5 s make 3.1 s. A Lease renewed up to 0.8 s before the signal
  // would need at least 4.2 s more to run out, so only a release can be this quick.
  EXPECT_LT(Clock::now() - sent, 1s + 2 * kTry + 500ms) << logs();
  const size_t before = writes().size();
  Api().CreateConfigMap({ns, "two", kLabel, {}, {{"two.json", model("Two")}}});
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one,two"; }, 30s)) << logs();
  EXPECT_EQ(writers(before), (std::set<std::string>{std::to_string(other + 1)})) << logs();
}

// The replicas watch volumes here, so a change can still reach them while the API server is down.
// Otherwise the lack of writes would prove nothing.
TEST_F(LeaderElectionTest, WithTheApiServerStoppedNobodyWritesPastTwoThirdsOfDAndALeaderIsBackOnceItReturns) {
  for (int i = 0; i < 2; ++i) start(i, false);
  everyVolume({{"one-dashboard.json", model("One")}});
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one" && leader() >= 0; }, 30s)) << logs();
  const int first = leader();
  Api().StopApiServer();
  // Two thirds of the 5 s, rounded. The leader stops before the Lease runs out for the others, so
  // that two never write at once.
  const std::string lost = "Lost lease " + ns + "/" + lease + ": no renewal succeeded for 3.3 s";
  ASSERT_TRUE(waitFor([&] { return replicas[first]->service->Err().find(lost) != std::string::npos; }, 10s)) << logs();
  // Counted only after the leader has given up, since it may write until then.
  const size_t before = writes().size();
  everyVolume({{"one-dashboard.json", model("One")}, {"two-dashboard.json", model("Two")}});
  // Gives both replicas 3 s to see the new file and, wrongly, write it.
  waitFor([] { return false; }, 3s);
  EXPECT_EQ(writes().size(), before) << "nobody writes while nobody holds a valid lease: " << logs();
  EXPECT_EQ(leader(), -1) << logs();

  Api().StartApiServer();
  ASSERT_TRUE(waitFor([&] { return leader() >= 0; }, 30s)) << logs();
  // The new term's full run brings the change seen meanwhile.
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one,two"; }, 30s)) << logs();
  // The new leader may be either replica, so it is asked for here and not compared with `first`.
  EXPECT_EQ(writers(before), (std::set<std::string>{std::to_string(leader() + 1)})) << logs();
}

TEST_F(LeaderElectionTest, ALeaseTakenByHandStopsTheOldLeadersWritesAfterItsNextRenewal) {
  for (int i = 0; i < 2; ++i) start(i, false);
  everyVolume({{"one-dashboard.json", model("One")}});
  ASSERT_TRUE(waitFor([&] { return dashboards() == "dashboards: one" && leader() >= 0; }, 30s)) << logs();
  const int first = leader();
  const std::string path = "/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases/" + lease;
  // The object goes back with the resource version it was read with, so the server takes the PUT
  // only if the Lease has not changed in between.
  nlohmann::json object = nlohmann::json::parse(Api().Admin("GET", path));
  object["spec"]["holderIdentity"] = "by-hand";
  // Long enough that the Lease can't run out during the test and let a replica take it back.
  object["spec"]["leaseDurationSeconds"] = 300;
  Api().Admin("PUT", path, object.dump());
  const std::string lost = "Lost lease " + ns + "/" + lease + ": held by by-hand";
  // The limit is 2.6 s, less than the 3.3 s after which a leader without renewals gives up, so it
  // must have learned of the new holder from the Lease itself.
  ASSERT_TRUE(waitFor([&] { return replicas[first]->service->Err().find(lost) != std::string::npos; }, 2 * kTry + 1s))
      << logs();
  const size_t before = writes().size();
  // A new file for both replicas, so that a leader that had not stopped would have something to
  // write.
  everyVolume({{"one-dashboard.json", model("One")}, {"two-dashboard.json", model("Two")}});
  waitFor([] { return false; }, 3s);
  EXPECT_EQ(writes().size(), before) << logs();
  // The old leader has to become a follower of the new holder too, just like the replica that
  // never led.
  for (auto& r : replicas) {
    EXPECT_NE(r->service->Err().find("Following (lease " + ns + "/" + lease + " held by by-hand)"), std::string::npos)
        << logs();
  }
}

}  // namespace
