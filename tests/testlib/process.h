#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.h"

namespace testlib {

using support::UniqueFd;

// How a child process ended.
struct ExitInfo {
  bool exited = false;    // ended by exit(); `status` holds its exit status
  int status = -1;
  int signal = 0;         // the signal that ended it, when it did not exit
  bool timedOut = false;  // it overran its time and was killed
};

// What a finished child left behind.
struct ProcessResult {
  ExitInfo exit;
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// How to start a child beyond its path and argument vector.
struct SpawnOptions {
  std::optional<std::vector<std::string>> env;  // the whole environment; unset inherits ours
  std::string cwd;                              // working directory; empty keeps ours
  // Standard output and error both appended to this file instead of captured; for a server that
  // runs for long and writes much.
  std::string outputFile;
};

// A child process started from `path` with the argument vector `argv` (argv[0] included, and
// free to differ from `path`). Its standard input reads /dev/null; its standard output and error
// are captured through pipes (or go to SpawnOptions::outputFile). A child that is still running when the object goes away is killed
// and reaped.
class Process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  Process(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads output until standard error holds `text` (true), or until the time is up or both
  // streams have ended without it (false).
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Waits until the child holds an inotify watch (its "Starting..." line comes just before the
  // watch is added, so a change made right after that line could go unseen).
  bool WaitForInotifyWatch(std::chrono::milliseconds timeout);

  // Waits for the child to end, reading its output meanwhile; kills it with SIGKILL when it
  // overruns `timeout`. Once the child has ended, later calls give the same answer.
  ExitInfo Wait(std::chrono::milliseconds timeout);

  // True while the child has not ended (reaping it when it has).
  bool Running() { return !reap(false); }

  // Sends `signal` to the child while it has not been reaped.
  void Kill(int signal);

  // Everything read so far from each stream.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what the pipes offer, waiting at most `wait`; false once both have ended.
  bool pump(std::chrono::milliseconds wait);
  void drain();
  bool reap(bool block);

  pid_t pid_ = -1;
  UniqueFd outPipe_;
  UniqueFd errPipe_;
  std::string out_;
  std::string err_;
  std::optional<ExitInfo> exit_;
};

// Runs a program to its end (see Process) and gives its exit and output.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         const SpawnOptions& options = {});

// Replaces the "YYYY/MM/DD HH:MM:SS " header at the start of each line with "<time> ", so
// output with log lines can be compared byte for byte. Lines without that header stay as
// they are.
std::string MaskLogHeaders(std::string_view text);

}  // namespace testlib
