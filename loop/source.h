#pragma once

#include <optional>

#include "support/error.h"
#include "support/poll_source.h"

namespace loop {

// Where the files of the runs come from, as the loop sees it: the descriptors and timers to wait
// on, and after each wait three questions.
class Source : public support::PollSource {
 public:
  // Whether the files changed since the last call.
  virtual bool TakeChanged() = 0;
  // Whether the source knows its files (the directory is watched; every namespace was listed
  // once): the first run may go.
  virtual bool Ready() const = 0;
  // An error that must end the process; the loop logs it and exits with status 1.
  virtual std::optional<support::Error> Fatal() const = 0;
  // Told once, when the first run begins (for a follower: once the source is ready).
  virtual void RunsStarted() {}
};

}  // namespace loop
