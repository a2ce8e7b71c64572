#include "base/clock.h"

namespace velora {
namespace {

class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  bool sleepUntil(const Context& ctx, SysTime t) const override {
    // Wall time may be stepped; wait in steady time for the remaining span.
    auto left = t - std::chrono::system_clock::now();
    if (left <= Duration::zero()) return !ctx.done();
    return !ctx.sleepFor(std::chrono::duration_cast<Duration>(left));
  }
};

}  // namespace

const Clock& Clock::real() {
  static const RealClock c;
  return c;
}

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::sleepUntil(const Context& ctx, SysTime t) const {
  auto sub = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  ++sleepers_;
  auto slot = wakeAt_.insert(t);
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= t || ctx.done(); });
  --sleepers_;
  wakeAt_.erase(slot);
  cv_.notify_all();
  return now_ >= t && !ctx.done();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::set(SysTime t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void ManualClock::waitForSleepers(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

bool ManualClock::advanceToNextWake() {
  std::unique_lock lk(mu_);
  if (wakeAt_.empty()) return false;
  if (*wakeAt_.begin() > now_) now_ = *wakeAt_.begin();
  cv_.notify_all();
  cv_.wait(lk, [&] { return wakeAt_.empty() || *wakeAt_.begin() > now_; });
  return true;
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace velora
