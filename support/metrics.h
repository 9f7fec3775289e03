#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace support {

// The process's counters, written by the watch loop and the updater on the main thread and read
// by the health listener's thread: plain atomics, no lock.
struct Metrics {
  std::atomic<uint64_t> runsSucceeded{0};
  std::atomic<uint64_t> runsFailed{0};
  std::atomic<uint64_t> runsPartial{0};  // runs that ended without an error but with files refused
  std::atomic<uint64_t> driftChecksAgreed{0};
  std::atomic<uint64_t> driftChecksDrifted{0};
  std::atomic<uint64_t> driftChecksFailed{0};
  std::atomic<uint64_t> dashboardsSkipped{0};  // files left alone as unchanged
  std::atomic<int64_t> lastRunDurationMicros{0};
  std::atomic<int64_t> lastRunUnixSeconds{0};      // when the last run ended; 0 before the first
  std::atomic<int64_t> lastSuccessUnixSeconds{0};  // when the last successful run ended
  std::atomic<uint64_t> dashboardsDeleted{0};
  std::atomic<uint64_t> dashboardsImported{0};
  std::atomic<uint64_t> deleteRefusals{0};
  std::atomic<uint64_t> importRefusals{0};
  std::atomic<uint64_t> configMapChanges{0};
  std::atomic<uint64_t> queueOverflows{0};
  std::atomic<uint64_t> retriesPending{0};  // 1 while a retry is scheduled, else 0
  std::atomic<uint64_t> dashboardsPendingPrune{0};  // dashboards no file holds, kept for the prune delay
  std::atomic<bool> watchLive{false};       // the watch is added and has not ended
  std::atomic<bool> ready{false};           // a run has ended without an error (or none is owed at start-up)

  // Leader election; its families are shown only while it is on. Written by the elector's thread.
  std::atomic<bool> leaderElectionOn{false};
  std::atomic<bool> leader{false};                 // this process leads
  std::atomic<uint64_t> leaderTransitions{0};      // changes between leading and following

  // Discovery of ConfigMaps through the Kubernetes API; its families are shown only while it is on.
  std::atomic<bool> kubernetesOn{false};
  std::atomic<uint64_t> kubernetesConfigMaps{0};  // matching ConfigMaps held
  // Whole lists (every page) by result: listed, a continue expired (listed again from the
  // start), refused with 403, any other failure.
  std::atomic<uint64_t> kubernetesListsSucceeded{0};
  std::atomic<uint64_t> kubernetesListsExpired{0};
  std::atomic<uint64_t> kubernetesListsForbidden{0};
  std::atomic<uint64_t> kubernetesListsFailed{0};
  // Watches ended and started again, by reason: the stream ended (its timeout), the
  // resourceVersion expired (410: listed again), no byte for too long, any other failure.
  std::atomic<uint64_t> kubernetesWatchesEnded{0};
  std::atomic<uint64_t> kubernetesWatchesExpired{0};
  std::atomic<uint64_t> kubernetesWatchesStalled{0};
  std::atomic<uint64_t> kubernetesWatchesFailed{0};
  // Watch events by type.
  std::atomic<uint64_t> kubernetesEventsAdded{0};
  std::atomic<uint64_t> kubernetesEventsModified{0};
  std::atomic<uint64_t> kubernetesEventsDeleted{0};
  std::atomic<uint64_t> kubernetesEventsBookmark{0};
  std::atomic<uint64_t> kubernetesEventsError{0};
};

// The process-wide counters.
Metrics& ProcessMetrics();

// The counters in the Prometheus text exposition format.
std::string PrometheusText(const Metrics& metrics);

}  // namespace support
