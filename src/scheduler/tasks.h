#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
    return [this, fn = std::move(fn)](auto&&... args) mutable {
      fn(std::forward<decltype(args)>(args)...);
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

// One thread for the jobs that may block (name look-ups, the gateway's echoes), started
// with the first job and kept until the worker goes, so that the process keeps the same
// threads from one second to the next. Jobs run one after another in order.
class Worker {
 public:
  void submit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velora::scheduler
