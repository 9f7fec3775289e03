#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// What parsing a command line came to.
struct FlagParseResult {
  enum class Status {
    kOk,     // all flags up to the first positional word were stored
    kHelp,   // "-h" or "-help" was asked for
    kError,  // a word was malformed; `message` says why
  };
  Status status = Status::kOk;
  std::string message;
};

// A set of text flags, each written "-name=value", "-name value", "--name=value" or
// "--name value". Parsing stops at the first positional word, at "--" or at a lone "-".
class FlagSet {
 public:
  // `program` is the invocation name that the usage text shows.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text flag; parsing stores its value into *value, the last occurrence winning.
  // `value` must outlive the set, and each name may be registered once.
  void StringVar(std::string* value, std::string name, std::string usage);

  // Parses the words after the invocation name, storing values as it goes. The first failing
  // word decides the result; nothing after it is looked at. Writes nothing.
  FlagParseResult Parse(const std::vector<std::string>& words);

  // "Usage of PROGRAM:" and two lines per flag, in byte order of the names.
  std::string Usage() const;

  // Writes the usage text to standard error, without date or time.
  void PrintUsage() const;

  // Parses like Parse; on an error writes the message, a newline and the usage text, on a
  // request for help the usage text alone, both without date or time, and ends the process
  // with status 2.
  void ParseOrExit(const std::vector<std::string>& words);

 private:
  struct Flag {
    std::string* value;
    std::string usage;
  };

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace support
