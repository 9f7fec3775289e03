#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kubernetes/discovery.h"
#include "updater/file_source.h"

namespace kubernetes {

// The files of the discovered ConfigMaps as a run takes them: named NAMESPACE/NAME/KEY, in byte
// order of that name, each in its annotation's folder; a namespace never listed is unknown.
class DiscoveredFiles final : public updater::FileSource {
 public:
  explicit DiscoveredFiles(std::shared_ptr<const Discovery> discovery) : discovery(std::move(discovery)) {}
  std::expected<std::vector<updater::SourceFile>, Failure> List() override;
  std::vector<std::string> Unknown() const override;

 private:
  std::shared_ptr<const Discovery> discovery;
};

}  // namespace kubernetes
