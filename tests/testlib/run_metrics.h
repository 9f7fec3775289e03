#pragma once

#include "support/metrics.h"

namespace testlib {

// Clears what the loop sets in the process-wide metrics, so that a test sees its own values.
inline void ResetRunMetrics() {
  support::Metrics& m = support::ProcessMetrics();
  m.runsSucceeded = 0;
  m.runsFailed = 0;
  m.runsPartial = 0;
  m.driftChecksAgreed = 0;
  m.driftChecksDrifted = 0;
  m.driftChecksFailed = 0;
  m.lastRunDurationMicros = 0;
  m.lastRunUnixSeconds = 0;
  m.lastSuccessUnixSeconds = 0;
  m.configMapChanges = 0;
  m.queueOverflows = 0;
  m.retriesPending = 0;
  m.ready = false;
}

}  // namespace testlib
