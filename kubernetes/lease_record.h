#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kubernetes {

// The spec of a coordination.k8s.io/v1 Lease as leader election uses it.
struct LeaseRecord {
  std::string holderIdentity;  // "" while nobody holds it
  int64_t leaseDurationSeconds = 0;
  std::string acquireTime;  // MicroTime texts, as the server gave them
  std::string renewTime;
  int64_t leaseTransitions = 0;
  bool operator==(const LeaseRecord&) const = default;
};

// A Lease as the API answered it: its bytes, kept so that a write sends back every member it does
// not change, and what election reads of them.
struct LeaseObject {
  std::string bytes;
  std::string resourceVersion;
  LeaseRecord record;
  // The span of the "spec" value within `bytes`; specSize 0 when the object has no spec.
  size_t specBegin = 0;
  size_t specSize = 0;
};

// Reads a Lease. Fails on a syntax error, on a value of the wrong kind, and without a
// resourceVersion (every write must carry the one read).
support::Expected<LeaseObject> DecodeLease(std::string bytes);

// A time as the API's MicroTime: RFC 3339 in UTC with six fractional digits,
// "2027-01-03T10:00:00.000000Z" (the server refuses other forms).
std::string MicroTime(std::chrono::system_clock::time_point time);

// The spec member's value for `record`.
std::string EncodeLeaseSpec(const LeaseRecord& record);

// The object of `lease` with `record` as its spec, every other byte as read.
std::string LeaseWithSpec(const LeaseObject& lease, const LeaseRecord& record);

// A new Lease NAME in NS holding `record`, for its creation.
std::string NewLease(std::string_view ns, std::string_view name, const LeaseRecord& record);

}  // namespace kubernetes
