#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace support {

// Work that the watch loop waits for beside its own descriptor: the descriptors to poll and the
// time it next has to act. The loop sleeps in one poll over all of them.
class PollSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PollSource() = default;

  // Appends the descriptors to wait on, with the events wanted.
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  // When the source next has work of its own (a timer); nothing while it only waits for input.
  virtual std::optional<Clock::time_point> Due() = 0;
  // After each wait: the descriptors AddPollFds appended, in that order, with revents filled.
  // Also called when Due has passed; does whatever is ready and never blocks.
  virtual void Dispatch(std::span<const pollfd> fds) = 0;
};

}  // namespace support
