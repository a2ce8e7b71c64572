#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace velora {

// Names the calling thread as the system shows it (top -H, /proc/PID/task/*/comm), so a
// look at a running agent tells its threads apart. At most 15 characters are kept.
void nameThisThread(const std::string& name);

// The name the calling thread was given with nameThisThread, in full; "main" for the
// process's first thread and "unnamed" for any other thread never named.
std::string threadName();

namespace detail {
std::string& threadNameSlot();  // the calling thread's name; set by nameThisThread
}

// What the exception being handled says (what() of a std::exception, else "unknown
// exception"), made valid UTF-8 and bounded for a log line. Call only inside a catch.
std::string currentExceptionText();

// Runs fn and keeps what it throws from leaving the thread: one log line names the task
// and what was thrown ("NAME: stopped by an unexpected fault: WHAT"), and the call returns
// false. No exception of fn ends the process.
bool runGuarded(std::string_view name, const std::function<void()>& fn);

// A task body for std::thread and friends: names the thread and runs fn guarded.
template <class Fn>
auto guardedTask(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)]() mutable {
    nameThisThread(name);
    runGuarded(name, [&] { fn(); });
  };
}

// The faults of a task that runs again and again (a measuring loop's tick): the first
// fault of a streak is logged as one line naming the task and what was thrown, repeats of
// the same fault stay quiet, and a run that succeeds ends the streak. The task goes on
// with its next run either way.
class FaultStreak {
 public:
  explicit FaultStreak(std::string name) : name_(std::move(name)) {}
  // Runs fn; false when it threw.
  bool run(const std::function<void()>& fn);

 private:
  std::string name_;
  bool failing_ = false;
  std::string last_;  // the fault of the current streak
};

// One named thread that runs jobs one after another, in order, started with the worker
// and kept until it goes, so the process keeps the same threads from one second to the
// next. The jobs queued when the worker goes still run before its thread ends.
class Worker {
 public:
  explicit Worker(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    nameThisThread(name_);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      runGuarded(name_, job);
      lk.lock();
    }
  }

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

// A value handed from one thread to another, once: put() on the giving side (a probe's
// completion), take() waits for it on the other. std::promise and std::future do the same
// through a one-time flag that MinGW's C++ library runs through its pthread_once, which
// has thrown "Promise already satisfied" under Wine; this needs only a mutex.
template <class T>
class Handoff {
 public:
  void put(T value) {
    {
      std::lock_guard lk(mu_);
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  T take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// fn on a named thread of its own, from construction; get() waits for it to end and gives
// what it returned, or throws what it threw (std::async's contract, without its shared
// state). Destroying a task that was never asked waits for it too.
template <class T>
class Task {
 public:
  template <class Fn>
  Task(std::string name, Fn fn) : state_(std::make_unique<State>()) {
    state_->thread =
        std::thread([s = state_.get(), name = std::move(name), fn = std::move(fn)]() mutable {
          nameThisThread(name);
          try {
            if constexpr (std::is_void_v<T>)
              fn();
            else
              s->value.emplace(fn());
          } catch (...) {
            s->fault = std::current_exception();
          }
        });
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (state_ && state_->thread.joinable()) state_->thread.join();
  }

  T get() {
    state_->thread.join();
    if (state_->fault) std::rethrow_exception(state_->fault);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  struct Empty {};
  struct State {
    std::conditional_t<std::is_void_v<T>, std::optional<Empty>, std::optional<T>> value;
    std::exception_ptr fault;
    std::thread thread;
  };
  std::unique_ptr<State> state_;
};

}  // namespace velora
