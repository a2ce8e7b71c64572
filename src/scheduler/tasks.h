#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread.h"

namespace velora::scheduler {

// Work a tick starts and does not wait for: probes in flight on the probe loop and jobs
// on the scheduler's worker. The group only counts them, so that a run of the scheduler
// can wait for the last one before the state they use goes away.
class TaskGroup {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++running_;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  // A completion that counts as running from now until it has returned.
  template <class Fn>
  auto tracked(Fn fn) {
    add();
    // A task that throws still ends: one log line, and the group does not wait for it.
    return [this, fn = std::move(fn)](auto&&... args) mutable {
      runGuarded("scheduler task", [&] { fn(std::forward<decltype(args)>(args)...); });
      done();
    };
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  int running() {
    std::lock_guard lk(mu_);
    return running_;
  }
  ~TaskGroup() { wait(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace velora::scheduler
