#pragma once

#include <expected>
#include <string>
#include <utility>

namespace support {

// An error carries one message text. It is handed up unchanged: the text is what the log shows.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

// The result of a fallible operation: a value (or nothing, for Expected<void>) or an Error.
// Dropping one unlooked-at is a compile-time warning.
template <class T = void>
class [[nodiscard]] Expected : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Expected() = default;

  friend bool operator==(const Expected& a, const Expected& b) {
    using Base = std::expected<T, Error>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Shorthand for returning a failure: `return Fail("no such file or directory");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace support
