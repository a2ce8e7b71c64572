#include "app/instance.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "config/config.h"

namespace velora::app {
namespace {

constexpr Duration kRelaunchWait = 60s;
constexpr auto kRetryEvery = std::chrono::milliseconds(250);

// The lock this process holds, kept to the end of the process.
std::mutex heldMu;
InstanceLock* held = nullptr;

}  // namespace

std::string lockFileText(long pid, std::string_view dashboard) {
  std::string text = std::to_string(pid) + "\n";
  if (!dashboard.empty()) text += std::string(dashboard) + "\n";
  return text;
}

RunningCopy parseLockFile(std::string_view text) {
  RunningCopy c;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return c;  // not written whole yet
  std::string_view pid = text.substr(0, nl);
  if (pid.empty() || pid.size() > 10) return c;
  long v = 0;
  for (char ch : pid) {
    if (ch < '0' || ch > '9') return c;
    v = v * 10 + (ch - '0');
  }
  c.pid = v;
  std::string_view rest = text.substr(nl + 1);
  size_t end = rest.find('\n');
  if (end == std::string_view::npos) return c;
  rest = rest.substr(0, end);
  // Only an address of this computer's dashboard is ever printed from it.
  if (rest.starts_with("http://127.0.0.1:") && rest.size() < 512 &&
      rest.find_first_of(" \t\r\x7f") == std::string_view::npos) {
    bool printable = true;
    for (unsigned char ch : rest) printable = printable && ch >= 0x20 && ch < 0x7f;
    if (printable) c.dashboard = std::string(rest);
  }
  return c;
}

std::optional<RunningCopy> takeOrFindRunning(InstanceLock& lock, Duration wait) {
  const auto giveUpAt = std::chrono::steady_clock::now() + wait;
  for (;;) {
    switch (lock.take()) {
      case InstanceLock::Outcome::kHeld:
        return std::nullopt;
      case InstanceLock::Outcome::kFailed:
        // Without the file the start goes on: measuring matters more than the one-copy
        // rule, and the store's own errors say more about a folder that cannot be used.
        logf("main: no one-copy lock ({}); starting all the same", lock.error().text());
        return std::nullopt;
      case InstanceLock::Outcome::kOtherCopy:
        break;
    }
    if (std::chrono::steady_clock::now() >= giveUpAt) break;
    std::this_thread::sleep_for(kRetryEvery);
  }
  // The holder writes its details right after taking the lock: a moment's wait covers a
  // copy that has only just started.
  RunningCopy c = lock.holder();
  for (int i = 0; i < 10 && c.pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c = lock.holder();
  }
  return c;
}

std::optional<int> claimTheRunningCopy(
    const Options& opts, const std::function<bool(const RunningCopy&)>& handToWindow) {
  auto dir = config::Dir();
  if (!dir) return std::nullopt;        // start-up says why, and ends
  auto* lock = new InstanceLock(*dir);  // held to the end of the process
  auto other = takeOrFindRunning(*lock, opts.relaunchWait ? kRelaunchWait : Duration::zero());
  if (!other) {
    std::lock_guard lk(heldMu);
    held = lock;
    return std::nullopt;
  }
  delete lock;
  const std::string who = other->pid > 0 ? " (pid " + std::to_string(other->pid) + ")" : "";
  if (handToWindow && handToWindow(*other)) {
    logf("main: velora-monitor is already running{}; its window takes this launch", who);
    return 0;
  }
  // The address carries the page's token: the terminal gets it, the log does not.
  std::string line = "velora-monitor is already running" + who + " for " + *dir;
  line += other->dashboard.empty() ? "; its dashboard is not served yet"
                                   : " — its dashboard: " + other->dashboard;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  logf("main: velora-monitor is already running{} for {}; this launch ends", who, *dir);
  return 0;
}

void publishDashboard(std::string_view url) {
  std::lock_guard lk(heldMu);
  if (held) held->publish(url);
}

}  // namespace velora::app
