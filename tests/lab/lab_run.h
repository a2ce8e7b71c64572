#pragma once
// Where the lab's tools are and a way to run them, for the lab suites (lab.h) and for the
// lab helpers that benchmarks share with them: nothing here needs GoogleTest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace velora::lab {

inline std::string sourceDir() {
  return VELORA_SOURCE_DIR;
}
inline std::string binaryDir() {
  return VELORA_BINARY_DIR;
}
inline std::string script() {
  return sourceDir() + "/scripts/lab";
}

// Which lab: VL_LAB=N (a number) picks an independent lab whose namespaces are vlN-…, its
// state folder /run/velora-lab-N and its lock /run/velora-lab-N.lock, so suites on
// different labs run side by side. Unset or empty: the default lab (vl-…).
inline std::string labId() {
  const char* v = std::getenv("VL_LAB");
  return v ? v : "";
}
// The namespace of a lab host: "computer", "home", "isp" or "internet".
inline std::string nsName(const std::string& host) {
  return "vl" + labId() + "-" + host;
}
// The lab's state folder (pid files, logs, the servers' files).
inline std::string stateDir() {
  return labId().empty() ? "/run/velora-lab" : "/run/velora-lab-" + labId();
}
inline std::string labLock() {
  return stateDir() + ".lock";
}

// Suites (and benchmarks) that use a lab hold its lock (labLock()) from up to down, so that
// two test runs — from one checkout or several — take turns instead of tearing each
// other's lab down. Returns the descriptor to close, or -1.
inline int lockLab() {
  int fd = open(labLock().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

struct Run {
  int status = -1;  // exit status; -1 when the program could not be started or was killed
  std::string out;  // standard output (standard error goes to the test's own)
};

// Runs argv (no shell) with standard output captured, for at most `limit`.
inline Run run(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
  Run r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The lab script finds its helper programs in the build these tests belong to.
  setenv("VELORA_BUILD_DIR", VELORA_BINARY_DIR, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace velora::lab
