// Start-up time: from just before the exec of a command to the moment a marker line (by default
// "Starting...") shows on its standard error, read through a pipe. Each run is killed (by its
// pid) once the marker has shown, or after a time limit. Runs the commands given, alternating
// run by run so that they meet the same noise, and prints one line per run:
//   <command index> <microseconds>
// A command that exits or times out before its marker is reported as -1.
//
// Usage: startup_bench [--runs=K] [--marker=TEXT] [--timeout-ms=MS] CMD1... [-- CMD2...]...
//        startup_bench --print-marker   (the floor: a C++ program that writes the marker and waits)
// Built as startup_floor_curl (STARTUP_FLOOR_CURL), --print-marker also calls curl_global_init,
// so the floor includes loading libcurl with its dependencies and initialising it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef STARTUP_FLOOR_CURL
#include <curl/curl.h>
#endif

extern char** environ;

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Microseconds from spawn to the marker, or -1.
double runOnce(const std::vector<std::string>& cmd, const std::string& marker, int timeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int64_t t0 = nowNs();
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  std::string seen;
  double result = -1;
  int64_t deadline = t0 + int64_t{timeoutMs} * 1'000'000;
  for (;;) {
    int64_t left = (deadline - nowNs()) / 1'000'000;
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int k = poll(&p, 1, static_cast<int>(left));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    char buf[4096];
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    int64_t t1 = nowNs();
    seen.append(buf, static_cast<size_t>(r));
    if (seen.find(marker) != std::string::npos) {
      result = static_cast<double>(t1 - t0) / 1000.0;
      break;
    }
  }
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  int timeoutMs = 5000;
  std::string marker = "Starting...";
  std::vector<std::vector<std::string>> cmds(1);
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (cmds.size() == 1 && cmds[0].empty()) {
      if (a == "--print-marker") {
#ifdef STARTUP_FLOOR_CURL
        curl_global_init(CURL_GLOBAL_ALL);
#endif
        std::fputs("2000/01/01 00:00:00 Starting...\n", stderr);
        pause();
        return 0;
      }
      if (a.starts_with("--runs=")) { runs = std::atoi(argv[i] + 7); continue; }
      if (a.starts_with("--marker=")) { marker = argv[i] + 9; continue; }
      if (a.starts_with("--timeout-ms=")) { timeoutMs = std::atoi(argv[i] + 13); continue; }
    }
    if (a == "--") {
      cmds.emplace_back();
      continue;
    }
    cmds.back().emplace_back(a);
  }
  if (cmds[0].empty()) {
    std::fprintf(stderr, "usage: startup_bench [--runs=K] [--marker=TEXT] CMD... [-- CMD...]...\n");
    return 2;
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < cmds.size(); ++c) {
      std::printf("%zu %.1f\n", c, runOnce(cmds[c], marker, timeoutMs));
    }
  }
  return 0;
}
