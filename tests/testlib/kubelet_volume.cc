/*
 * Swaps a directory's contents by renaming a symbolic link, so a lookup through "..data" finds
 * either the old set of files or the new one. Switch moves the link and remembers the outgoing
 * directory; Relink brings the visible links in line with the last switch and then deletes that
 * directory.
 */
#include "testlib/kubelet_volume.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testlib {

namespace {

// The process id and a counter follow the time, so two switches within one second still get
// different names.
std::string timestampedName() {
  static std::atomic<unsigned> serial{0};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "..%Y_%m_%d_%H_%M_%S.", &utc);
  return buf + std::to_string(::getpid()) + std::to_string(serial++);
}

}  // namespace

KubeletVolume::KubeletVolume(std::string dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::path target = fs::read_symlink(fs::path(dir_) / "..data", ec);
  if (ec) return;
  current_ = target.string();
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / current_)) {
    // Only the keys of this map are used later, so the content is left empty.
    linked_[entry.path().filename().string()] = "";
  }
  pending_ = linked_;
}

void KubeletVolume::Switch(const std::map<std::string, std::string>& files) {
  const fs::path dir(dir_);
  const std::string next = timestampedName();
  fs::create_directory(dir / next);
  for (const auto& [name, content] : files) {
    std::ofstream out(dir / next / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + (dir / next / name).string());
  }
  // A leftover temporary link would make create_symlink fail. The rename replaces "..data" in one
  // step, so it is never absent in between.
  fs::remove(dir / "..data_tmp");
  fs::create_symlink(next, dir / "..data_tmp");
  fs::rename(dir / "..data_tmp", dir / "..data");
  // A second switch before a relink leaves the directory in between to be removed as well.
  if (!previous_.empty()) fs::remove_all(dir / previous_);
  previous_ = current_;
  current_ = next;
  pending_ = files;
}

void KubeletVolume::Relink() {
  const fs::path dir(dir_);
  for (const auto& [name, content] : pending_) {
    // Visible links lead through "..data", so a key that already has one needs no change when its
    // content does.
    if (!linked_.contains(name)) fs::create_symlink(fs::path("..data") / name, dir / name);
  }
  for (const auto& [name, content] : linked_) {
    if (!pending_.contains(name)) fs::remove(dir / name);
  }
  if (!previous_.empty()) fs::remove_all(dir / previous_);
  previous_.clear();
  linked_ = pending_;
}

}  // namespace testlib
