// Walks one JSON value with the pull reader, reading some values and skipping others. A
// whole-value Skip must fail exactly when the walk does, with the same error; numbers must be JSON
// numbers and decoded text UTF-8; a value read whole must read the same with text after it.
//
// Input: one control byte (high nibble: skip every Nth value, 0 for never; the low nibble is not
// used), then the JSON text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "support/json_reader.h"

namespace {

bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The events of one walk, ending in "E:" and the error text when the walk failed.
struct Walk {
  std::string trace;
  std::optional<std::string> error;
};

Walk walk(support::JsonReader& reader, unsigned skipEvery) {
  enum Container { kArray, kObject };
  std::string trace;
  std::vector<Container> open;
  size_t values = 0;
  bool needValue = true;
  auto fail = [&](const support::Error& error) {
    trace += "E:" + error.Message();
    return Walk{trace, error.Message()};
  };
  for (;;) {
    if (needValue) {
      needValue = false;
      if (skipEvery != 0 && values++ % skipEvery == 0) {
        if (auto r = reader.Skip(); !r) return fail(r.error());
        trace += "S;";
      } else {
        auto kind = reader.PeekKind();
        if (!kind) return fail(kind.error());
        switch (*kind) {
          case support::JsonKind::Null:
            if (auto r = reader.ReadNull(); !r) return fail(r.error());
            trace += "n;";
            break;
          case support::JsonKind::Bool: {
            auto r = reader.ReadBool();
            if (!r) return fail(r.error());
            trace += *r ? "t;" : "f;";
            break;
          }
          case support::JsonKind::Number: {
            auto r = reader.ReadNumber();
            if (!r) return fail(r.error());
            FUZZ_CHECK(isJsonNumber(*r));
            trace += "#" + std::string(*r) + ";";
            break;
          }
          case support::JsonKind::String: {
            auto r = reader.ReadString();
            if (!r) return fail(r.error());
            FUZZ_CHECK(fuzz::IsValidUtf8(*r));
            trace += "s" + std::to_string(r->size()) + ":" + std::string(*r) + ";";
            break;
          }
          case support::JsonKind::Array:
            if (auto r = reader.BeginArray(); !r) return fail(r.error());
            trace += "[";
            open.push_back(kArray);
            break;
          case support::JsonKind::Object:
            if (auto r = reader.BeginObject(); !r) return fail(r.error());
            trace += "{";
            open.push_back(kObject);
            break;
        }
      }
    }
    if (open.empty()) return Walk{trace, std::nullopt};
    if (open.back() == kArray) {
      auto more = reader.NextElement();
      if (!more) return fail(more.error());
      if (*more) {
        needValue = true;
      } else {
        trace += "]";
        open.pop_back();
      }
    } else {
      std::string_view name;
      auto more = reader.NextMember(name);
      if (!more) return fail(more.error());
      if (*more) {
        FUZZ_CHECK(fuzz::IsValidUtf8(name));
        trace += "k" + std::to_string(name.size()) + ":" + std::string(name) + "=";
        needValue = true;
      } else {
        trace += "}";
        open.pop_back();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned skipEvery = control >> 4;

  support::JsonReader inMemory(json);
  const Walk memoryWalk = walk(inMemory, skipEvery);
  const std::string& memoryTrace = memoryWalk.trace;

  // Nothing after the value changes it; "]" ends a top-level number as well as anything else.
  if (!memoryWalk.error) {
    const std::string followed = std::string(json) + "]\x01{\"";
    support::JsonReader withTail(followed);
    const std::string tailTrace = walk(withTail, skipEvery).trace;
    if (tailTrace != memoryTrace) {
      std::fprintf(stderr, "alone:     %s\nfollowed:  %s\n", memoryTrace.c_str(), tailTrace.c_str());
    }
    FUZZ_CHECK(tailTrace == memoryTrace);
  }

  // Skipping the whole value fails exactly when walking it does, with the same first error.
  support::JsonReader skipper(json);
  auto skipped = skipper.Skip();
  const bool walkFailed = memoryWalk.error.has_value();
  if (skipped.has_value() == walkFailed || (!skipped && skipped.error().Message() != *memoryWalk.error)) {
    std::fprintf(stderr, "walk: %s\nskip: %s\n", memoryTrace.c_str(),
                 skipped ? "ok" : skipped.error().Message().c_str());
  }
  FUZZ_CHECK(skipped.has_value() != walkFailed);
  FUZZ_CHECK(skipped || skipped.error().Message() == *memoryWalk.error);
  return 0;
}
