/*
 * Turns Lease JSON into a record that can be compared and edited, and turns a record back into
 * JSON to send. DecodeLease keeps the answer's bytes and notes where the spec value lies in them.
 * LeaseWithSpec later splices a newly encoded spec into that span, so members outside it go back
 * byte for byte. NewLease builds a whole object when there are no earlier bytes, through the same
 * EncodeLeaseSpec. The functions share no state.
 */
#include "kubernetes/lease_record.h"

#include <cstdio>
#include <ctime>
#include <span>

#include "support/json_binder.h"
#include "support/json_reader.h"

namespace kubernetes {

namespace {

// Binds one member's value (the bytes of `value`) to `fields`, strictly: a Lease whose members
// have other kinds is no Lease to write back.
support::Expected<void> bind(std::string_view value, std::span<const support::JsonField> fields,
                             std::string_view record) {
  support::JsonBinder binder(value);
  if (auto read = binder.Object(fields, record); !read) return read;
  return binder.Mismatch();
}

}  // namespace

support::Expected<LeaseObject> DecodeLease(std::string bytes) {
  LeaseObject lease;
  lease.bytes = std::move(bytes);
  // The reader runs over the kept copy, so its offsets are valid positions in lease.bytes.
  support::JsonReader json(lease.bytes);
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != support::JsonKind::Object) {
    return support::Fail(std::string("json: cannot unmarshal ") + support::JsonKindName(*kind) + " into a Lease");
  }
  if (auto begun = json.BeginObject(); !begun) return std::unexpected(begun.error());
  using support::JsonMatch;
  LeaseRecord& r = lease.record;
  const support::JsonField metadata[] = {{"resourceVersion", &lease.resourceVersion, JsonMatch::Strict}};
  const support::JsonField spec[] = {
      {"holderIdentity", &r.holderIdentity, JsonMatch::Strict},
      {"leaseDurationSeconds", &r.leaseDurationSeconds, JsonMatch::Strict},
      {"acquireTime", &r.acquireTime, JsonMatch::Strict},
      {"renewTime", &r.renewTime, JsonMatch::Strict},
      {"leaseTransitions", &r.leaseTransitions, JsonMatch::Strict},
  };
  for (;;) {
    std::string_view name;
    auto more = json.NextMember(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const bool isSpec = name == "spec";
    const bool isMetadata = name == "metadata";
    if (auto peeked = json.PeekKind(); !peeked) return std::unexpected(peeked.error());
    const size_t begin = json.Offset();
    if (auto skipped = json.Skip(); !skipped) return std::unexpected(skipped.error());
    std::string_view value = std::string_view(lease.bytes).substr(begin, json.Offset() - begin);
    if (isMetadata) {
      if (auto read = bind(value, metadata, "Lease's metadata"); !read) return std::unexpected(read.error());
    } else if (isSpec) {
      if (auto read = bind(value, spec, "Lease's spec"); !read) return std::unexpected(read.error());
      // Offsets are stored, not a view: a view could dangle once the LeaseObject is moved or
      // copied. A JSON value has at least one byte, so size 0 can stand for "no spec".
      lease.specBegin = begin;
      lease.specSize = value.size();
    }
  }
  if (lease.resourceVersion.empty()) return support::Fail("the Lease has no resourceVersion");
  return lease;
}

std::string MicroTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one second less and a positive
  // fraction: -1'500'000 micros gives -2 seconds and fraction 500000.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
  const long fraction = static_cast<long>(((micros % 1'000'000) + 1'000'000) % 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

std::string EncodeLeaseSpec(const LeaseRecord& r) {
  using support::JsonQuote;
  // An empty holder and zero counts are still written; only the two times may be left out.
  std::string spec = "{\"holderIdentity\":" + JsonQuote(r.holderIdentity) +
                     ",\"leaseDurationSeconds\":" + std::to_string(r.leaseDurationSeconds);
  // An empty time is left out: the API refuses "" as a MicroTime.
  if (!r.acquireTime.empty()) spec += ",\"acquireTime\":" + JsonQuote(r.acquireTime);
  if (!r.renewTime.empty()) spec += ",\"renewTime\":" + JsonQuote(r.renewTime);
  return spec + ",\"leaseTransitions\":" + std::to_string(r.leaseTransitions) + "}";
}

std::string LeaseWithSpec(const LeaseObject& lease, const LeaseRecord& record) {
  const std::string spec = EncodeLeaseSpec(record);
  if (lease.specSize > 0) {
    // In {"a":1,"spec":{},"b":2} the span begins at 14 with size 2, so the tail resumes at 16 with
    // the comma before "b".
    return lease.bytes.substr(0, lease.specBegin) + spec + lease.bytes.substr(lease.specBegin + lease.specSize);
  }
  // No spec yet: one goes in as the object's last member.
  const size_t close = lease.bytes.find_last_of('}');
  // A comma is needed unless only blanks lie between the first '{' and the last '}'. For "{ }" the
  // search back from the close lands on index 0, the opening brace, so none is added.
  const bool empty = lease.bytes.find_last_not_of(" \t\r\n", close - 1) == lease.bytes.find('{');
  return lease.bytes.substr(0, close) + (empty ? "" : ",") + "\"spec\":" + spec + lease.bytes.substr(close);
}

std::string NewLease(std::string_view ns, std::string_view name, const LeaseRecord& record) {
  using support::JsonQuote;
  // No resourceVersion goes in, because the server assigns it on creation. Both names are quoted
  // as JSON, so special characters cannot break the object.
  return "{\"apiVersion\":\"coordination.k8s.io/v1\",\"kind\":\"Lease\",\"metadata\":{\"name\":" + JsonQuote(name) +
         ",\"namespace\":" + JsonQuote(ns) + "},\"spec\":" + EncodeLeaseSpec(record) + "}";
}

}  // namespace kubernetes
