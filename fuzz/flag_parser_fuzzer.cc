// The command-line flag parser over arbitrary words.
//
// Input: words separated by NUL bytes. Checked: every result is one of the three kinds with a
// message of the fixed forms; the values a successful parse stored, written back as
// "--name=value" or as "-name" followed by the value, parse back to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/flag_parser.h"

namespace {

constexpr const char* kNames[] = {"watch-dir", "grafana-url", "h2"};
constexpr size_t kFlagCount = 3;
constexpr std::string_view kUnset = "\x01unset";

struct Parsed {
  support::FlagParseResult result;
  std::vector<std::string> values;
};

Parsed parse(const std::vector<std::string>& words) {
  Parsed parsed{{}, std::vector<std::string>(kFlagCount, std::string(kUnset))};
  support::FlagSet set("prog");
  for (size_t i = 0; i < kFlagCount; ++i) set.StringVar(&parsed.values[i], kNames[i], "A flag.");
  parsed.result = set.Parse(words);
  return parsed;
}

bool startsWithAny(const std::string& message) {
  for (std::string_view prefix : {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && words.size() < 64) {
    auto [word, after] = fuzz::SplitOnce(rest, '\0');
    words.emplace_back(word);
    rest = after;
  }

  const Parsed first = parse(words);
  using Status = support::FlagParseResult::Status;
  switch (first.result.status) {
    case Status::kHelp:
      FUZZ_CHECK(first.result.message.empty());
      return 0;
    case Status::kError:
      FUZZ_CHECK(startsWithAny(first.result.message));
      return 0;
    case Status::kOk:
      FUZZ_CHECK(first.result.message.empty());
      break;
  }

  std::vector<std::string> joined;
  std::vector<std::string> separate;
  for (size_t i = 0; i < kFlagCount; ++i) {
    if (first.values[i] == kUnset) continue;
    joined.push_back("--" + std::string(kNames[i]) + "=" + first.values[i]);
    separate.push_back("-" + std::string(kNames[i]));
    separate.push_back(first.values[i]);
  }
  for (const auto& again : {parse(joined), parse(separate)}) {
    FUZZ_CHECK(again.result.status == Status::kOk);
    FUZZ_CHECK(again.values == first.values);
  }
  return 0;
}
