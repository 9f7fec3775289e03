/*
 * Checks when a run falls due after a series of changes: once the quiet time has passed since the
 * latest change, but no later than the cap after the first. Times are offsets from a fixed point,
 * so nothing sleeps or reads a clock.
 */
#include "loop/change_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = loop::ChangeWindow::Clock;

TEST(ChangeWindowTest, RunsOnceQuietAndAtTheLatestAtTheCap) {
  const Clock::time_point t0{};
  struct Case {
    const char* description;
    std::vector<std::chrono::milliseconds> changes;  // since t0
    std::optional<std::chrono::milliseconds> wantDue;
  } cases[] = {
      {"no change", {}, std::nullopt},
      {"one change", {0ms}, 500ms},
      {"each change restarts the wait", {0ms, 150ms, 400ms}, 900ms},
      {"a stream of changes runs at the cap", {0ms, 400ms, 800ms, 1200ms, 1600ms, 2000ms, 2400ms, 2800ms, 3200ms,
                                                3600ms, 4000ms, 4400ms, 4800ms},
       5000ms},
      {"a quiet end before the cap", {0ms, 4000ms}, 4500ms},
  };
  for (const auto& c : cases) {
    loop::ChangeWindow window(500ms, 5000ms);
    for (auto at : c.changes) window.Changed(t0 + at);
    std::optional<Clock::time_point> want;
    if (c.wantDue) want = t0 + *c.wantDue;
    // For changes at 0, 150 and 400 ms the result is 400 + 500 = 900 ms; the stream would give
    // 4800 + 500 = 5300 ms, so the cap of 5000 ms wins.
    EXPECT_EQ(window.Due(), want) << c.description;
  }
}

// The cap counts from the first change that no run has taken: after a run, a new window.
TEST(ChangeWindowTest, ARunStartsAFreshWindow) {
  const Clock::time_point t0{};
  loop::ChangeWindow window(500ms, 5000ms);
  window.Changed(t0);
  window.Changed(t0 + 4900ms);
  EXPECT_EQ(window.Due(), t0 + 5000ms);
  window.Taken();
  EXPECT_EQ(window.Due(), std::nullopt);
  window.Changed(t0 + 5100ms);
  // 5100 + 500 ms; a cap still counted from t0 would give 5000 ms.
  EXPECT_EQ(window.Due(), t0 + 5600ms);
}

}  // namespace
