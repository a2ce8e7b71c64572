#include "scheduler/runner.h"

namespace velora::scheduler {

void runLoop(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn) {
  const SysTime start = clock.now();
  const auto step = std::chrono::duration_cast<SysTime::duration>(period);
  // The first grid point strictly after t.
  auto gridAfter = [&](SysTime t) { return start + ((t - start) / step + 1) * step; };

  SysTime next = start + step;
  for (;;) {
    if (!clock.sleepUntil(ctx, next)) return;
    SysTime tick = next;
    SysTime takenAt = clock.now();
    for (;;) {
      fn(tick);
      if (ctx.done()) return;
      SysTime now = clock.now();
      // The one buffered tick: the first that fell due after the last one was taken.
      SysTime pending = gridAfter(takenAt);
      next = gridAfter(now);
      if (pending > now) break;
      tick = pending;
      takenAt = now;
    }
  }
}

}  // namespace velora::scheduler
