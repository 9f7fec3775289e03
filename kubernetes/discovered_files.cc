/*
 * Turns the store's files into the updater's source files. A file with an error is passed on with
 * it, not dropped, and List itself returns no failure.
 */
#include "kubernetes/discovered_files.h"

namespace kubernetes {

std::expected<std::vector<updater::SourceFile>, updater::FileSource::Failure> DiscoveredFiles::List() {
  std::vector<ConfigMapFile> held = discovery->Files();
  std::vector<updater::SourceFile> files;
  files.reserve(held.size());
  // `held` is this call's own copy, so its strings can be moved out; the bytes stay shared with
  // the store.
  for (ConfigMapFile& file : held) {
    files.push_back({.name = std::move(file.name),
                     .fileName = std::move(file.key),
                     .bytes = file.bytes.Shared(),
                     .folder = std::move(file.folder),
                     .error = std::move(file.error)});
  }
  return files;
}

std::vector<std::string> DiscoveredFiles::Unknown() const {
  std::vector<std::string> unknown = discovery->UnknownNamespaces();
  for (std::string& ns : unknown) {
    if (ns == "*") ns = "the cluster";
  }
  return unknown;
}

}  // namespace kubernetes
