#pragma once

#include <cstdint>
#include <memory>

#include "kubernetes/discovery.h"
#include "loop/source.h"

namespace loop {

// The discovered ConfigMaps as the loop's source: their files changed when discovery's
// generation moved, and the source is ready once every namespace's first list has ended.
class DiscoverySource final : public Source {
 public:
  explicit DiscoverySource(std::shared_ptr<kubernetes::Discovery> discovery) : discovery(std::move(discovery)) {}

  void AddPollFds(std::vector<pollfd>& fds) override { discovery->AddPollFds(fds); }
  std::optional<Clock::time_point> Due() override { return discovery->Due(); }
  void Dispatch(std::span<const pollfd> fds) override { discovery->Dispatch(fds); }
  bool TakeChanged() override {
    const uint64_t now = discovery->Generation();
    const bool changed = now != generationTaken;
    generationTaken = now;
    return changed;
  }
  bool Ready() const override { return discovery->FirstListsEnded(); }
  std::optional<support::Error> Fatal() const override { return discovery->FatalError(); }
  void RunsStarted() override { discovery->RunsStarted(); }

 private:
  std::shared_ptr<kubernetes::Discovery> discovery;
  uint64_t generationTaken = 0;  // the generation the last call saw
};

}  // namespace loop
