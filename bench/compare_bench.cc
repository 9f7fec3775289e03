// The cost of updater::CompareStoredModel, which tells whether the server holds a file's model.
//
//   compare_bench time [--files N] [--rounds R]   time per pair over N models of ~20 KB
//   compare_bench peak [--mib M]                  the memory one comparison of an M MiB model takes
//
// Each model is an export (two datasource inputs, numbers such as 1.10, escapes) shaped as the
// updater shapes it; its stored form is what a server before 12 writes (stored_form.h: keys
// sorted, compact, "<" ">" "&" escaped, numbers re-formatted, inputs replaced, id and version
// set), so every comparison reads two different texts that are the same dashboard. `time` sets
// the comparison beside two floors on the same two texts: a parse of both (every value read with
// JsonReader: names and strings decoded, numbers converted to doubles) and a syntax-checking walk
// of both (JsonReader::Skip). `peak` takes VmHWM (reset through clear_refs) less VmRSS, both
// texts already in memory, around one comparison. Both print one line per figure and, with
// --json PATH, write them as JSON. Run by hand: bench/run compare.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "export_model.h"
#include "stored_form.h"
#include "support/json_reader.h"
#include "updater/dashboard_file.h"
#include "updater/stored_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::JsonKind;
using support::JsonReader;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "compare_bench: %s\n", message.c_str());
  std::exit(1);
}

// An export with "<", ">" and "&" in each panel title, which older servers store escaped.
std::string model(int i, size_t size) { return bench::ExportModel(i, size, " <p99> & more"); }

// A file's body and the server's stored form of it.
struct Pair {
  updater::DashboardBody body;
  std::string stored;
};

Pair pairFor(std::string content) {
  updater::ShapeOptions options{
      .fileName = "bench-dashboard.json",
      .serverDatasources = [] { return support::Expected<const std::vector<grafana::Datasource>*>(&bench::kServerDatasources); }};
  auto body = updater::ShapeDashboardFile(std::move(content), options);
  if (!body || !body->stored) die("shaping failed");
  auto import = bench::ReadImport(body->bytes);
  if (!import) die("the body is no import request");
  auto stored = bench::StoredModel(*import, body->uid, 17, 4);
  if (!stored) die("no stored form");
  if (*stored == body->Model()) die("the stored form should differ from the model");
  return {std::move(*body), std::move(*stored)};
}

updater::StoredComparison compare(const Pair& p) {
  return updater::CompareStoredModel(p.stored, p.body.Model(), p.body.uid, p.body.stored->inputs);
}

