/*
 * Drives a poll source on the calling thread, asking it afresh in each round for its descriptors
 * and due time, since a Dispatch may change both.
 */
#include "testlib/poll_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace testlib {

namespace {

constexpr std::chrono::milliseconds kSlice{10};

}  // namespace

bool PollUntil(support::PollSource& source, const std::function<bool()>& done, std::chrono::milliseconds limit,
               int* wakeups) {
  using Clock = support::PollSource::Clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::vector<pollfd> fds;
    source.AddPollFds(fds);
    const std::optional<Clock::time_point> due = source.Due();
    Clock::time_point until = std::min(deadline, now + kSlice);
    if (due && *due < until) until = *due;
    // Rounded up, because 0.4 ms cut to 0 would make poll spin until the due time. A Due already
    // past becomes 0, as a negative timeout would wait without end.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<decltype(timeout)>(timeout, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (wakeups != nullptr && (ready > 0 || (due && Clock::now() >= *due))) ++*wakeups;
    source.Dispatch(fds);
  }
}

}  // namespace testlib
