// Leader election through a Lease: its JSON and times, then electors against the API's stand-in
// (its Lease endpoints honour resourceVersion as the real server does).

#include "kubernetes/lease_elector.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/fake_kube_api.h"
#include "testlib/log_capture.h"
#include "testlib/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kubernetes::LeaseElector;
using kubernetes::LeaseRecord;
using Clock = std::chrono::steady_clock;

// The case one microsecond before the epoch pins rounding towards the past: -1 µs must become
// second -1 with fraction 999999, while division that truncates to zero would give second 0 and a
// negative fraction.
TEST(LeaseRecordTest, MicroTimeHasSixFractionalDigitsInUtc) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{std::chrono::microseconds(1'798'970'400'123'456)}, "2027-01-03T10:00:00.123456Z"},
      {system_clock::time_point{std::chrono::microseconds(951'782'400'000'001)}, "2000-02-29T00:00:00.000001Z"},
      {system_clock::time_point{std::chrono::microseconds(-1)}, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(kubernetes::MicroTime(c.time), c.text);
}

TEST(LeaseRecordTest, DecodesALeaseAndWritesBackEveryByteButTheSpec) {
  // Apart from the fields of LeaseRecord this holds an extra spec field, a label and the number
  // 1.50, which show what survives a rewrite and what does not.
  const std::string read =
      R"({"kind":"Lease","metadata":{"name":"l","resourceVersion":"42","labels":{"a":"1"}},)"
      R"("spec":{"holderIdentity":"pod_1","leaseDurationSeconds":15,"acquireTime":"2027-01-03T10:00:00.000000Z",)"
      R"("renewTime":"2027-01-03T10:00:12.000000Z","leaseTransitions":3,"strategy":"x"},"status":{"z":[1.50]}})";
  auto lease = kubernetes::DecodeLease(read);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(lease->resourceVersion, "42");
  EXPECT_EQ(lease->record, (LeaseRecord{"pod_1", 15, "2027-01-03T10:00:00.000000Z", "2027-01-03T10:00:12.000000Z", 3}));
  const LeaseRecord released{"", 1, "2027-01-03T10:01:00.000000Z", "2027-01-03T10:01:00.000000Z", 3};
  // The spec is replaced as a whole, so "strategy" disappears, while the rest stays as text: 1.50
  // keeps its trailing zero, which parsing and dumping the number would turn into 1.5.
  EXPECT_EQ(kubernetes::LeaseWithSpec(*lease, released),
            R"({"kind":"Lease","metadata":{"name":"l","resourceVersion":"42","labels":{"a":"1"}},)"
            R"("spec":{"holderIdentity":"","leaseDurationSeconds":1,"acquireTime":"2027-01-03T10:01:00.000000Z",)"
            R"("renewTime":"2027-01-03T10:01:00.000000Z","leaseTransitions":3},"status":{"z":[1.50]}})");

  // A Lease made without a spec gets one; empty times are left out, as the API refuses "".
  for (const std::string& bare : {std::string(R"({"metadata":{"resourceVersion":"7"}})"),
                                  std::string(R"({"metadata":{"resourceVersion":"7"},"spec":null})")}) {
    auto empty = kubernetes::DecodeLease(bare);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_EQ(empty->record, LeaseRecord{});
    const std::string written = kubernetes::LeaseWithSpec(*empty, LeaseRecord{"me", 15, "", "", 0});
    // Both sides are parsed, so the order of keys and the whitespace do not matter here, only
    // which fields exist and their values.
    EXPECT_EQ(nlohmann::json::parse(written)["spec"],
              nlohmann::json::parse(R"({"holderIdentity":"me","leaseDurationSeconds":15,"leaseTransitions":0})"))
        << written;
  }

  // The cases are a missing version, a document that is no object, a field of the wrong type and
  // JSON that is cut off; each must give its own message.
  struct Refused {
    std::string json;
    std::string error;
  } refused[] = {
      {R"({"spec":{}})", "the Lease has no resourceVersion"},
      {R"([])", "json: cannot unmarshal array into a Lease"},
      {R"({"metadata":{"resourceVersion":"1"},"spec":{"leaseTransitions":"3"}})",
       "json: cannot unmarshal string into Lease's spec field leaseTransitions (int64)"},
      {R"({"metadata":{"resourceVersion":"1"},"spec":{)", "unexpected EOF"},
  };
  for (const Refused& r : refused) {
    auto decoded = kubernetes::DecodeLease(r.json);
    ASSERT_FALSE(decoded) << r.json;
    EXPECT_EQ(decoded.error().Message(), r.error) << r.json;
  }
}

// D = 2 s: tries every 267 ms, leadership lasts 1.33 s without a renewal.
constexpr auto kDuration = 2000ms;

class LeaseElectorTest : public ::testing::Test {
 protected:
  // Start reads these files from the account directory. The namespace "home" decides where the
  // elector keeps its Lease, so it must match the one that spec() and the PutLease calls use.
  void SetUp() override {
    account.WriteFile("token", "token-1");
    account.WriteFile("ca.crt", api.CaPem());
    account.WriteFile("namespace", "home");
  }

  // Uses EXPECT because gtest's ASSERT macros cannot return from a function that has a result. A
  // failed start gives nullptr, so callers must assert the pointer before they use it.
  std::unique_ptr<LeaseElector> start(const std::string& identity) {
    auto url = support::ParseUrl(api.BaseUrl());
    EXPECT_TRUE(url);
    auto elector = LeaseElector::Start({.api = *url,
                                        .serviceAccountDir = account.Path(),
                                        .name = "lock",
                                        .leaseDuration = kDuration,
                                        .identity = identity});
    EXPECT_TRUE(elector) << elector.error().Message();
    return elector ? std::move(*elector) : nullptr;
  }

  // Calls `done` about every 5 ms, so it must bear being called repeatedly. The last call after
  // the deadline counts a condition that came true during the final sleep.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // Without a Lease this gives a null JSON value, so a comparison on one of its fields fails as an
  // ordinary expectation instead of the parser throwing on empty text.
  nlohmann::json spec() {
    std::string lease = api.Lease("home", "lock");
    return lease.empty() ? nlohmann::json() : nlohmann::json::parse(lease)["spec"];
  }

  size_t lines(const std::string& message) {
    auto all = log.Messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  // For messages whose end is not fixed, where lines() would need the whole text.
  size_t linesStarting(const std::string& start) {
    auto all = log.Messages();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](auto& m) { return m.starts_with(start); }));
  }

  // A timeout of 0 makes this a pure look: it neither waits nor consumes the wake-up, so the
  // descriptor stays readable until Drain.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  testlib::LogCapture log;
  testlib::FakeKubeApi api;
  testlib::TempDir account;
};

