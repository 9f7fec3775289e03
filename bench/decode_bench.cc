// Decoding of search answers of about 1 MB and 50 MB (the latter near the bound of 100,000 hits)
// with the service's decoder, as it decodes an answer held in memory, and with RapidJSON's SAX
// reader and a handler that does nothing, on the same bytes in the same process.
//
// Run through bench/run decode, which interleaves repetitions and compares medians.

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <string>

#include "grafana/dashboard_decoder.h"

namespace {

// A search answer of at least `bytes` bytes, hits shaped as a current server lists them, each
// about 530 bytes long, so that 50 MB hold fewer than 100,000 of them.
std::string makeAnswer(size_t bytes) {
  static constexpr char kTags[] =
      R"("kubernetes","monitoring","on-call","region eu-west-1","service level objectives",)"
      R"("capacity planning","alerting","latency")";
  std::string s = "[";
  for (long i = 1; s.size() < bytes; ++i) {
    if (i > 1) s += ',';
    std::string id = std::to_string(i);
    std::string uid = "u" + id + "x7Qz";
    std::string slug = "cluster-overview-" + id;
    s += "{\"id\":" + id + ",\"uid\":\"" + uid + "\",\"title\":\"Cluster overview " + id +
         "\",\"uri\":\"db/" + slug + "\",\"url\":\"/d/" + uid + "/" + slug +
         "\",\"slug\":\"\",\"type\":\"dash-db\",\"tags\":[\"prod\",\"team \\u00e9" + id + "\"," + kTags +
         "],\"isStarred\":false,\"folderId\":12,\"folderUid\":\"f" + id +
         "Qz\",\"folderTitle\":\"Platform \\u00e9quipe " + id + " / observability\",\"folderUrl\":\"/dashboards/f/f" +
         id + "Qz/platform-equipe-" + id + "-observability\",\"sortMeta\":0}";
  }
  s += ']';
  return s;
}

const std::string& answer(int64_t megabytes) {
  static std::string one = makeAnswer(1 << 20);
  static std::string fifty = makeAnswer(size_t{50} << 20);
  return megabytes == 1 ? one : fifty;
}

void BM_DecodeDashboards_InPlace(benchmark::State& state) {
  const std::string& doc = answer(state.range(0));
  for (auto _ : state) {
    auto got = grafana::DecodeDashboards(doc);
    if (!got || got->empty()) {
      state.SkipWithError(got ? "no hits" : got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->back().Id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_RapidJsonSax_Null(benchmark::State& state) {
  const std::string& doc = answer(state.range(0));
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream stream(doc.c_str());
    auto ok = reader.Parse(stream, handler);
    if (ok.IsError()) {
      state.SkipWithError("rapidjson parse error");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

BENCHMARK(BM_DecodeDashboards_InPlace)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonSax_Null)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
