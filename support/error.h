#pragma once

#include <expected>
#include <string>
#include <utility>

namespace support {

// An error carries one message text. It is handed up unchanged: the text is what the log shows.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

// The result of a fallible operation: a value (or nothing, for Expected<void>) or an Error.
template <class T = void>
using Expected = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("no such file or directory");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace support
