#pragma once

#include <chrono>
#include <functional>

#include "support/poll_source.h"

namespace testlib {

// Runs a poll source as the watch loop does (one poll over its descriptors, as long as its Due
// allows, then Dispatch) until `done` holds or `limit` passes; false when the limit came first.
// `done` is asked at least every 10 ms, so that it may look at what other threads do (a server's
// requests) while the source sleeps; the source is then dispatched as after a wake-up of the
// loop's own. `wakeups`, when given, counts the waits that ended for the source: a descriptor
// ready or its Due reached.
bool PollUntil(support::PollSource& source, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10), int* wakeups = nullptr);

}  // namespace testlib
