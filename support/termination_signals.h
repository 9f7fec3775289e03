#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "support/error.h"
#include "support/unique_fd.h"

namespace support {

// SIGTERM and SIGINT taken on a thread of their own, so that the process can do one last thing
// (give up its lease) before it ends as the signal would have ended it.
class TerminationSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from now
  // on: call it while the process has only one thread.
  static void Block();

  // Starts the thread: at the first of the two signals it calls `last(signal)`, then ends the
  // process by the signal's default action (128 + the signal as PID 1, whose default is to
  // ignore it). Fails when no signalfd or eventfd is had.
  static Expected<std::unique_ptr<TerminationSignals>> Watch(std::function<void(int)> last);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  TerminationSignals(UniqueFd signals, UniqueFd stop, std::function<void(int)> last);
  void run();

  UniqueFd signals_;
  UniqueFd stop_;  // an eventfd: readable once the object goes
  std::function<void(int)> last_;
  std::jthread thread_;
};

}  // namespace support
