#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace updater {

// One dashboard file of a run.
struct SourceFile {
  std::string name;      // what log lines call it: a path, or NAMESPACE/NAME/KEY
  std::string fileName;  // what the uid of a model without one is made from
  // The content when it is held in memory; without it the file at `name` is read.
  std::shared_ptr<const std::string> bytes;
  // Titles of the file's own folder below the service's folder, from the top down; empty: the
  // service's folder itself.
  std::vector<std::string> folder;
  std::optional<std::string> error;  // why the file cannot be sent (its folder is not valid, ...)
};

// Where a run's files come from.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // An error that ends the run; `retry` says whether a later run may mend it.
  struct Failure {
    support::Error error;
    bool retry = true;
  };
  // The files as they are now, in the order of the run.
  virtual std::expected<std::vector<SourceFile>, Failure> List() = 0;
  // Parts of the source whose files are not known yet (namespaces never listed): while any is,
  // a run deletes nothing.
  virtual std::vector<std::string> Unknown() const { return {}; }
};

// The entries of a directory that match a file pattern, in byte order of their names, once the
// kubelet's links are in place.
class DirectorySource final : public FileSource {
 public:
  explicit DirectorySource(std::string glob) : glob(std::move(glob)) {}
  std::expected<std::vector<SourceFile>, Failure> List() override;

 private:
  std::string glob;
};

}  // namespace updater