TEST_F(LeaseElectorTest, OneOfTwoLeadsAndItsReleaseHandsTheLeaseOverAtTheOthersNextTry) {
  auto a = start("a_1");
  auto b = start("b_2");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(waitFor([&] { return a->Leading() || b->Leading(); }));
  // Either elector may create the Lease first, so the roles are bound only once one of them leads.
  LeaseElector& leader = a->Leading() ? *a : *b;
  LeaseElector& follower = a->Leading() ? *b : *a;
  EXPECT_EQ(leader.Term(), 1u);
  EXPECT_TRUE(readable(leader.WakeFd()));
  // Clears the wake-up for winning, so that the readable descriptor after Release can only come
  // from the loss.
  leader.Drain();
  EXPECT_FALSE(readable(leader.WakeFd()));
  ASSERT_TRUE(waitFor([&] { return lines("Following (lease home/lock held by " + leader.Identity() + ")") == 1; }))
      << testing::PrintToString(log.Messages());

  // Several renewals later it is the same leader in the same term, and the other never led.
  std::this_thread::sleep_for(kDuration);
  // The sleep of 2 s is longer than the 1.33 s that leadership lasts without a renewal, so still
  // leading proves that renewals succeeded.
  EXPECT_TRUE(leader.Leading());
  EXPECT_FALSE(follower.Leading());
  EXPECT_EQ(leader.Term(), 1u);
  EXPECT_EQ(follower.Term(), 0u);
  EXPECT_EQ(spec()["holderIdentity"], leader.Identity());
  // Creating the Lease is no transition; only a change of holder counts.
  EXPECT_EQ(spec()["leaseTransitions"], 0);
  EXPECT_EQ(lines("Leading (lease home/lock)"), 1u);
  EXPECT_NE(spec()["renewTime"], spec()["acquireTime"]) << "renewed";

  const auto released = Clock::now();
  leader.Release(1s);
  EXPECT_LT(Clock::now() - released, 1100ms);
  EXPECT_FALSE(leader.Leading());
  EXPECT_TRUE(readable(leader.WakeFd()));
  EXPECT_EQ(lines("Lost lease home/lock: released"), 1u);
  ASSERT_TRUE(waitFor([&] { return follower.Leading(); }, 3s));
  // With a period of about 267 ms this is 2 × 267 × 6/5 + 300, about 940 ms. That is well below
  // the 2 s an unreleased record would have to stand unchanged, so the release itself must have
  // caused the handover.
  EXPECT_LT(Clock::now() - released, 2 * kubernetes::RenewPeriod(kDuration) * 6 / 5 + 300ms) << "within two tries";
  EXPECT_EQ(spec()["holderIdentity"], follower.Identity());
  EXPECT_EQ(spec()["leaseTransitions"], 1) << "the release keeps the count; the follower adds one";
  EXPECT_EQ(spec()["leaseDurationSeconds"], 2);
  std::this_thread::sleep_for(kDuration);
  EXPECT_FALSE(leader.Leading()) << "a released elector never tries again";
}

