#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/update.h"

namespace velora::update {
namespace fs = std::filesystem;
namespace {

// A version is also a folder name: nothing that could name another place.
bool safeVersion(const std::string& v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
        c != '+')
      return false;
  return true;
}

std::string canonicalOr(const std::string& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p : c.string();
}

// Points link at target in one step: a new link beside it, renamed over it.
Error swapLink(const std::string& link, const std::string& target) {
  std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return Error("symlink " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    Error e("rename " + tmp + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Everything the watcher needs, made before fork: after it only async-signal-safe calls
// may run, since the other threads of this process are gone in the child.
struct WatchPlan {
  std::string newExe, oldExe, link, tmpLink, pending, flag;
  long ticks;  // 100 ms each
};

[[noreturn]] void watch(const WatchPlan& p) {
  ::setsid();  // not ended with the terminal or the session of the old program
  ::syscall(SYS_close_range, 3U, ~0U, 0U);  // the old program's sockets and locks stay its own
  // The old program's handlers write to a pipe that is closed here: the watcher ends on
  // the quit signals as any process does, and the programs it starts get the defaults.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* newArgv[] = {const_cast<char*>(p.newExe.c_str()), const_cast<char*>(p.flag.c_str()),
                     nullptr};
  char* oldArgv[] = {const_cast<char*>(p.oldExe.c_str()), const_cast<char*>(p.flag.c_str()),
                     nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(p.newExe.c_str(), newArgv);
    ::_exit(127);
  }
  if (child > 0) {
    for (long i = 0; i < p.ticks; ++i) {
      if (::access(p.pending.c_str(), F_OK) != 0) ::_exit(0);  // it has confirmed
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        if (::access(p.pending.c_str(), F_OK) != 0) ::_exit(0);
        break;  // ended without confirming its start
      }
      sleepMs(100);
    }
    if (::access(p.pending.c_str(), F_OK) != 0) ::_exit(0);
    // Still running when the time is up: it is left to run.
    if (::waitpid(child, nullptr, WNOHANG) == 0) ::_exit(0);
  }
  // Back to the previous version: the link first, then the program.
  ::unlink(p.tmpLink.c_str());
  if (::symlink(p.oldExe.c_str(), p.tmpLink.c_str()) == 0)
    ::rename(p.tmpLink.c_str(), p.link.c_str());
  ::execv(p.oldExe.c_str(), oldArgv);
  ::_exit(127);
}

// Starts the watcher detached: the child in between ends at once, so the watcher is
// nobody's zombie and outlives this process.
Error launchWatcher(const WatchPlan& plan) {
  pid_t mid = ::fork();
  if (mid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (mid == 0) {
    pid_t w = ::fork();
    if (w == 0) watch(plan);
    ::_exit(w < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error("could not start the watcher of the new version");
  return {};
}

}  // namespace

Layout systemLayout() {
  Layout l;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    l.home = home;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    l.home = pw->pw_dir;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) l.exe = exe.string();
  return l;
}

std::string installedVersion(const Layout& l) {
  if (l.home.empty() || l.exe.empty()) return "";
  fs::path exe = canonicalOr(l.exe);
  if (exe.filename() != kProgramName) return "";
  fs::path folder = exe.parent_path();
  if (folder.parent_path() != fs::path(canonicalOr(l.libDir()))) return "";
  std::string v = folder.filename().string();
  return safeVersion(v) ? v : "";
}

Error Install(const Layout& l, const std::string& archivePath, const std::string& sigText,
              const std::string& version, const std::string& codeKey, const InstallOptions& opt) {
  std::string current = installedVersion(l);
  if (current.empty()) return Error(kPackaged);
  if (!safeVersion(version)) return Error("bad version in manifest");
  if (version == current) return Error("version " + version + " is already running");

  // The bytes checked are the bytes unpacked: read once, never read again from disk.
  auto bytes = file::read(archivePath);
  if (!bytes) return bytes.error();
  if (auto err = VerifySignature(*bytes, sigText, codeKey)) {
    std::string why =
        err.is("no valid update key built in") ? "no valid code-signing key built in" : err.text();
    return Error("program archive signature check failed (" + why + ") — not installing");
  }

  std::string lib = l.libDir();
  std::string staging = lib + "/." + version + ".unpacking";
  std::string target = lib + "/" + version;
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return Error("mkdir " + staging + ": " + ec.message());
  auto abandon = [&](Error e) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return e;
  };
  if (auto err = unpackArchive(*bytes, staging)) return abandon(err);
  bytes->clear();
  std::string stagedExe = staging + "/" + kProgramName;
  struct stat st {};
  if (::lstat(stagedExe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return abandon(Error("the archive holds no velora-monitor program"));
  // A folder of this version left by an earlier attempt that never started.
  fs::remove_all(target, ec);
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return abandon(Error("rename " + staging + ": " + std::strerror(errno)));

  std::string newExe = target + "/" + kProgramName;
  std::string oldExe = canonicalOr(l.exe);
  nlohmann::json pending = {{"version", version}, {"previous", current}, {"previousExe", oldExe}};
  if (auto err = file::writePrivate(l.pendingFile(), dumpJSON(pending, 2) + "\n"))
    return Error("write " + l.pendingFile() + ": " + err.text());
  fs::create_directories(fs::path(l.binLink()).parent_path(), ec);
  if (auto err = swapLink(l.binLink(), newExe)) {
    file::remove(l.pendingFile());
    return err;
  }

  WatchPlan plan{newExe,
                 oldExe,
                 l.binLink(),
                 l.binLink() + ".new",
                 l.pendingFile(),
                 opt.relaunchFlag,
                 std::max<long>(1, static_cast<long>(opt.confirmWithin / 100ms))};
  if (auto err = launchWatcher(plan)) {
    (void)swapLink(l.binLink(), oldExe);
    file::remove(l.pendingFile());
    return err;
  }
  return {};
}

Settled finishInstall(const Layout& l, const std::string& runningVersion) {
  auto body = file::read(l.pendingFile());
  if (!body) return {};
  auto j = nlohmann::json::parse(*body, nullptr, false);
  auto text = [&](const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>()
                                                              : std::string();
  };
  std::string version = text("version"), previous = text("previous");
  std::error_code ec;
  Settled out;
  if (runningVersion == version && safeVersion(previous) && previous != version) {
    fs::remove_all(l.libDir() + "/" + previous, ec);
    out.line = "update: now running " + version + "; " + previous + " removed";
  } else if (runningVersion == previous && safeVersion(version) && previous != version) {
    fs::remove_all(l.libDir() + "/" + version, ec);
    (void)swapLink(l.binLink(), canonicalOr(l.exe));
    out.line = "update: " + version + " did not start — back on " + previous;
    out.didNotStart = version;
  } else {
    out.line =
        "update: dropped a pending install record that names neither this version nor the one "
        "before";
  }
  file::remove(l.pendingFile());
  return out;
}

}  // namespace velora::update
