#include "updater/kubelet_settle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_pattern.h"
#include "support/path.h"

namespace updater {
namespace {

constexpr std::string_view kData = "..data";

// The directory part of a pattern as the listing reads it ("." when empty) and its name part.
struct GlobParts {
  std::string dir;
  std::string_view name;
};

GlobParts splitGlob(std::string_view glob) {
  const size_t slash = glob.rfind('/');
  if (slash == std::string_view::npos) return {".", glob};
  return {slash == 0 ? "/" : std::string(glob.substr(0, slash)), glob.substr(slash + 1)};
}

std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// A malformed pattern owes no wait: the listing reports it.
bool matches(std::string_view pattern, std::string_view name) {
  auto matched = support::MatchPattern(pattern, name);
  return matched && *matched;
}

bool missing(const std::string& path, bool followLink) {
  struct stat st;
  return (followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 && errno == ENOENT;
}

// The link's target text, or "" when `path` is no symbolic link.
std::string linkTarget(const std::string& path) {
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
}

// True while the kubelet still owes a visible link for a new key, or the removal of one for a
// dropped key.
bool linksPending(const GlobParts& glob) {
  const std::string data = support::JoinPath(glob.dir, kData);
  for (const std::string& name : entryNames(data)) {
    if (matches(glob.name, name) && missing(support::JoinPath(glob.dir, name), false)) return true;
  }
  for (const std::string& name : entryNames(glob.dir)) {
    if (!matches(glob.name, name)) continue;
    const std::string visible = support::JoinPath(glob.dir, name);
    if (linkTarget(visible) == std::string(kData) + "/" + name && missing(visible, true)) return true;
  }
  return false;
}

}  // namespace

int WaitForKubeletLinks(std::string_view glob, const LinkWait& wait) {
  const GlobParts parts = splitGlob(glob);
  struct stat st;
  if (::stat(support::JoinPath(parts.dir, kData).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  int pauses = 0;
  while (linksPending(parts) && std::chrono::steady_clock::now() < deadline) {
    if (wait.pause) {
      wait.pause(wait.interval);
    } else {
      std::this_thread::sleep_for(wait.interval);
    }
    ++pauses;
  }
  return pauses;
}

}  // namespace updater
