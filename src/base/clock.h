#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/time.h"

namespace velora {

// The clocks the loops and windows read. Two of them: the wall clock, which stamps
// measurements and jumps forward across a suspend (or when it is set), and the monotonic
// clock, which every wait is measured in and which stops while the computer is suspended.
// Tests hand in a ManualClock and advance it instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // The wall time at monotonic moment t, as the two clocks stand now: a moment before a
  // suspend maps to a wall time that misses the time spent asleep.
  virtual SysTime wallAt(SteadyTime t) const = 0;

  // Blocks until the monotonic clock reads at least t or ctx ends; false when ctx ended
  // first.
  virtual bool sleepUntilSteady(const Context& ctx, SteadyTime t) const = 0;
  // Blocks for the span from now to wall time t, measured on the monotonic clock (a suspend
  // or a step of the wall clock does not shorten it); false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, SysTime t) const = 0;

  // For a waiter that cannot sleep in the clock (it waits on sockets): calls fn each time
  // the clock is moved by hand, until the handle it returns is let go (which waits for a
  // call under way; the clock must outlive it). A clock that moves by itself calls nothing
  // and returns no handle: such a waiter measures its waits on the clock instead.
  virtual std::shared_ptr<void> onMoved(std::function<void()> fn) const;

  static const Clock& real();
};

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));
  SysTime now() const override;
  SteadyTime steadyNow() const override;
  SysTime wallAt(SteadyTime t) const override;
  bool sleepUntilSteady(const Context& ctx, SteadyTime t) const override;
  bool sleepUntil(const Context& ctx, SysTime t) const override;
  std::shared_ptr<void> onMoved(std::function<void()> fn) const override;

  // Time passes with the computer awake: both clocks move.
  void advance(Duration d);
  // Sets the wall clock. A step forward counts as time passed awake (the monotonic clock
  // moves with it); a step back leaves the monotonic clock where it is.
  void set(SysTime t);
  // The computer sleeps for d: the wall clock jumps, the monotonic clock stands still, so
  // nobody who waits wakes up.
  void suspend(Duration d);
  // Blocks until at least n threads are inside a sleep (lets a test know the code under
  // test has reached its wait before it moves the clock).
  void waitForSleepers(int n) const;
  int sleepers() const;
  // Moves the clock to the earliest moment a sleeper waits for and returns once every
  // sleeper due by then has woken. False when nobody sleeps.
  bool advanceToNextWake();

 private:
  bool sleepLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, SteadyTime t) const;
  void moveLocked(Duration d);
  void moved() const;  // tells those watching moves; called without mu_

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime now_;
  SteadyTime steady_;
  mutable int sleepers_ = 0;
  mutable std::multiset<SteadyTime> wakeAt_;
  // Those told of each move; a lock of their own, so that they are called outside mu_.
  mutable std::mutex moversMu_;
  mutable std::map<uint64_t, std::function<void()>> movers_;
  mutable uint64_t nextMover_ = 1;
};

}  // namespace velora