// Reads every value of the text: names and strings decoded, numbers converted.
size_t parse(std::string_view text) {
  JsonReader json(text);
  std::vector<bool> objects;  // the open containers, true for an object
  size_t sink = 0;
  for (;;) {
    auto kind = json.PeekKind();
    if (!kind) die("parse failed");
    switch (*kind) {
      case JsonKind::Null: (void)json.ReadNull(); break;
      case JsonKind::Bool: sink += json.ReadBool().value_or(false); break;
      case JsonKind::Number: {
        auto number = json.ReadNumber();
        double value = 0;
        std::from_chars(number->data(), number->data() + number->size(), value);
        sink += value > 0;
        break;
      }
      case JsonKind::String: sink += json.ReadString()->size(); break;
      case JsonKind::Array:
        (void)json.BeginArray();
        objects.push_back(false);
        break;
      case JsonKind::Object:
        (void)json.BeginObject();
        objects.push_back(true);
        break;
    }
    for (;;) {
      if (objects.empty()) return sink;
      std::string_view name;
      auto more = objects.back() ? json.NextMember(name) : json.NextElement();
      if (!more) die("parse failed");
      if (*more) {
        sink += name.size();
        break;
      }
      objects.pop_back();
    }
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timePerPair(const std::vector<Pair>& pairs, F&& each) {
  const auto start = Clock::now();
  for (const Pair& p : pairs) each(p);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / pairs.size();
}

int timeMain(int files, int rounds, std::map<std::string, std::string>& json) {
  std::vector<Pair> pairs;
  size_t modelBytes = 0, storedBytes = 0;
  for (int i = 0; i < files; ++i) {
    pairs.push_back(pairFor(model(i, 20 * 1024)));
    modelBytes += pairs.back().body.Model().size();
    storedBytes += pairs.back().stored.size();
    if (compare(pairs.back()) != updater::StoredComparison::Same) die("a pair compares as different");
  }
  std::vector<double> comparison, parsing, walk;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    comparison.push_back(timePerPair(pairs, [&](const Pair& p) { sink += compare(p) == updater::StoredComparison::Same; }));
    parsing.push_back(timePerPair(pairs, [&](const Pair& p) { sink += parse(p.stored) + parse(p.body.Model()); }));
    walk.push_back(timePerPair(pairs, [&](const Pair& p) {
      JsonReader stored(p.stored), model(p.body.Model());
      if (!stored.Skip() || !model.Skip()) die("walk failed");
      sink += stored.Offset() + model.Offset();
    }));
  }
  const double c = median(comparison), p = median(parsing), w = median(walk);
  std::printf("compare %d models of %zu bytes on average with their stored forms of %zu bytes, %d rounds "
              "(median us per pair):\n",
              files, modelBytes / files, storedBytes / files, rounds);
  std::printf("  CompareStoredModel          %8.2f us   %.2fx the parse, %.2fx the walk\n", c, c / p, c / w);
  std::printf("  parse of both texts         %8.2f us\n", p);
  std::printf("  JsonReader::Skip of both    %8.2f us\n", w);
  std::printf("  (checksum %zu)\n", sink);
  json["files"] = std::to_string(files);
  json["mean_model_bytes"] = std::to_string(modelBytes / files);
  json["mean_stored_bytes"] = std::to_string(storedBytes / files);
  json["rounds"] = std::to_string(rounds);
  json["compare_us_per_pair"] = std::to_string(c);
  json["parse_us_per_pair"] = std::to_string(p);
  json["skip_us_per_pair"] = std::to_string(w);
  json["compare_vs_parse"] = std::to_string(c / p);
  return 0;
}

long statusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

int peakMain(size_t mib, std::map<std::string, std::string>& json) {
  // Warm up on a small pair so that code and allocator pages are in the baseline.
  if (compare(pairFor(model(0, 20 * 1024))) != updater::StoredComparison::Same) die("warm-up failed");
  const Pair big = pairFor(model(0, mib << 20));
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
  const long before = statusKib("VmRSS:");
  const auto start = Clock::now();
  const updater::StoredComparison result = compare(big);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long over = statusKib("VmHWM:") - before;
  if (result != updater::StoredComparison::Same) die("the large pair compares as different");
  const size_t modelBytes = big.body.Model().size();
  std::printf("one comparison of a model of %zu bytes with its stored form of %zu bytes: %.3f s, over the RSS "
              "before it %ld KiB = %.2fx the model\n",
              modelBytes, big.stored.size(), seconds, over, static_cast<double>(over) * 1024 / modelBytes);
  json["model_bytes"] = std::to_string(modelBytes);
  json["stored_bytes"] = std::to_string(big.stored.size());
  json["rss_before_kib"] = std::to_string(before);
  json["over_kib"] = std::to_string(over);
  json["over_per_model"] = std::to_string(static_cast<double>(over) * 1024 / modelBytes);
  json["seconds"] = std::to_string(seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) die("usage: compare_bench time|peak ...");
  auto option = [&](const std::string& name, long fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    return it != args.end() && it + 1 != args.end() ? std::stol(*(it + 1)) : fallback;
  };
  std::map<std::string, std::string> json;
  int rc = 0;
  if (args[0] == "time") {
    rc = timeMain(static_cast<int>(option("--files", 1000)), static_cast<int>(option("--rounds", 11)), json);
  } else if (args[0] == "peak") {
    rc = peakMain(static_cast<size_t>(option("--mib", 64)), json);
  } else {
    die("unknown mode " + args[0]);
  }
  if (auto it = std::find(args.begin(), args.end(), "--json"); it != args.end() && it + 1 != args.end()) {
    std::ofstream out(*(it + 1));
    out << "{";
    bool first = true;
    for (const auto& [name, value] : json) {
      out << (first ? "" : ",") << "\"" << name << "\":" << value;
      first = false;
    }
    out << "}\n";
  }
  return rc;
}