TEST_F(LeaseElectorTest, ALeaseTakenByAnotherEndsLeadershipAtTheNextRenewal) {
  auto a = start("a_1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitFor([&] { return a->Leading(); }));
  // Takes away the wake-up for winning; otherwise the check of WakeFd below would pass without any
  // wake-up for the loss.
  a->Drain();
  nlohmann::json taken = spec();
  taken["holderIdentity"] = "intruder";
  // Far longer than the test and than the elector's own 2 s, so an elector that judged the record
  // by its own duration would take the Lease back during the sleep below.
  taken["leaseDurationSeconds"] = 60;
  api.PutLease("home", "lock", taken.dump());
  const auto put = Clock::now();
  ASSERT_TRUE(waitFor([&] { return !a->Leading(); }));
  // About 267 × 6/5 + 300 = 620 ms, less than the 1.33 s after which missing renewals alone would
  // end leadership, so the loss must come from seeing the other holder.
  EXPECT_LT(Clock::now() - put, kubernetes::RenewPeriod(kDuration) * 6 / 5 + 300ms);
  EXPECT_TRUE(readable(a->WakeFd()));
  ASSERT_TRUE(waitFor([&] { return lines("Following (lease home/lock held by intruder)") == 1; }));
  EXPECT_EQ(lines("Lost lease home/lock: held by intruder"), 1u) << testing::PrintToString(log.Messages());
  std::this_thread::sleep_for(kDuration);
  EXPECT_FALSE(a->Leading()) << "the intruder's record is valid for 60 s";
  EXPECT_EQ(spec()["holderIdentity"], "intruder");
}

TEST_F(LeaseElectorTest, NoAnswerForTwoThirdsOfTheDurationEndsLeadershipUntilARenewalSucceedsAgain) {
  auto a = start("a_1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitFor([&] { return a->Leading(); }));
  api.HoldAnswers(true);
  // Read while the elector still leads, as the deadline is empty otherwise; the answers are
  // already held, so later tries cannot move it on.
  auto until = a->LeadingUntil();
  ASSERT_TRUE(until);
  ASSERT_TRUE(waitFor([&] { return !a->Leading(); }, 3s));
  EXPECT_GE(Clock::now(), *until - 400ms) << "at most one renewal's wait early";
  EXPECT_FALSE(a->MayWrite());
  EXPECT_EQ(a->MayWrite().error().Message(), "not leading (lease home/lock)");
  // Two thirds of 2 s is 1.33 s, which the message gives with one decimal.
  ASSERT_TRUE(waitFor([&] { return lines("Lost lease home/lock: no renewal succeeded for 1.3 s") == 1; }))
      << testing::PrintToString(log.Messages());
  // Leaves time for several more failing tries, which must add no further error line.
  std::this_thread::sleep_for(kDuration);
  EXPECT_EQ(linesStarting("error: lease home/lock: PUT " + api.BaseUrl() + "/apis/coordination.k8s.io/v1/"
                                                                           "namespaces/home/leases/lock: "),
            1u)
      << "one error line a minute: " << testing::PrintToString(log.Messages());
  api.HoldAnswers(false);
  ASSERT_TRUE(waitFor([&] { return a->Leading(); }));
  // Nobody else held the Lease in between, yet the gap alone opens a new term.
  EXPECT_EQ(a->Term(), 2u) << "a new term: the loop makes a full run";
  EXPECT_EQ(lines("Leading (lease home/lock)"), 2u);
}

TEST_F(LeaseElectorTest, AnothersRecordIsTakenOnceUnchangedForItsDurationOnThisClockAndErrorsAreLoggedOnce) {
  // The remote renewTime lies far in the future: it counts for nothing.
  api.PutLease("home", "lock",
               R"({"holderIdentity":"gone","leaseDurationSeconds":2,"acquireTime":"2099-01-01T00:00:00.000000Z",)"
               R"("renewTime":"2099-01-01T00:00:00.000000Z","leaseTransitions":4})",
               R"({"labels":{"team":"a"}})");
  // Three refusals with the same text in a row must give a single error line, checked below.
  for (int i = 0; i < 3; ++i) api.FailNextLease(testlib::KubeFault::Status(403, "Forbidden", "leases is forbidden"));
  // Taken before the elector exists, so it is earlier than its first sight of the record, and the
  // 2 s below are a sound lower bound however long the refused tries take.
  const auto started = Clock::now();
  auto a = start("a_1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitFor([&] { return lines("Following (lease home/lock held by gone)") == 1; }));
  ASSERT_TRUE(waitFor([&] { return a->Leading(); }, 5s));
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_EQ(lines("error: lease home/lock: server answered 403 Forbidden: leases is forbidden"), 1u)
      << testing::PrintToString(log.Messages());
  nlohmann::json lease = nlohmann::json::parse(api.Lease("home", "lock"));
  EXPECT_EQ(lease["metadata"]["labels"]["team"], "a") << "written back as read";
  EXPECT_EQ(lease["spec"]["holderIdentity"], "a_1");
  // The count of the record that was taken over, 4, plus one for the new holder.
  EXPECT_EQ(lease["spec"]["leaseTransitions"], 5);
  EXPECT_NE(lease["spec"]["acquireTime"], "2099-01-01T00:00:00.000000Z");
}

TEST_F(LeaseElectorTest, StartNeedsTheServiceAccountsFiles) {
  auto url = support::ParseUrl(api.BaseUrl());
  ASSERT_TRUE(url);
  // A directory of its own, because SetUp has already filled the fixture's with all the files.
  testlib::TempDir empty;
  auto missing = LeaseElector::Start({.api = *url, .serviceAccountDir = empty.Path(), .name = "lock"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "service account file " + empty.Path() + "/ca.crt: no such file or directory");
  empty.WriteFile("ca.crt", api.CaPem());
  // With ca.crt in place the same call gets further and names the next missing file, which shows
  // the order in which Start reads them.
  missing = LeaseElector::Start({.api = *url, .serviceAccountDir = empty.Path(), .name = "lock"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "service account file " + empty.Path() + "/namespace: no such file or directory");
}

}  // namespace
