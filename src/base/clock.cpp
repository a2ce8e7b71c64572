/*
 * Implements the clock the loops wait on, once over the system clocks and once moved by hand. In
 * the manual clock a sleeper waits on cv_ for steady_ to reach its target and records itself in
 * sleepers_ and wakeAt_, which waitForSleepers and advanceToNextWake watch through the same cv_.
 * Moves other than suspend change the times under mu_ and wake the sleepers; watchers registered
 * through onMoved are called afterwards, with mu_ released.
 */
#include "base/clock.h"

namespace velora {
namespace {

template <class To, class From>
To since(From d) {
  return std::chrono::duration_cast<To>(d);
}

class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  // Counts back from the present: a moment 3 s ago on the steady clock is the wall time now less 3
  // s.
  SysTime wallAt(SteadyTime t) const override {
    return now() - since<SysTime::duration>(steadyNow() - t);
  }
  bool sleepUntilSteady(const Context& ctx, SteadyTime t) const override {
    return !ctx.sleepUntil(t);
  }
  bool sleepUntil(const Context& ctx, SysTime t) const override {
    // Wall time may be stepped; wait in steady time for the remaining span.
    auto left = t - std::chrono::system_clock::now();
    if (left <= Duration::zero()) return !ctx.done();
    return !ctx.sleepFor(std::chrono::duration_cast<Duration>(left));
  }
};

}  // namespace

std::shared_ptr<void> Clock::onMoved(std::function<void()>) const {
  return nullptr;
}

const Clock& Clock::real() {
  static const RealClock c;
  return c;
}

// Where the monotonic clock of a manual clock starts; any value would do.
ManualClock::ManualClock(SysTime start) : now_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

SysTime ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lk(mu_);
  return steady_;
}

SysTime ManualClock::wallAt(SteadyTime t) const {
  std::lock_guard lk(mu_);
  return now_ - since<SysTime::duration>(steady_ - t);
}

bool ManualClock::sleepUntilSteady(const Context& ctx, SteadyTime t) const {
  // Subscribed before mu_ is taken: on a context already done the callback runs at once, here, and
  // locks mu_ itself. On return lk is released before sub, whose removal may wait for that
  // callback.
  auto sub = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  return sleepLocked(lk, ctx, t);
}

bool ManualClock::sleepUntil(const Context& ctx, SysTime t) const {
  auto sub = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  return sleepLocked(lk, ctx, steady_ + since<SteadyTime::duration>(t - now_));
}

bool ManualClock::sleepLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                              SteadyTime t) const {
  ++sleepers_;
  auto slot = wakeAt_.insert(t);
  // Wakes waitForSleepers, which can now count this sleeper.
  cv_.notify_all();
  cv_.wait(lk, [&] { return steady_ >= t || ctx.done(); });
  --sleepers_;
  // Erasing by iterator removes this sleeper's entry alone when others wait for the same moment.
  // The notification after it lets advanceToNextWake look again.
  wakeAt_.erase(slot);
  cv_.notify_all();
  return steady_ >= t && !ctx.done();
}

void ManualClock::moveLocked(Duration d) {
  now_ += since<SysTime::duration>(d);
  steady_ += since<SteadyTime::duration>(d);
}

std::shared_ptr<void> ManualClock::onMoved(std::function<void()> fn) const {
  std::lock_guard lk(moversMu_);
  const uint64_t id = nextMover_++;
  movers_.emplace(id, std::move(fn));
  // The handle owns nothing; its deleter withdraws fn. Letting go of it inside fn would deadlock,
  // as moved holds moversMu_ during the calls.
  return std::shared_ptr<void>(const_cast<ManualClock*>(this), [this, id](void*) {
    std::lock_guard hold(moversMu_);
    movers_.erase(id);
  });
}

void ManualClock::moved() const {
  std::lock_guard lk(moversMu_);
  for (auto& [id, fn] : movers_) fn();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    moveLocked(d);
  }
  cv_.notify_all();
  moved();
}

void ManualClock::set(SysTime t) {
  {
    std::lock_guard lk(mu_);
    // Forward by 5 s moves both clocks by 5 s; back by 5 s moves now_ alone.
    if (t > now_) steady_ += since<SteadyTime::duration>(t - now_);
    now_ = t;
  }
  cv_.notify_all();
  moved();
}

void ManualClock::suspend(Duration d) {
  std::lock_guard lk(mu_);
  now_ += since<SysTime::duration>(d);
}

void ManualClock::waitForSleepers(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

bool ManualClock::advanceToNextWake() {
  std::unique_lock lk(mu_);
  if (wakeAt_.empty()) return false;
  if (*wakeAt_.begin() > steady_) moveLocked(*wakeAt_.begin() - steady_);
  cv_.notify_all();
  // A woken sleeper removes its entry, so this blocks until those due have left.
  cv_.wait(lk, [&] { return wakeAt_.empty() || *wakeAt_.begin() > steady_; });
  // Watchers may read the clock, which locks mu_.
  lk.unlock();
  moved();
  return true;
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace velora
