#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/buildinfo.h"
#include "base/log.h"
#include "config/config.h"

namespace velora::app {
namespace {

std::mutex pathMu;
std::string currentPath;

// The log file stays open for the life of the process; every line is one write().
struct LogFile {
  explicit LogFile(int f) : fd(f) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { ::close(fd); }
  int fd;
};

// Writes to fd until done or an error; reports whether every byte went out.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int openCandidate(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > kLogResetBytes) ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

void setupLoggingIn(const std::string& dataDir, const std::string& tempDir) {
  std::vector<std::string> candidates;
  if (!dataDir.empty()) candidates.push_back(dataDir + "/agent.log");
  candidates.push_back(tempDir + "/velora-agent.log");

  std::string opened;
  for (const auto& c : candidates) {
    int fd = openCandidate(c);
    if (fd < 0) continue;
    auto file = std::make_shared<LogFile>(fd);
    // The file first; standard error only as a best-effort copy, so that a process
    // without a usable standard error never loses a line in the file.
    log::setSinks({
        [file](std::string_view line) { writeAll(file->fd, line); },
        [](std::string_view line) { (void)writeAll(STDERR_FILENO, line); },
    });
    opened = c;
    break;
  }
  if (opened.empty())
    log::setSinks({[](std::string_view line) { (void)writeAll(STDERR_FILENO, line); }});
  {
    std::lock_guard lk(pathMu);
    currentPath = opened;
  }
  logf("── Velora Monitor {} · {}/{} · log={} ──", kVersion, kOS, kArch, opened);
}

void setupLogging() {
  auto dir = config::Dir();
  setupLoggingIn(dir ? *dir : "", config::TempDir());
}

std::string logPath() {
  std::lock_guard lk(pathMu);
  return currentPath;
}

}  // namespace velora::app
