// The desktop's programs on Linux: xdg-open for the help pages, the restart into an
// updated executable, and the system's name from os-release and uname.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/desktop_ops.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

extern char** environ;

namespace velora::app {
namespace {

// An opener that fails (no browser, no handler for https) ends within moments; one still
// running after this has started a browser, or waits on it.
constexpr auto kOpenerFailsWithin = std::chrono::seconds(1);
// How often ended children are looked for: often while one has just started (an opener
// that fails ends within moments), then rarely (a browser the opener waits on runs for
// hours).
constexpr auto kReapSoon = std::chrono::milliseconds(100);
constexpr auto kReapLater = std::chrono::seconds(2);
constexpr auto kJustStarted = std::chrono::seconds(3);

// The programs this process starts and does not wait for (the browser's opener, the
// updated program): one thread collects each as it ends, so none stays a zombie, and
// ends itself once there is none left.
class Reaper {
 public:
  static Reaper& shared() {
    static auto* r = new Reaper();  // its thread may outlive any static's destruction
    return *r;
  }
  // ended gets the wait status once pid has ended.
  void watch(pid_t pid, std::function<void(int status)> ended) {
    std::lock_guard lk(mu_);
    children_[pid] = std::move(ended);
    lastStart_ = std::chrono::steady_clock::now();
    cv_.notify_one();
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  void run() {
    nameThisThread("vl-reaper");
    std::unique_lock lk(mu_);
    while (!children_.empty()) {
      std::vector<std::pair<std::function<void(int)>, int>> done;
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = waitpid(it->first, &status, WNOHANG);
        if (r == it->first || (r < 0 && errno != EINTR)) {
          done.emplace_back(std::move(it->second), r == it->first ? status : -1);
          it = children_.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      for (auto& [fn, status] : done)
        if (fn) fn(status);
      done.clear();
      lk.lock();
      if (children_.empty()) break;
      const bool soon = std::chrono::steady_clock::now() - lastStart_ < kJustStarted;
      cv_.wait_for(lk, soon ? kReapSoon : kReapLater);
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, std::function<void(int)>> children_;
  std::chrono::steady_clock::time_point lastStart_;
  bool running_ = false;
};

std::string exitText(int status) {
  if (status < 0) return "lost";
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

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

Error openInBrowser(const std::string& url, const std::vector<std::string>& opener) {
  std::vector<std::string> argv = opener.empty() ? std::vector<std::string>{"xdg-open"} : opener;
  argv.push_back(url);
  pid_t pid = spawn(argv);
  if (pid < 0) {
    Error e("exec: " + quote(argv[0]) + ": " + std::string(std::strerror(errno)));
    logf("help: opening {} failed: {}", url, e.text());
    return e;
  }
  // The page hears back once the opener runs: a failing one, within moments; one still
  // busy has a browser on its way (or waits on it) and is collected when it ends.
  auto result = std::make_shared<std::promise<int>>();
  auto ended = result->get_future();
  Reaper::shared().watch(pid, [url, result](int status) {
    if (status != 0) logf("help: no browser opened {}: {}", url, exitText(status));
    result->set_value(status);
  });
  if (ended.wait_for(kOpenerFailsWithin) != std::future_status::ready) return {};
  if (ended.get() == 0) return {};
  return Error("no web browser could be opened");
}

Error startDetached(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return Error(std::strerror(errno));
  // Collected when it ends, so it leaves no zombie behind while this process lives.
  Reaper::shared().watch(pid, nullptr);
  return {};
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)};
}

std::optional<FileIdentity> runningProgramIdentity() {
  // The kernel's link to the program this process runs keeps naming that file after it
  // was replaced or removed.
  return fileIdentity("/proc/self/exe");
}

std::string osVersion() {
  std::string text = readFile("/etc/os-release");
  if (text.empty()) text = readFile("/usr/lib/os-release");
  utsname u{};
  std::string kernel = uname(&u) == 0 ? u.release : "";
  return osVersionFrom(text, kernel);
}

}  // namespace velora::app
