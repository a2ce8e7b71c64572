// The desktop's programs on Linux: xdg-open for the help pages, the restart into an
// updated executable, and the system's name from os-release and uname.
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/desktop_ops.h"
#include "base/log.h"

extern char** environ;

namespace velora::app {
namespace {

constexpr auto kOpenerWait = std::chrono::seconds(60);

// Starts a program with the arguments, its output discarded and no signal of ours
// blocked in it; the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::string readFile(const char* path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

Error openInBrowser(const std::string& url) {
  pid_t pid = spawn({"xdg-open", url});
  if (pid < 0) {
    Error e("exec: \"xdg-open\": " + std::string(std::strerror(errno)));
    logf("help: opening {} failed: {}", url, e.text());
    return e;
  }
  auto done = std::make_shared<std::promise<int>>();
  auto ended = done->get_future();
  // The wait for the opener lives on its own thread, which ends with the opener.
  std::thread([pid, done] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done->set_value(status);
  }).detach();
  if (ended.wait_for(kOpenerWait) != std::future_status::ready) return {};
  int status = ended.get();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  logf("help: no browser opened {}: {}", url, why);
  return Error("no web browser could be opened");
}

Error startDetached(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return Error(std::strerror(errno));
  // Reaped when it ends, so it leaves no zombie behind while this process lives.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::string osVersion() {
  std::string text = readFile("/etc/os-release");
  if (text.empty()) text = readFile("/usr/lib/os-release");
  utsname u{};
  std::string kernel = uname(&u) == 0 ? u.release : "";
  return osVersionFrom(text, kernel);
}

}  // namespace velora::app
