// Decodes a search answer. An error has a text; decoded hits are at most the bound, their texts
// UTF-8, and written back as JSON they decode to themselves; text after a decoded answer changes
// nothing.
//
// Input: the answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "grafana/dashboard_decoder.h"
#include "support/json_binder.h"

namespace {

// Builds the JSON by hand, so a field that equality compares must be written here too, or the
// round trip could not restore it. No hits give "[]".
std::string encode(const std::vector<grafana::GrafanaDashboard>& hits) {
  std::string out = "[";
  for (const auto& hit : hits) {
    // The opening bracket alone makes the size 1, so the first hit gets no comma and each later
    // one does.
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + std::to_string(hit.Id) + ",\"title\":" + support::JsonQuote(hit.Title) +
           ",\"uri\":" + support::JsonQuote(hit.Uri) + ",\"uid\":" + support::JsonQuote(hit.Uid) +
           ",\"type\":" + support::JsonQuote(hit.Type) + ",\"folderUid\":" + support::JsonQuote(hit.FolderUid) +
           ",\"folderId\":" + std::to_string(hit.FolderId) + "}";
  }
  return out + "]";
}

using Result = support::Expected<std::vector<grafana::GrafanaDashboard>>;

std::string describe(const Result& result) {
  if (!result) return "error: " + result.error().Message();
  return "ok: " + encode(*result);
}

// Prints both sides before the check, so a mismatch shows its values; if only one decode failed,
// its error text appears beside the other's hits.
void checkSame(const Result& first, const Result& second) {
  if (first != second) {
    std::fprintf(stderr, "first:  %s\nsecond: %s\n", describe(first).c_str(), describe(second).c_str());
  }
  FUZZ_CHECK(first == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result decoded = grafana::DecodeDashboards(body);
  // Arbitrary bytes may well be refused; that ends the run, since the later checks need decoded
  // hits.
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(decoded->size() <= grafana::kMaxSearchHits);
  for (const auto& hit : *decoded) {
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Title));
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Uri));
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Uid));
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Type));
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.FolderUid));
  }
  const std::string again = encode(*decoded);
  checkSame(decoded, grafana::DecodeDashboards(again));
  // The suffix is a stray bracket, a control byte and an unfinished object, which cannot continue
  // valid JSON, so equality holds only if decoding ignores what follows the answer.
  checkSame(decoded, grafana::DecodeDashboards(std::string(body) + "]\x01{\""));
  return 0;
}
