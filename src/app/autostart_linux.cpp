// The log-in start on a freedesktop desktop: an entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which the session runs at log-in.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/autostart.h"
#include "base/file.h"

namespace velora::app {
namespace {

constexpr const char* kEntryName = "velora-monitor.desktop";

std::string envDir(const char* name) {
  const char* v = std::getenv(name);
  // A relative folder is not a valid setting of these variables: it is ignored.
  if (v == nullptr || v[0] != '/') return "";
  return v;
}

std::string homeDir() {
  std::string home = envDir("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

std::string parentOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string autostartPath() {
  std::string config = envDir("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = homeDir();
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/autostart/" + kEntryName;
}

namespace {

// A program file the session can start: a path to an executable file (through any
// links), or a bare name found so on PATH.
bool runnable(const std::string& program) {
  auto isProgram = [](const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return isProgram(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (!dir.empty() && isProgram(std::string(dir) + "/" + program)) return true;
  }
  return false;
}

}  // namespace

bool autostartEnabled() {
  std::string path = autostartPath();
  if (path.empty()) return false;
  auto text = file::read(path);
  // An entry whose program has gone (an update removed its folder) starts nothing.
  return text && runnable(autostartEntryProgram(*text));
}

Error setAutostart(bool on, const update::Layout& l) {
  std::string path = autostartPath();
  if (path.empty()) return Error("no home folder to keep the autostart entry in");
  if (!on) {
    if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + std::strerror(errno));
    return {};
  }
  auto exe = executablePath();
  if (!update::installedVersion(l).empty()) exe = l.binLink();
  if (!exe) return exe.error();
  auto entry = autostartEntry(*exe);
  if (!entry) return Error("cannot start " + *exe + " at log-in: " + entry.error().text());
  if (auto err = file::makeDirs(parentOf(path))) return err;
  if (auto err = file::writePrivate(path, *entry))
    return Error("write " + path + ": " + err.text());
  return {};
}

Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return Error(std::string("cannot find this program's path: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // A program file replaced while it runs (an update) reads "PATH (deleted)"; the
      // log-in start wants the file now at PATH.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) {
        std::string live = path.substr(0, path.size() - kDeleted.size());
        struct stat sb {};
        if (::stat(live.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) path = live;
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velora::app
