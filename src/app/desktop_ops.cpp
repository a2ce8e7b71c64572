// The window's operations of App: bringing the window forward, notifications' clicks,
// a second launch (and the restart into an updated executable), the maker's help pages
// in the browser, the clipboard and the one-line description of this installation.
#include "app/desktop_ops.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "base/buildinfo.h"
#include "base/log.h"
#include "base/text.h"
#include "scheduler/udp_runner.h"

extern char** environ;

namespace velora::app {
namespace {

// When this process started; a newer executable on disk means an update replaced it.
const auto kProcessStart = std::chrono::system_clock::now();

constexpr auto kOpenerWait = std::chrono::seconds(60);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool validEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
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

// Opens the address with the desktop's opener, xdg-open: an error when it cannot start
// or ends with a failure; none when it ends cleanly or is still busy after 60 s.
Error openWithXdgOpen(const std::string& url) {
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

std::string readFile(const char* path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::filesystem::path ownExecutable() {
  std::error_code ec;
  std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An executable replaced on disk reads as "… (deleted)"; the new file has the name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // +hhmm → +hh:mm, and UTC as Z.
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

Result<std::string> ourURL(const std::string& text, const std::string& domain) {
  auto refuse = [&] { return Error("refusing to open " + quote(text)); };
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') return refuse();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return refuse();
  if (!validEscapes(text)) return refuse();
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || lower(text.substr(0, kScheme.size())) != kScheme)
    return refuse();
  std::string rest = text.substr(kScheme.size());
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return refuse();
  if (authority != domain) return refuse();
  return "https://" + rest;
}

NavigationVerdict judgeNavigation(const std::string& origin, const std::string& uri, bool userAsked,
                                  bool newWindow) {
  bool own = false;
  if (!origin.empty() && uri.compare(0, origin.size(), origin) == 0) {
    // "http://127.0.0.1:4311" is not the origin of "http://127.0.0.1:43117/".
    own = uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
          uri[origin.size()] == '#';
  }
  if (own && !newWindow) return NavigationVerdict::kAllow;
  if (userAsked && !own) return NavigationVerdict::kOpenInBrowser;
  return NavigationVerdict::kRefuse;
}

bool launchedFromNotification(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return lower(a).starts_with("velora-monitor:"); });
}

std::string osVersionFrom(const std::string& osRelease, const std::string& kernel) {
  std::string pretty, name;
  size_t pos = 0;
  while (pos < osRelease.size()) {
    size_t end = osRelease.find('\n', pos);
    if (end == std::string::npos) end = osRelease.size();
    std::string line = osRelease.substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
  }
  std::string system = !pretty.empty() ? pretty : !name.empty() ? name : "Linux";
  if (!kernel.empty()) system += ", kernel " + kernel;
  return system;
}

std::string osVersion() {
  std::string text = readFile("/etc/os-release");
  if (text.empty()) text = readFile("/usr/lib/os-release");
  utsname u{};
  std::string kernel = uname(&u) == 0 ? u.release : "";
  return osVersionFrom(text, kernel);
}

std::string archLabel(const std::string& os, const std::string& arch) {
  static const struct {
    const char *os, *arch, *label;
  } kLabels[] = {
      {"windows", "amd64", "x64"},  {"windows", "arm64", "ARM64"},
      {"linux", "amd64", "x86_64"}, {"linux", "arm64", "aarch64"},
      {"darwin", "amd64", "Intel"}, {"darwin", "arm64", "Apple silicon"},
  };
  for (const auto& l : kLabels)
    if (os == l.os && arch == l.arch) return l.label;
  return arch;
}

std::string appDetailsLine(const std::string& system, const std::string& label,
                           const std::string& region) {
  std::string upper = region;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "Velora Monitor " + std::string(kVersion) + " · " + system + " (" + label +
         ") · test server " + upper;
}

void App::ShowWindow() {
  if (showWindow) showWindow("");
}

void App::ShowHelp() {
  startTask("vl-show-help", [this] {
    if (showWindow)
      showWindow("help");
    else
      navigate("help");
  });
}

void App::openFromNotification() {
  startTask("vl-show-overview", [this] {
    log::line("notify: opened from a notification");
    if (showWindow)
      showWindow("overview");
    else
      navigate("overview");
  });
}

void App::onSecondInstance(const std::vector<std::string>& args, const std::string&) {
  auto exe = ownExecutable();
  struct stat sb {};
  if (!exe.empty() && ::stat(exe.c_str(), &sb) == 0) {
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sb.st_mtim.tv_sec) +
            std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    if (modified > kProcessStart) {
      logf("upgrade detected on disk ({}) — restarting into new binary", rfc3339(modified));
      pid_t pid = spawn({exe.string(), "--relaunch-wait"});
      if (pid > 0) {
        // The new copy waits 2.5 s for this one to let go of the single-instance name.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        if (requestQuit) requestQuit();
        return;
      }
      logf("upgrade: could not start {}: {}", exe.string(), std::strerror(errno));
    }
  }
  if (launchedFromNotification(args))
    openFromNotification();
  else
    ShowWindow();
}

Error App::OpenURL(const std::string& text) {
  auto url = ourURL(text);
  if (!url) {
    logf("help: {}", url.error().text());
    return url.error();
  }
  if (page.openInBrowser) return page.openInBrowser(*url);
  return openWithXdgOpen(*url);
}

bool App::CopyText(const std::string& text) {
  return copyToClipboard && copyToClipboard(text);
}

std::string App::AppDetails() {
  std::string region = scheduler::udpTargetNow(stateOf(page)).region;
  if (region.empty()) region = currentRegion().Slug;
  return appDetailsLine(osVersion(), archLabel(kOS, kArch), region);
}

bool App::CopyAppDetails() {
  return CopyText(AppDetails());
}

}  // namespace velora::app
