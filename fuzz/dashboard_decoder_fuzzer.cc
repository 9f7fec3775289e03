// Decodes a search answer from memory and streamed in small chunks: both must give the same hits
// or the same error. Decoded hits, written back as JSON, must decode to themselves.
//
// Input: one control byte (chunk size - 1, modulo 64), then the answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "grafana/dashboard_decoder.h"

namespace {

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string encode(const std::vector<grafana::GrafanaDashboard>& hits) {
  std::string out = "[";
  for (const auto& hit : hits) {
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + std::to_string(hit.Id) + ",\"title\":" + jsonString(hit.Title) +
           ",\"uri\":" + jsonString(hit.Uri) + "}";
  }
  return out + "]";
}

std::string describe(const support::Expected<std::vector<grafana::GrafanaDashboard>>& result) {
  if (!result) return "error: " + result.error().Message();
  return "ok: " + encode(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x3F) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto inMemory = grafana::DecodeDashboards(body);
  fuzz::ChunkedReader source(body, chunk);
  const auto streamed = grafana::DecodeDashboards(source);
  if (inMemory != streamed) {
    std::fprintf(stderr, "in memory: %s\nstreamed:  %s\n", describe(inMemory).c_str(),
                 describe(streamed).c_str());
  }
  FUZZ_CHECK(inMemory == streamed);
  if (!inMemory) {
    FUZZ_CHECK(!inMemory.error().Message().empty());
    return 0;
  }

  for (const auto& hit : *inMemory) {
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Title));
    FUZZ_CHECK(fuzz::IsValidUtf8(hit.Uri));
  }
  const std::string again = encode(*inMemory);
  const auto redecoded = grafana::DecodeDashboards(std::string_view(again));
  if (redecoded != inMemory) {
    std::fprintf(stderr, "first:  %s\nsecond: %s\n", describe(inMemory).c_str(), describe(redecoded).c_str());
  }
  FUZZ_CHECK(redecoded == inMemory);
  return 0;
}
