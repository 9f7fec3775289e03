/*
 * Keeps the held ConfigMaps in one map and a generation number that tells readers whether their
 * files differ from what they last saw. Put, Delete and Replace first pass the old and new state
 * to note(), which compares the files and logs, then alter the map and set the gauge. That order
 * matters, since note() needs the old entry still in place.
 */
#include "kubernetes/config_map_store.h"

#include <algorithm>
#include <utility>

#include "support/logger.h"

namespace kubernetes {

namespace {

std::string keyOf(std::string_view namespaceName, std::string_view name) {
  return std::string(namespaceName) + "/" + std::string(name);
}

const std::vector<ConfigMapFile> kNoFiles;

}  // namespace

bool ConfigMapStore::note(const HeldConfigMap* before, const HeldConfigMap* after, bool quiet) {
  // An absent ConfigMap counts as one with no files, so adding or deleting one that makes no files
  // is no change. One held without files that gains its first is logged as "modified", not
  // "added", because `before` is not null.
  const auto& was = before != nullptr ? before->files : kNoFiles;
  const auto& is = after != nullptr ? after->files : kNoFiles;
  if (was == is) return false;
  if (!quiet) {
    const HeldConfigMap& which = after != nullptr ? *after : *before;
    const char* change = before == nullptr ? "added" : after == nullptr ? "deleted" : "modified";
    support::Println("ConfigMap " + keyOf(which.namespaceName, which.name), change);
  }
  return true;
}

void ConfigMapStore::Put(HeldConfigMap configMap) {
  std::string key = keyOf(configMap.namespaceName, configMap.name);
  auto found = held_.find(key);
  if (note(found != held_.end() ? &found->second : nullptr, &configMap, false)) ++generation_;
  // Done even when the files are equal: the new uid must be kept, or a later Delete carrying it
  // would be ignored.
  held_.insert_or_assign(std::move(key), std::move(configMap));
  metrics_.kubernetesConfigMaps = held_.size();
}

void ConfigMapStore::Delete(const std::string& namespaceName, const std::string& name, const std::string& uid) {
  auto found = held_.find(keyOf(namespaceName, name));
  // A delete of another object of that name (one gone before this was made) leaves this one.
  if (found == held_.end() || found->second.uid != uid) return;
  if (note(&found->second, nullptr, false)) ++generation_;
  held_.erase(found);
  metrics_.kubernetesConfigMaps = held_.size();
}

bool ConfigMapStore::Replace(std::string_view scope, std::vector<HeldConfigMap> listed, bool quiet) {
  auto inScope = [&](const HeldConfigMap& held) { return scope == "*" || held.namespaceName == scope; };
  std::map<std::string, HeldConfigMap> fresh;
  for (HeldConfigMap& configMap : listed) {
    if (!inScope(configMap)) continue;
    std::string key = keyOf(configMap.namespaceName, configMap.name);
    // If a key is listed twice, the last one wins.
    fresh.insert_or_assign(std::move(key), std::move(configMap));
  }
  bool changed = false;
  for (const auto& [key, configMap] : fresh) {
    auto before = held_.find(key);
    // `|=` does not short-circuit, so note() runs and logs for the later ConfigMaps too.
    changed |= note(before != held_.end() ? &before->second : nullptr, &configMap, quiet);
  }
  for (auto it = held_.begin(); it != held_.end();) {
    if (!inScope(it->second)) {
      ++it;
      continue;
    }
    if (!fresh.contains(it->first)) changed |= note(&it->second, nullptr, quiet);
    // Listed entries are erased as well: merge() below skips keys already present and would
    // otherwise leave the old objects in place.
    it = held_.erase(it);
  }
  held_.merge(fresh);
  metrics_.kubernetesConfigMaps = held_.size();
  // One step for the whole list, however many ConfigMaps changed.
  if (changed) ++generation_;
  return changed;
}

std::vector<ConfigMapFile> ConfigMapStore::Files() const {
  std::vector<ConfigMapFile> files;
  for (const auto& [key, configMap] : held_) files.insert(files.end(), configMap.files.begin(), configMap.files.end());
  // The map's order is not enough: it has "a/b" before "a/b-c", but "a/b-c/x" sorts before
  // "a/b/x", as '-' is less than '/'.
  std::sort(files.begin(), files.end(), [](const ConfigMapFile& a, const ConfigMapFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace kubernetes
