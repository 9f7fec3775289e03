#include "support/file_pattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "support/errno_text.h"
#include "support/path.h"
#include "support/retry_on_eintr.h"

namespace support {
namespace {

constexpr char kSyntaxError[] = "syntax error in pattern";

struct Utf8Char {
  char32_t code;
  size_t size;
};

// Decodes the UTF-8 character at the front of `s` (not empty). A byte that does not start a
// well-formed sequence counts as one character, U+FFFD.
Utf8Char decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Utf8Char kInvalid{0xFFFD, 1};
  size_t size;
  char32_t code;
  char32_t least;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07, least = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < size) return kInvalid;
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return {code, size};
}

// One piece of a pattern: whether "*" came before it, and the text up to the next "*" that is
// neither escaped nor inside a class.
struct Chunk {
  bool star;
  std::string_view body;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// Takes one class item character, escaped or not, from the front of `chunk`.
Expected<char32_t> takeClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return Fail(kSyntaxError);
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(kSyntaxError);
  }
  const Utf8Char item = decodeUtf8(chunk);
  chunk.remove_prefix(item.size);
  // A class item is always followed by at least the closing "]".
  if (chunk.empty()) return Fail(kSyntaxError);
  return item.code;
}

// Matches `chunk` (no free "*") against the front of `name`. Gives the rest of `name` on a match,
// nothing on a mismatch. A malformed element is an error only once matching has got to it, so
// each element is checked for syntax before the name is looked at.
Expected<std::optional<std::string_view>> matchChunk(std::string_view chunk,
                                                     std::string_view name) {
  while (!chunk.empty()) {
    const char c = chunk.front();
    chunk.remove_prefix(1);
    if (c == '[') {
      const bool negated = !chunk.empty() && chunk.front() == '^';
      if (negated) chunk.remove_prefix(1);
      std::optional<Utf8Char> ch;
      if (!name.empty()) ch = decodeUtf8(name);
      bool held = false;
      for (int items = 0;; ++items) {
        if (items > 0 && !chunk.empty() && chunk.front() == ']') {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = takeClassChar(chunk);
        if (!lo) return std::unexpected(lo.error());
        char32_t hi = *lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          auto upper = takeClassChar(chunk);
          if (!upper) return std::unexpected(upper.error());
          hi = *upper;
        }
        if (ch && *lo <= ch->code && ch->code <= hi) held = true;
      }
      if (!ch || held == negated) return std::nullopt;
      name.remove_prefix(ch->size);
    } else if (c == '?') {
      if (name.empty()) return std::nullopt;
      const Utf8Char ch = decodeUtf8(name);
      if (ch.code == '/') return std::nullopt;
      name.remove_prefix(ch.size);
    } else {
      char want = c;
      if (c == '\\') {
        if (chunk.empty()) return Fail(kSyntaxError);
        want = chunk.front();
        chunk.remove_prefix(1);
      }
      if (name.empty() || name.front() != want) return std::nullopt;
      name.remove_prefix(1);
    }
  }
  return name;
}

bool hasMeta(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// Owns a directory stream.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& other) noexcept {
    std::swap(dir_, other.dir_);
    return *this;
  }
  explicit operator bool() const { return dir_ != nullptr; }
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_;
};

// Opens a directory (following symbolic links), close-on-exec; an empty stream if that fails.
DirStream openDirectory(const std::string& path) {
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return DirStream(nullptr);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirStream(dir);
}

// The entry names of `path` but "." and "..", in the order read. A directory that cannot be
// opened has none; a read that fails gives its error, not the names read so far.
Expected<std::vector<std::string>> readEntryNames(const std::string& path) {
  std::vector<std::string> names;
  DirStream dir = openDirectory(path);
  if (!dir) return names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.Get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(ErrnoText(errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Appends the joined paths of the entries of `dir` whose names match `namePattern`, in byte order.
Expected<void> listDirectory(const std::string& dir, std::string_view namePattern,
                             std::vector<std::string>& out) {
  auto names = readEntryNames(dir);
  if (!names) return std::unexpected(names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto matched = MatchPattern(namePattern, name);
    if (!matched) return std::unexpected(matched.error());
    if (*matched) out.push_back(JoinPath(dir, name));
  }
  return {};
}

}  // namespace

Expected<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk chunk = scanChunk(pattern);
    pattern = chunk.rest;
    if (chunk.star && chunk.body.empty()) return name.find('/') == std::string_view::npos;
    auto here = matchChunk(chunk.body, name);
    if (!here) return std::unexpected(here.error());
    // The last chunk has to use up the name; any other may leave a rest for the next one.
    if (*here && (here->value().empty() || !pattern.empty())) {
      name = here->value();
      continue;
    }
    if (!chunk.star) return false;
    // Let the "*" take one more character at a time, never "/". The leftmost place where the
    // chunk matches is enough for all but the last chunk, which keeps this linear per chunk.
    bool found = false;
    for (size_t i = 0; i < name.size() && name[i] != '/';) {
      i += decodeUtf8(name.substr(i)).size;
      auto there = matchChunk(chunk.body, name.substr(i));
      if (!there) return std::unexpected(there.error());
      if (!*there || (pattern.empty() && !there->value().empty())) continue;
      name = there->value();
      found = true;
      break;
    }
    if (!found) return false;
  }
  return name.empty();
}

Expected<std::vector<std::string>> ListMatches(std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  const std::string_view dirText =
      slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  const std::string_view namePattern = pattern.substr(dirText.size());
  std::string dir;
  if (dirText.empty()) {
    dir = ".";
  } else if (dirText == "/") {
    dir = "/";
  } else {
    dir = dirText.substr(0, dirText.size() - 1);
  }

  std::vector<std::string> out;
  if (!hasMeta(dir)) {
    auto listed = listDirectory(dir, namePattern, out);
    if (!listed) return std::unexpected(listed.error());
    return out;
  }
  auto dirs = ListMatches(dir);
  if (!dirs) return std::unexpected(dirs.error());
  for (const std::string& each : *dirs) {
    auto listed = listDirectory(each, namePattern, out);
    if (!listed) return std::unexpected(listed.error());
  }
  return out;
}

}  // namespace support
