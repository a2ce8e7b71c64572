#pragma once

#include <functional>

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
void runLoop(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn);

}  // namespace velora::scheduler
