/*
 * Publishes a new set of files by swapping one symbolic link, then tidies up in a second call.
 * Between the two, links of dropped keys dangle and new keys have no link yet. Relink works from
 * what the last Switch left in pending_ and previous_.
 */
#include "testlib/staged_kubelet_volume.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testlib {

void StagedKubeletVolume::Switch(const std::map<std::string, std::string>& files) {
  static std::atomic<unsigned> serial{0};
  const fs::path dir(dir_);
  const std::string next = "..2026_01_01_00_00_00." + std::to_string(::getpid()) + "_" + std::to_string(serial++);
  fs::create_directory(dir / next);
  for (const auto& [name, content] : files) {
    std::ofstream out(dir / next / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + (dir / next / name).string());
  }
  fs::remove(dir / "..data_tmp");
  fs::create_symlink(next, dir / "..data_tmp");
  // rename replaces the old link in one step, so a reader never finds "..data" absent.
  fs::rename(dir / "..data_tmp", dir / "..data");
  previous_ = current_;
  current_ = next;
  pending_ = files;
}

void StagedKubeletVolume::Relink() {
  const fs::path dir(dir_);
  for (const auto& [name, content] : pending_) {
    if (!linked_.contains(name)) fs::create_symlink(fs::path("..data") / name, dir / name);
  }
  for (const auto& [name, content] : linked_) {
    if (!pending_.contains(name)) fs::remove(dir / name);
  }
  // Before the second Switch previous_ is empty, and dir / "" would name the volume itself.
  if (!previous_.empty()) fs::remove_all(dir / previous_);
  previous_.clear();
  linked_ = pending_;
}

}  // namespace testlib
