#pragma once

#include <map>
#include <string>

namespace testlib {

// Updates a directory the way the kubelet updates a mounted ConfigMap, in the kubelet's own two
// steps, so that a test can put time (and another thread) between them: Switch writes the files
// into a fresh "..YYYY_MM_DD_HH_MM_SS.N" directory and renames a "..data_tmp" link to it onto
// "..data"; Relink then adds the visible links "name -> ..data/name" of new keys, removes those of
// dropped keys and removes the previous timestamped directory. Failures throw.
class StagedKubeletVolume {
 public:
  // Works on `dir`, which holds no "..data" yet.
  explicit StagedKubeletVolume(std::string dir) : dir_(std::move(dir)) {}

  void Switch(const std::map<std::string, std::string>& files);
  void Relink();

 private:
  std::string dir_;
  std::string previous_;  // the timestamped directory before the last switch, or empty
  std::string current_;
  std::map<std::string, std::string> linked_;  // the keys whose visible links exist
  std::map<std::string, std::string> pending_;  // the keys of the last switch
};

}  // namespace testlib
