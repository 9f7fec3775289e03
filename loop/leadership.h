#pragma once

#include <cstdint>

#include "support/poll_source.h"

namespace loop {
// Whether this process may send anything to the dashboard server. A PollSource so that the loop
// waits on it in its one poll (an elector that runs elsewhere adds a wake-up descriptor).
class Leadership : public support::PollSource {
 public:
  // True while this process leads: runs, retries and drift checks happen only then.
  virtual bool Leading() const = 0;
  // Grows by one each time this process becomes leader; a new term makes one full run.
  virtual uint64_t Term() const = 0;
};
}  // namespace loop
