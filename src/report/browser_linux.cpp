#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "report/browser.h"

extern char** environ;

namespace velora::report {
namespace {

bool executableFile(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A folder of the caller's own that goes with this object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& pattern) {
    std::string tmpl = tempRoot() + "/" + pattern;
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string findChromium() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string dirs = path;
  for (const char* name : kBrowserNames) {
    size_t from = 0;
    while (from <= dirs.size()) {
      size_t colon = dirs.find(':', from);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(from, colon - from);
      from = colon + 1;
      if (dir.empty()) continue;  // the current folder is never searched
      std::string candidate = dir + "/" + name;
      if (executableFile(candidate)) return candidate;
    }
  }
  return {};
}

Error printToPDF(const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, Duration limit) {
  TempFolder profile("vl-browser-XXXXXX");
  if (profile.path().empty()) return Error(std::string("browser profile: ") + std::strerror(errno));

  std::vector<std::string> args = printArgs(htmlPath, pdfPath, profile.path(), geteuid() == 0);
  args.insert(args.begin(), browser);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A process group of its own, so that the browser's helper processes end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, browser.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("start " + browser + ": " + std::strerror(rc));

  // Watch for the end without reaping: while the browser is not reaped its process group
  // id cannot pass to anyone else, so the group is ended below before the reap.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    const int w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Whatever the browser left running in its group goes with it.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return Error("the browser timed out after " + durationText(limit));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return Error("the browser exited with status " + std::to_string(WEXITSTATUS(status)));
  return Error("the browser ended on signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace velora::report
