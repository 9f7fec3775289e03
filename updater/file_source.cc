#include "updater/file_source.h"

#include "support/file_pattern.h"
#include "support/path.h"
#include "updater/kubelet_settle.h"

namespace updater {

std::expected<std::vector<SourceFile>, FileSource::Failure> DirectorySource::List() {
  WaitForKubeletLinks(glob);
  auto paths = support::ListMatches(glob);
  // A malformed pattern stays malformed; any other listing failure (a directory that could not
  // be read) may pass.
  if (!paths) return std::unexpected(Failure{paths.error(), paths.error().Message() != "syntax error in pattern"});
  std::vector<SourceFile> files;
  files.reserve(paths->size());
  for (std::string& path : *paths) {
    std::string fileName = support::BasePath(path);
    files.push_back({.name = std::move(path), .fileName = std::move(fileName)});
  }
  return files;
}

}  // namespace updater
