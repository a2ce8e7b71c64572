#include "app/logging.h"

#include <memory>
#include <mutex>

#include "base/buildinfo.h"
#include "base/file.h"
#include "base/log.h"
#include "config/config.h"

namespace velora::app {
namespace {

std::mutex pathMu;
std::string currentPath;

}  // namespace

void setupLoggingIn(const std::string& dataDir, const std::string& tempDir) {
  std::vector<std::string> candidates;
  if (!dataDir.empty()) candidates.push_back(dataDir + "/agent.log");
  candidates.push_back(tempDir + "/velora-agent.log");

  std::string opened;
  for (const auto& c : candidates) {
    // The log file stays open for the life of the process; every line is one write.
    auto f = file::AppendFile::open(c, kLogResetBytes);
    if (!f) continue;
    auto out = std::make_shared<file::AppendFile>(std::move(*f));
    // The file first; standard error only as a best-effort copy, so that a process
    // without a usable standard error never loses a line in the file.
    log::setSinks({
        [out](std::string_view line) { out->write(line); },
        [](std::string_view line) { file::writeStderr(line); },
    });
    opened = c;
    break;
  }
  if (opened.empty()) log::setSinks({[](std::string_view line) { file::writeStderr(line); }});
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
