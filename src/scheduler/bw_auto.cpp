/*
 * Runs the automatic speed test on the calling thread until its context ends, storing each result
 * and then the bufferbloat judgement.
 */
#include "scheduler/bw_auto.h"

#include "bandwidth/run.h"

namespace velora::scheduler {

void runAutoSpeedTest(const Context& ctx, store::Store& st, AutoSpeedTest t) {
  const Clock& clock = *t.clock;
  SysTime next = clock.now() + std::chrono::duration_cast<SysTime::duration>(kAutoFirst);
  for (;;) {
    if (!clock.sleepUntil(ctx, next)) return;
    // The cadence runs from start to start, whatever one test takes.
    next = clock.now() + std::chrono::duration_cast<SysTime::duration>(kAutoEvery);
    // next has already moved on, so a paused turn is dropped whole and not made up later.
    if (t.state->Paused()) continue;

    // One limit covers the region choice and both transfers, so a slow download leaves less time
    // for the upload.
    auto [tctx, cancel] = withTimeout(ctx, kAutoLimit);
    auto endSelfLoad = st.BeginSelfLoad();
    bandwidth::Region region = t.pick(tctx).first;
    auto down = t.transfer(tctx, region, bandwidth::kAutoSizes.down, "down");
    if (down) {
      (void)bandwidth::writeResult(st, *down);
      auto up = t.transfer(tctx, region, bandwidth::kAutoSizes.up, "up");
      if (up) (void)bandwidth::writeResult(st, *up);
      (void)RecordBWResult(st, &*down, up ? &*up : nullptr);
    }
    if (endSelfLoad) endSelfLoad();
    cancel();
  }
}

}  // namespace velora::scheduler
