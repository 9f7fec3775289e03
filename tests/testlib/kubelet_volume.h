#pragma once

#include <map>
#include <string>

namespace testlib {

// Updates a directory the way the kubelet updates a mounted ConfigMap: the files go into a fresh
// directory "..YYYY_MM_DD_HH_MM_SS.N", a "..data_tmp" symbolic link to it is renamed onto
// "..data", each file gets a visible link "name -> ..data/name" on first use (links of files no
// longer present are removed), and the previous timestamped directory is removed last.
// Failures throw std::runtime_error.
class KubeletVolume {
 public:
  // Works on `dir`, taking over the timestamped directory that an existing "..data" names.
  explicit KubeletVolume(std::string dir);

  // Publishes `files` (name -> content) as the volume's new contents.
  void Update(const std::map<std::string, std::string>& files);

 private:
  std::string dir_;
  std::string current_;  // name of the timestamped directory "..data" points to, or empty
  std::map<std::string, std::string> published_;
};

}  // namespace testlib
