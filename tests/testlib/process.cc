/*
 * Starts child programs with posix_spawn, gathers their output through two pipes and collects how
 * they ended. The waiting methods call pump over and over, which moves whatever the pipes hold
 * into out_ and err_, so a child that writes a lot does not stall on a full pipe while a test
 * waits for it. reap stores the exit in exit_ exactly once, and the other methods consult that
 * before they signal or wait for the pid. RunProcess puts start, wait and result together for
 * programs that run to their end.
 */
#include "testlib/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/retry_on_eintr.h"

extern char** environ;

namespace testlib {

namespace {

using support::RetryOnEintr;

// A close-on-exec pipe whose read end does not block, so reading never waits on a writer that
// the child may have handed on.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
}

// The result points into `words`, which must outlive it unchanged; the closing null is how the
// spawned program finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> result;
  for (const auto& w : words) result.push_back(const_cast<char*>(w.c_str()));
  result.push_back(nullptr);
  return result;
}

// Reads what `fd` has now into `into`; resets `fd` at end of stream.
void readAvailable(UniqueFd& fd, std::string& into) {
  char buf[4096];
  while (fd) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd.Get(), buf, sizeof buf); });
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      fd.Reset();
    } else {
      return;
    }
  }
}

}  // namespace


Process::Process(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Locals, so that the parent's write ends go when the constructor ends; one kept open here would
  // keep the read ends from ever seeing end of stream.
  UniqueFd outWrite, errWrite;
  if (options.outputFile.empty()) {
    makePipe(outPipe_, outWrite);
    makePipe(errPipe_, errWrite);
    // The copy made by dup2 is not close-on-exec, so the child keeps descriptors 1 and 2 while the
    // original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so stdout must be open by now. Both streams
    // share one file position, and with no pipes out_ and err_ stay empty.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Added after the open above, so a relative outputFile is resolved in the parent's working
  // directory, not in `cwd`.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal handling and an empty mask, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp;
  if (options.env) envp = pointers(*options.env);
  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, args.data(), options.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from `rc` rather than
  // errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      outPipe_(std::move(other.outPipe_)),
      errPipe_(std::move(other.errPipe_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_(std::move(other.exit_)) {
  // The child now belongs to the new object; the old one's destructor must not kill it.
  other.pid_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child is collected, so no zombie stays behind.
    reap(true);
  }
}

// Waits at most `wait` for output and takes in what is there. False means that no pipe is open any
// more; with none open at the start it returns at once, so a caller that loops must sleep by
// itself.
bool Process::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  nfds_t count = 0;
  for (UniqueFd* fd : {&outPipe_, &errPipe_}) {
    if (*fd) fds[count++] = pollfd{fd->Get(), POLLIN, 0};
  }
  if (count == 0) return false;
  RetryOnEintr([&] { return ::poll(fds, count, static_cast<int>(wait.count())); });
  drain();
  return outPipe_ || errPipe_;
}

void Process::drain() {
  readAvailable(outPipe_, out_);
  readAvailable(errPipe_, err_);
}

bool Process::reap(bool block) {
  // A second waitpid for the same child would fail, and its pid may already belong to another
  // process.
  if (exit_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = RetryOnEintr([&] { return ::waitpid(pid_, &status, block ? 0 : WNOHANG); });
  if (got != pid_) return false;
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  exit_ = info;
  return true;
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // False from pump means nothing more can arrive, but the last round may have brought the text,
    // hence the second search.
    if (!pump(std::min(left, std::chrono::milliseconds(50))) && err_.find(text) == std::string::npos) return false;
  }
  return true;
}

ExitInfo Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asks for the exit rather than for end of stream, since a grandchild may hold the pipes open
  // long after the child is gone.
  while (!reap(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
      // Set even if the child ended by itself just before the kill; `status` or `signal` then
      // still tells how.
      exit_->timedOut = true;
      break;
    }
    // Once both pipes have ended only the exit is left to wait for.
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      ::usleep(2000);
    }
  }
  // The child may have written between the last pump and its exit; those bytes are still in the
  // pipe.
  drain();
  return *exit_;
}

void Process::Kill(int signal) {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout, const SpawnOptions& options) {
  Process child(path, argv, options);
  ProcessResult result;
  result.exit = child.Wait(timeout);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

std::string MaskLogHeaders(std::string_view text) {
  // "YYYY/MM/DD HH:MM:SS ": 'd' stands for a decimal digit. Checked by hand rather than with
  // std::regex, whose inlined code trips g++ 12 warnings under the sanitizers.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  auto hasHeader = [](std::string_view line) {
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  std::string result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Counts the newline into the line, so it is copied through: "2024/01/02 03:04:05 ready\n"
    // becomes "<time> ready\n".
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, end);
    if (hasHeader(line)) {
      result += "<time> ";
      line.remove_prefix(shape.size());
    }
    result += line;
    text.remove_prefix(end);
  }
  return result;
}

bool Process::WaitForInotifyWatch(std::chrono::milliseconds timeout) {
  namespace fs = std::filesystem;
  const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    // With an error code, a process that is gone looks like an empty directory, and a descriptor
    // closed since the listing gives an empty link that fails the comparison.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
      std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        // An inotify descriptor exists before anything is watched; its fdinfo gains one such line
        // per watch, so this line is the proof.
        if (line.starts_with("inotify wd:")) return true;
      }
    }
    pump(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testlib
