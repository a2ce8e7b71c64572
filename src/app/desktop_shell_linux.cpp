// The shell's process on a Linux desktop: started with posix_spawn, its standard input a
// pipe that this process holds open, collected by a thread of its own when it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/autostart.h"
#include "app/desktop_shell.h"
#include "app/logging.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

extern char** environ;

namespace velora::app {
namespace {

using namespace std::chrono_literals;

// How long the shell has to end once its pipe closes, before it is killed.
constexpr auto kShellEndWait = 5s;

// Starts program with args, its standard input the read end of a new pipe whose write
// end is returned (close-on-exec, so no other child inherits it). The child starts with
// no signal blocked and the default action for the quit signals and SIGPIPE, whatever
// this process set for itself.
pid_t spawn(const std::vector<std::string>& args, int* writeEnd) {
  int fds[2];
  if (writeEnd && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (writeEnd) posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (writeEnd) {
    close(fds[0]);
    if (err != 0) {
      close(fds[1]);
    } else {
      *writeEnd = fds[1];
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

struct ProcessShell::State {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = 0;
  int toShell = -1;
  bool connected = false;
  bool ended = false;
  std::optional<std::string> pendingShow;
  int64_t nextId = 1;
  std::map<int64_t, std::optional<nlohmann::json>> questions;
  std::vector<std::jthread> reapers;
};

namespace {

// Notifications go to the shell while it listens; to the log otherwise.
class ShellNotifier final : public notify::Notifier {
 public:
  ShellNotifier(App& a, std::weak_ptr<ProcessShell::State> s) : app_(a), s_(std::move(s)) {}
  void Notify(const std::string&, const std::string&, const std::string& title,
              const std::string& detail) override {
    auto s = s_.lock();
    bool listening = false;
    if (s) {
      std::lock_guard lk(s->mu);
      listening = s->connected;
    }
    if (!listening) {
      logf("notify: no desktop shell to show: {} — {}", title, detail);
      return;
    }
    app_.sendEvent("shell", {{"do", "notify"}, {"title", title}, {"body", detail}});
  }

 private:
  App& app_;
  std::weak_ptr<ProcessShell::State> s_;
};

}  // namespace

std::string shellProgramPath() {
  auto exe = executablePath();
  std::filesystem::path dir =
      exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::path("/usr/bin");
  return (dir / "velora-monitor-shell").string();
}

ProcessShell::ProcessShell(App& a, std::string program, std::function<void()> quit)
    : app_(a),
      program_(std::move(program)),
      quit_(std::move(quit)),
      s_(std::make_shared<State>()) {}

ProcessShell::~ProcessShell() {
  end();
}

bool ProcessShell::start(std::optional<std::string> page) {
  auto [origin, token] = app_.dashboard();
  std::unique_lock lk(s_->mu);
  if (s_->ended) return false;
  if (s_->pid > 0) return true;
  if (origin.empty()) {
    log::line("shell: the dashboard is not served; no desktop shell");
    return false;
  }
  int toShell = -1;
  pid_t pid = spawn({program_}, &toShell);
  if (pid < 0) {
    logf("shell: could not start {}: {}", program_, std::strerror(errno));
    return false;
  }
  nlohmann::json init{{"origin", origin}, {"token", token}, {"log", logPath()}};
  if (page) init["show"] = *page;
  // A shell that ended at once (no display it could open) is collected by its reaper.
  (void)file::writeAll(toShell, dumpJSON(init) + "\n");
  s_->pid = pid;
  s_->toShell = toShell;
  s_->connected = false;
  logf("shell: started the desktop shell (pid {})", pid);
  s_->reapers.emplace_back([s = s_, pid] {
    nameThisThread("vl-shell-wait");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard held(s->mu);
    if (s->pid == pid) {
      s->pid = 0;
      s->connected = false;
      if (s->toShell >= 0) close(s->toShell);
      s->toShell = -1;
      if (!s->ended)
        logf("shell: the desktop shell ended ({}); the agent goes on", exitText(status));
    }
    s->cv.notify_all();
  });
  return true;
}

long ProcessShell::pid() const {
  std::lock_guard lk(s_->mu);
  return s_->pid;
}

bool ProcessShell::showWindow(const std::string& page) {
  {
    std::unique_lock lk(s_->mu);
    if (s_->ended) return false;
    if (s_->pid > 0 && !s_->connected) {
      s_->pendingShow = page;
      return true;
    }
    if (s_->pid > 0) {
      lk.unlock();
      app_.sendEvent("shell", {{"do", "show"}, {"page", page}});
      if (!page.empty()) app_.navigate(page);
      return true;
    }
  }
  // No shell runs (it was closed or killed): this one starts it, with the window up.
  return start(page);
}

void ProcessShell::requestQuit() {
  if (quit_) quit_();
}

bool ProcessShell::canAskSavePath() {
  std::lock_guard lk(s_->mu);
  return s_->connected;
}

std::optional<nlohmann::json> ProcessShell::ask(nlohmann::json question,
                                                std::chrono::milliseconds wait) {
  int64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->connected) return std::nullopt;
    id = s_->nextId++;
    s_->questions[id] = std::nullopt;
  }
  question["id"] = id;
  app_.sendEvent("shell", question);
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, wait, [&] {
    auto it = s_->questions.find(id);
    return it == s_->questions.end() || it->second || !s_->connected || s_->ended;
  });
  std::optional<nlohmann::json> out;
  if (auto it = s_->questions.find(id); it != s_->questions.end()) {
    out = std::move(it->second);
    s_->questions.erase(it);
  }
  return out;
}

std::optional<std::filesystem::path> ProcessShell::askSavePath(const std::string& suggestedName) {
  // The user takes the time a dialog takes; an hour is as long as anyone leaves one open.
  auto a = ask({{"do", "save"}, {"name", suggestedName}}, std::chrono::hours(1));
  if (!a || !a->is_string() || a->get<std::string>().empty()) return std::nullopt;
  return std::filesystem::path(a->get<std::string>());
}

bool ProcessShell::copyToClipboard(const std::string& text) {
  auto a = ask({{"do", "copy"}, {"text", text}}, 10s);
  return a && a->is_boolean() && a->get<bool>();
}

void ProcessShell::updateOffered(const std::string&) {
  // The shell's tray reads the offer with TrayState at each refresh.
}

std::shared_ptr<notify::Notifier> ProcessShell::notifier() {
  return std::make_shared<ShellNotifier>(app_, s_);
}

void ProcessShell::end() {
  std::vector<std::jthread> reapers;
  pid_t pid = 0;
  {
    std::unique_lock lk(s_->mu);
    if (s_->ended) return;
    s_->ended = true;
    s_->connected = false;
    // The pipe's end tells the shell to go.
    if (s_->toShell >= 0) close(s_->toShell);
    s_->toShell = -1;
    s_->cv.notify_all();
    if (!s_->cv.wait_for(lk, kShellEndWait, [&] { return s_->pid == 0; })) pid = s_->pid;
    reapers.swap(s_->reapers);
  }
  if (pid > 0) {
    logf("shell: the desktop shell (pid {}) did not end; killing it", pid);
    kill(pid, SIGKILL);
  }
  reapers.clear();
}

void ProcessShell::hello() {
  std::optional<std::string> page;
  {
    std::lock_guard lk(s_->mu);
    if (s_->ended || s_->pid == 0) return;
    s_->connected = true;
    page = std::exchange(s_->pendingShow, std::nullopt);
  }
  log::line("shell: the desktop shell is connected");
  if (page) showWindow(*page);
}

void ProcessShell::answer(int64_t id, const nlohmann::json& value) {
  std::lock_guard lk(s_->mu);
  auto it = s_->questions.find(id);
  if (it == s_->questions.end()) return;
  it->second = value;
  s_->cv.notify_all();
}

void shellErrorDialog(const std::string& program, const std::string& caption,
                      const std::string& text) {
  pid_t pid = spawn({program, "--error", validUtf8(caption, 200), validUtf8(text, 4000)}, nullptr);
  if (pid < 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velora::app
