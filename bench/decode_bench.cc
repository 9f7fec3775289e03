// Decoding of search answers of about 1 MB and 50 MB: the service's decoder (from a StringReader,
// as it reads an answer, and in place), the bare JSON reader skipping the value, and RapidJSON's
// SAX reader with a handler that does nothing, all on the same bytes in the same process.
//
// Run through bench/run decode, which interleaves repetitions and compares medians.

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "grafana/dashboard_decoder.h"
#include "support/json_reader.h"
#include "support/reader.h"

namespace {

// A search answer of at least `bytes` bytes, hits shaped as the server lists them.
std::string makeAnswer(size_t bytes) {
  std::string s = "[";
  for (long i = 1; s.size() < bytes; ++i) {
    if (i > 1) s += ',';
    std::string id = std::to_string(i);
    s += "{\"id\":" + id + ",\"uid\":\"u" + id + "x7Qz\",\"title\":\"Cluster overview " + id +
         "\",\"uri\":\"db/cluster-overview-" + id + "\",\"url\":\"/d/u" + id + "x7Qz/cluster-overview-" + id +
         "\",\"slug\":\"\",\"type\":\"dash-db\",\"tags\":[\"prod\",\"team \\u00e9" + id +
         "\"],\"isStarred\":false,\"folderId\":0}";
  }
  s += ']';
  return s;
}

const std::string& answer(int64_t megabytes) {
  static std::string one = makeAnswer(1 << 20);
  static std::string fifty = makeAnswer(size_t{50} << 20);
  return megabytes == 1 ? one : fifty;
}

void BM_DecodeDashboards_Reader(benchmark::State& state) {
  const std::string& doc = answer(state.range(0));
  for (auto _ : state) {
    support::StringReader reader(doc);
    auto got = grafana::DecodeDashboards(reader);
    if (!got || got->empty()) {
      state.SkipWithError(got ? "no hits" : got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->back().Id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_DecodeDashboards_InPlace(benchmark::State& state) {
  const std::string& doc = answer(state.range(0));
  for (auto _ : state) {
    auto got = grafana::DecodeDashboards(std::string_view(doc));
    if (!got || got->empty()) {
      state.SkipWithError(got ? "no hits" : got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->back().Id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_JsonReaderSkip_Reader(benchmark::State& state) {
  const std::string& doc = answer(state.range(0));
  for (auto _ : state) {
    support::StringReader reader(doc);
    support::JsonReader json(reader);
    auto done = json.Skip();
    if (!done) {
      state.SkipWithError(done.error().Message().c_str());
      return;
    }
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

BENCHMARK(BM_DecodeDashboards_Reader)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDashboards_InPlace)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReaderSkip_Reader)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonSax_Null)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
