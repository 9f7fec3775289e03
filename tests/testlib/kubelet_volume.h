#pragma once

#include <map>
#include <string>

namespace testlib {

// Updates a directory the way the kubelet updates a mounted ConfigMap, in the kubelet's two
// steps: Switch writes the files into a fresh directory "..YYYY_MM_DD_HH_MM_SS.N" and renames a
// "..data_tmp" symbolic link to it onto "..data"; Relink then adds the visible links
// "name -> ..data/name" of new keys, removes those of keys no longer present and removes the
// previous timestamped directory. A test can put time (and another thread) between the two.
// Failures throw std::runtime_error.
class KubeletVolume {
 public:
  // Works on `dir`, taking over the timestamped directory that an existing "..data" names.
  explicit KubeletVolume(std::string dir);

  // Publishes `files` (name -> content) as the volume's new contents: Switch, then Relink.
  void Update(const std::map<std::string, std::string>& files) {
    Switch(files);
    Relink();
  }
  void Switch(const std::map<std::string, std::string>& files);
  void Relink();

 private:
  std::string dir_;
  std::string previous_;  // the timestamped directory before the last switch, or empty
  std::string current_;   // the one "..data" points to, or empty
  std::map<std::string, std::string> linked_;   // the keys whose visible links exist
  std::map<std::string, std::string> pending_;  // the keys of the last switch
};

}  // namespace testlib
