#include "scheduler/runner.h"

namespace velora::scheduler {

void runLoop(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn,
             std::optional<SteadyTime> origin) {
  const SteadyTime start = origin.value_or(clock.steadyNow());
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(period);
  // The first grid point strictly after t.
  auto gridAfter = [&](SteadyTime t) { return start + ((t - start) / step + 1) * step; };

  SteadyTime next = gridAfter(clock.steadyNow());
  for (;;) {
    if (!clock.sleepUntilSteady(ctx, next)) return;
    SteadyTime tick = next;
    SteadyTime takenAt = clock.steadyNow();
    for (;;) {
      fn(clock.wallAt(tick));
      if (ctx.done()) return;
      SteadyTime now = clock.steadyNow();
      // The one buffered tick: the first that fell due after the last one was taken.
      SteadyTime pending = gridAfter(takenAt);
      next = gridAfter(now);
      if (pending > now) break;
      tick = pending;
      takenAt = now;
    }
  }
}

}  // namespace velora::scheduler
