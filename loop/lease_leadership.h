#pragma once

#include <memory>

#include "kubernetes/lease_elector.h"
#include "loop/leadership.h"

namespace loop {

// Leadership as a Lease elector holds it: its wake-up descriptor in the loop's poll, and a timer
// at the moment leadership would end without a renewal, so that the loop sees it then.
class LeaseLeadership final : public Leadership {
 public:
  explicit LeaseLeadership(std::shared_ptr<kubernetes::LeaseElector> elector) : elector_(std::move(elector)) {}

  bool Leading() const override { return elector_->Leading(); }
  uint64_t Term() const override { return elector_->Term(); }

  void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({elector_->WakeFd(), POLLIN, 0}); }
  // Once passed it is no longer due: the elector's wake-up tells the rest.
  std::optional<Clock::time_point> Due() override {
    auto until = elector_->LeadingUntil();
    return until && *until > Clock::now() ? until : std::nullopt;
  }
  void Dispatch(std::span<const pollfd> fds) override {
    if (!fds.empty() && fds[0].revents != 0) elector_->Drain();
  }

 private:
  std::shared_ptr<kubernetes::LeaseElector> elector_;
};

}  // namespace loop
