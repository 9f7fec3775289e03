/*
 * Turns a list of words into values written straight through the string pointers the caller
 * registered. Flags have to be registered before parsing. Parse reports only through its result,
 * and ParseOrExit adds the output and the exit. Values stored before a failing word stay stored.
 */
#include "support/flag_parser.h"

#include <unistd.h>

#include "support/logger.h"

namespace support {

namespace {

FlagParseResult failure(std::string message) {
  return {FlagParseResult::Status::kError, std::move(message)};
}

}  // namespace

void FlagSet::StringVar(std::string* value, std::string name, std::string usage) {
  flags_.insert_or_assign(std::move(name), Flag{value, std::move(usage)});
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') break;  // positional: empty, no hyphen, or "-"
    std::string_view name(word);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags and is consumed
    }
    // At least one character is left here, so the index is valid; this refuses "---x" and "-=x".
    if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + word);

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-a=b=c" stores "b=c", and "-a=" stores an empty value instead of
    // taking the next word.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // Checked only after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") return {FlagParseResult::Status::kHelp, ""};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 == words.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next word is taken whatever it looks like: "-a -b" stores "-b" for a.
      value = words[++i];
    }
    *flag->second.value = std::string(value);
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + " string\n";
    text += "    \t" + flag.usage + "\n";
  }
  return text;
}

void FlagSet::PrintUsage() const { DefaultLogger().WriteRaw(Usage()); }

void FlagSet::ParseOrExit(const std::vector<std::string>& words) {
  FlagParseResult result = Parse(words);
  if (result.status == FlagParseResult::Status::kOk) return;
  if (result.status == FlagParseResult::Status::kError) DefaultLogger().WriteRaw(result.message + "\n");
  PrintUsage();
  ::_exit(2);
}

}  // namespace support
