#include "scheduler/loop_set.h"

#include <algorithm>

namespace velora::scheduler {

LoopSet::LoopSet(const Context& ctx, const Clock& clock, int workers, std::string name)
    : clock_(clock), name_(std::move(name)), run_(withCancel(ctx)) {
  threads_.emplace_back([this] {
    nameThisThread(name_);
    runGuarded(name_, [this] { timer(); });
  });
  for (int i = 1; i <= std::max(1, workers); ++i)
    threads_.emplace_back([this, i] {
      const std::string n = name_ + "-" + std::to_string(i);
      nameThisThread(n);
      runGuarded(n, [this] { worker(); });
    });
}

LoopSet::~LoopSet() {
  stop();
}

void LoopSet::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    jobs_.clear();
  }
  run_.second();
  workCv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void LoopSet::add(std::string name, Duration period, LoopFn fn, std::optional<SteadyTime> origin) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  Loop& l = loops_.emplace_back(std::move(name), period, std::move(fn),
                                origin.value_or(clock_.steadyNow()));
  l.next = l.gridAfter(clock_.steadyNow());
  wakeTimerLocked();
}

size_t LoopSet::size() {
  std::lock_guard lk(mu_);
  return loops_.size();
}

void LoopSet::wakeTimerLocked() {
  if (wakeTimer_) wakeTimer_();
}

void LoopSet::timer() {
  const Context& ctx = run_.first;
  std::unique_lock lk(mu_);
  while (!stopped_ && !ctx.done()) {
    // Every loop not running is due at its next grid point; the soonest ends the sleep.
    const SteadyTime now = clock_.steadyNow();
    bool queued = false;
    std::optional<SteadyTime> soonest;
    for (Loop& l : loops_) {
      if (l.running) continue;
      if (l.next <= now) {
        l.running = true;
        jobs_.push_back({&l, l.next, now});
        queued = true;
      } else if (!soonest || l.next < *soonest) {
        soonest = l.next;
      }
    }
    if (queued) workCv_.notify_all();
    auto [wake, wakeUp] = withCancel(ctx);
    wakeTimer_ = wakeUp;
    lk.unlock();
    if (soonest)
      clock_.sleepUntilSteady(wake, *soonest);
    else
      wake.wait();  // no loop waits: until one is added or freed, or the end
    lk.lock();
    wakeTimer_ = CancelFunc();
    wakeUp();  // lets go of the child context's place in its parent
  }
  // The caller's context ended: the workers end with the timer.
  stopped_ = true;
  jobs_.clear();
  workCv_.notify_all();
}

void LoopSet::worker() {
  const Context& ctx = run_.first;
  std::unique_lock lk(mu_);
  for (;;) {
    workCv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    Loop& l = *job.loop;
    lk.unlock();
    l.faults.run([&] { l.fn(clock_.wallAt(job.tick)); });
    lk.lock();
    if (stopped_ || ctx.done()) return;
    const SteadyTime now = clock_.steadyNow();
    // The one buffered tick: the first grid point after the one just taken, when it fell
    // due while the tick ran; the later ones are dropped.
    const SteadyTime pending = l.gridAfter(job.takenAt);
    if (pending <= now) {
      jobs_.push_back({&l, pending, now});
      workCv_.notify_one();
      continue;
    }
    l.next = l.gridAfter(now);
    l.running = false;
    wakeTimerLocked();
  }
}

}  // namespace velora::scheduler
