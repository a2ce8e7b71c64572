#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace velora::scheduler {

using LoopFn = std::function<void(SysTime tick)>;

// Runs fn on a fixed grid of period until ctx ends. The first call comes one full period
// after the start; there is no immediate run. Like a ticker with a one-tick buffer: a call
// that overruns its period is followed at once by one more (for the first tick that fell
// due while it ran), and any further missed ticks are dropped, never queued.
//
// The grid runs on the monotonic clock, which stops while the computer is suspended. fn
// receives the wall time at which its tick fell due, read when it runs: the first tick after
// a suspend carries a time after the wake-up, so a loop that compares tick times sees the
// sleep.
//
// With an origin the grid is origin + k × period and the first call comes at the first
// grid point after the start: a loop started late ticks when it would have had it started
// at origin.
void runLoop(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn,
             std::optional<SteadyTime> origin = std::nullopt);

}  // namespace velora::scheduler
