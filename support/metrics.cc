#include "support/metrics.h"

namespace support {

Metrics& ProcessMetrics() {
  static Metrics metrics;
  return metrics;
}

}  // namespace support
