#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/time.h"

namespace velora {

// The wall clock the loops and windows read. Tests hand in a ManualClock and advance it
// instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  // Blocks until the clock reads at least t or ctx ends; false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, SysTime t) const = 0;

  static const Clock& real();
};

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));
  SysTime now() const override;
  bool sleepUntil(const Context& ctx, SysTime t) const override;

  void advance(Duration d);
  void set(SysTime t);
  // Blocks until at least n threads are inside sleepUntil (lets a test know the code under
  // test has reached its wait before it moves the clock).
  void waitForSleepers(int n) const;
  int sleepers() const;
  // Moves the clock to the earliest moment a sleeper waits for and returns once every
  // sleeper due by then has woken. False when nobody sleeps.
  bool advanceToNextWake();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime now_;
  mutable int sleepers_ = 0;
  mutable std::multiset<SysTime> wakeAt_;
};

}  // namespace velora
