#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace loop {

// When the run for a stream of changes is due: once no change came for `quiet`, and at the
// latest `cap` after the first change that no run has taken yet, so that a steady stream of
// changes cannot hold runs back for ever.
class ChangeWindow {
 public:
  using Clock = std::chrono::steady_clock;
  ChangeWindow(std::chrono::milliseconds quiet, std::chrono::milliseconds cap) : quiet(quiet), cap(cap) {}

  // A change came at `at`.
  void Changed(Clock::time_point at) {
    if (!waiting) first = at;
    waiting = true;
    last = at;
  }
  // When the run is due; nothing while no change waits.
  std::optional<Clock::time_point> Due() const {
    if (!waiting) return std::nullopt;
    return std::min(last + quiet, first + cap);
  }
  // A run took every change so far.
  void Taken() { waiting = false; }

 private:
  std::chrono::milliseconds quiet;
  std::chrono::milliseconds cap;
  bool waiting = false;  // a change came that no run has taken
  Clock::time_point first{};
  Clock::time_point last{};
};

}  // namespace loop
