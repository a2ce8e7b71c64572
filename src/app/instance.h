#pragma once

// One running copy of the agent per user and data folder, with a window or without: a
// lock on the file "agent.lock" in the data folder, taken early in start-up (before the
// store opens) and held until the process ends. The system lets go of it when the process
// ends, however it ends, so a copy that was killed never blocks the next start. The file
// says which copy holds it: its process id and, once it serves one, its dashboard's
// address (with the page's token, so the file is the owner's alone, as ui.json is).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/cmdline.h"
#include "base/error.h"
#include "base/time.h"

namespace velora::app {

// The copy that holds a data folder's lock, as its lock file says.
struct RunningCopy {
  long pid = 0;           // 0: not known (the file is being written)
  std::string dashboard;  // empty until its page is served
};

// The lock file's text: the process id on the first line, the dashboard on the second.
std::string lockFileText(long pid, std::string_view dashboard);
RunningCopy parseLockFile(std::string_view text);

// The lock of one data folder. The platform's part: instance_linux.cpp (flock) and
// instance_windows.cpp (the file held open without sharing its writing).
class InstanceLock {
 public:
  enum class Outcome {
    kHeld,       // this process holds the lock now
    kOtherCopy,  // another process holds it
    kFailed,     // the file cannot be opened; error() says why
  };

  explicit InstanceLock(std::string dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Tries once to take the lock; once held, it stays held until this object goes.
  Outcome take();
  // The copy that holds the lock (this one's own details while it holds it).
  RunningCopy holder() const;
  // Notes the dashboard's address in the file, while the lock is held.
  void publish(std::string_view dashboard);
  const Error& error() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Error err_;
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// Takes the lock of dir; with wait (an upgrade's new copy waiting for the old one to go)
// it tries again for up to that long. nullopt: held by this process. Otherwise the copy
// that holds it.
std::optional<RunningCopy> takeOrFindRunning(InstanceLock& lock, Duration wait);

// Makes this process the one running copy of its data folder (the lock then stays held
// until the process ends), or hands this launch over to the copy that runs: to its window
// through handToWindow (true when the running copy took the launch and shows its window),
// else by printing which copy runs and where its dashboard is. nullopt: this process runs
// on; a status: the process ends with it.
std::optional<int> claimTheRunningCopy(const Options& opts,
                                       const std::function<bool(const RunningCopy&)>& handToWindow);

// Notes the dashboard's address in the lock file of the running copy, for a later launch
// to print (nothing when this process holds no lock).
void publishDashboard(std::string_view url);

}  // namespace velora::app
