#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace testlib {

// One stand-in dashboard server (scripts/fake_grafana.py on loopback), started with
// `serverFlags`, and the real service watching a fresh volume against it, with `env` added to
// its environment. Without `watchVolume` the service is given no directory (discovery).
class StandInSync {
 public:
  explicit StandInSync(const std::vector<std::string>& serverFlags, const std::vector<std::string>& env = {},
                       bool watchVolume = true);
  // Another service with a volume of its own (watched or not), against the stand-in of `other`.
  StandInSync(const StandInSync& other, const std::vector<std::string>& env, bool watchVolume = true);

  // Publishes `files` (name -> content) as the volume's whole content, as the kubelet does.
  void update(const std::vector<std::pair<std::string, std::string>>& files);

  // A request to the stand-in; the answer's body, "" without one.
  std::string get(const std::string& path);
  std::string post(const std::string& path, const std::string& body);
  std::string del(const std::string& path);
  // The stand-in's state as text: "dashboards: ...\nimports: ...\n" (and "folders: ...\n").
  std::string state() { return get("/_state.txt"); }
  // Waits until the state is `want`; gives the last state seen.
  std::string waitForState(const std::string& want, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits until the service's log holds `text`.
  bool waitForLog(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20));
  // How many lines of the log, so far, hold `text`.
  size_t countInLog(const std::string& text) const;

  TempDir volume;
  TempDir staging;
  std::optional<Process> server;
  std::optional<Process> service;
  std::string baseUrl;

 private:
  void startService(const std::vector<std::string>& env, bool watchVolume = true);
};

// The end of a long log, for failure messages.
std::string Tail(const std::string& log);

}  // namespace testlib
