#pragma once

#include <functional>
#include <string>
#include <utility>

#include "bandwidth/bloat.h"
#include "bandwidth/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "scheduler/state.h"
#include "store/store.h"

namespace velora::scheduler {

// The bufferbloat judgement lives beside the speed-test engine (the manual test needs it
// too, and the engine must not depend on the scheduler); these are the same operations.
using bandwidth::BloatVerdict;
using bandwidth::JudgeBloat;
using bandwidth::RecordBWResult;

inline constexpr Duration kAutoFirst = 10min;
inline constexpr Duration kAutoEvery = 12h;
inline constexpr Duration kAutoLimit = 240s;

// What the automatic test measures with; the defaults are the real ones.
struct AutoSpeedTest {
  std::function<std::pair<bandwidth::Region, Duration>(const Context&)> pick =
      bandwidth::PickRegion;
  std::function<Result<bandwidth::TransferResult>(const Context&, const bandwidth::Region&, int64_t,
                                                  const std::string&)>
      transfer = bandwidth::transfer;
  const Clock* clock = &Clock::real();
  State* state = &scheduler::state();
};

// The automatic speed test: 10 minutes after start and then every 12 hours (start to
// start), skipped while paused, against the nearest region of the moment. Its rows and its
// bufferbloat judgement go to the store; its failures go nowhere. Ends with ctx.
void runAutoSpeedTest(const Context& ctx, store::Store& st, AutoSpeedTest t = {});

}  // namespace velora::scheduler
