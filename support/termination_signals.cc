/*
 * Turns SIGTERM and SIGINT into reads on a signalfd, so that the callback runs on an ordinary
 * thread and not in a signal handler. Block must come before Watch and before other threads start,
 * since a signal left unblocked in some thread can be delivered there instead. The watching thread
 * polls the signalfd beside an eventfd that the destructor writes to.
 */
#include "support/termination_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/errno_text.h"

namespace support {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process as `signal` would have without a handler.
[[noreturn]] void endBy(int signal) {
  // A namespace's PID 1 ignores a signal that has no handler.
  if (::getpid() == 1) ::_exit(128 + signal);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // This thread inherited the blocked mask; unless unblocked, the raised signal would only stay
  // pending.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void TerminationSignals::Block() {
  sigset_t set = terminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Expected<std::unique_ptr<TerminationSignals>> TerminationSignals::Watch(std::function<void(int)> last) {
  sigset_t set = terminationSet();
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return Fail("signalfd: " + ErrnoText(errno));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return Fail("eventfd: " + ErrnoText(errno));
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(signals), std::move(stop), std::move(last)));
}

TerminationSignals::TerminationSignals(UniqueFd signals, UniqueFd stop, std::function<void(int)> last)
    : signals_(std::move(signals)), stop_(std::move(stop)), last_(std::move(last)) {
  thread_ = std::jthread([this] { run(); });
}

TerminationSignals::~TerminationSignals() {
  // Wakes the poll; thread_, declared last, is then destroyed first and joins before the
  // descriptors and last_ go.
  const uint64_t one = 1;
  while (::write(stop_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TerminationSignals::run() {
  for (;;) {
    pollfd fds[] = {{signals_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins when both are ready: the signal stays pending and last_ is not called.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    last_(signal);
    // As PID 1, SIGTERM (15) gives exit status 143.
    endBy(signal);
  }
}

}  // namespace support
