#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velora::scheduler {

// Short-lived probe tasks a tick starts and does not wait for. The group only counts
// them, so that a run of the scheduler can wait for the last one before the state they
// use goes away.
class TaskGroup {
 public:
  void go(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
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
