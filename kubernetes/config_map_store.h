#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/discovery.h"
#include "support/metrics.h"

namespace kubernetes {

// A ConfigMap as the store holds it: who it is and the files it makes, nothing else.
struct HeldConfigMap {
  std::string namespaceName;
  std::string name;
  std::string uid;
  std::vector<ConfigMapFile> files;
  bool operator==(const HeldConfigMap&) const = default;
};

// The matching ConfigMaps by namespace/name, each with its uid. A change of a ConfigMap's files
// (names, bytes, folders) logs "ConfigMap NAMESPACE/NAME added", "... modified" or "... deleted"
// and grows the generation by one; anything else (another label, a key that is no file, an object
// replayed) changes the uid held at most, silently. The count held goes to the metrics' gauge.
class ConfigMapStore {
 public:
  explicit ConfigMapStore(support::Metrics& metrics) : metrics_(metrics) {}

  // An ADDED or MODIFIED object: it takes the place of the one held under its namespace/name.
  void Put(HeldConfigMap configMap);
  // A DELETED object: the one held under namespace/name goes, but only when its uid is `uid`.
  void Delete(const std::string& namespaceName, const std::string& name, const std::string& uid);
  // What a list gave: the ConfigMaps of `scope` (a namespace, or "*" for every one) become
  // `listed`, those not listed going; each change is logged unless `quiet`. True when the files
  // changed.
  bool Replace(std::string_view scope, std::vector<HeldConfigMap> listed, bool quiet);
  // Grows the generation by one though no file changed (a namespace listed for the first time).
  void Touch() { ++generation_; }

  uint64_t Generation() const { return generation_; }
  // Every file held, in byte order of its name.
  std::vector<ConfigMapFile> Files() const;
  size_t Size() const { return held_.size(); }

 private:
  // Logs and counts the change from `before` to `after` (either null for none); true when the
  // files differ.
  bool note(const HeldConfigMap* before, const HeldConfigMap* after, bool quiet);

  support::Metrics& metrics_;
  std::map<std::string, HeldConfigMap> held_;  // by "NAMESPACE/NAME"
  uint64_t generation_ = 0;
};

}  // namespace kubernetes
