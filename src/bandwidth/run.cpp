/*
 * Runs a download and then an upload against one region under a common time limit, and judges the
 * results for bufferbloat. The judgement needs the download, so a failed one ends the test, while
 * a failed upload still leaves a verdict.
 */
#include "bandwidth/run.h"

namespace velora::bandwidth {
namespace {

double ms(Duration d) {
  // Counting in microseconds first keeps the fraction: 12345 µs gives 12.345.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

}  // namespace

Error writeResult(store::Store& st, const TransferResult& r) {
  return st.WriteBWTest(r.RegionSlug, r.Direction, r.Bytes, r.Elapsed, r.Mbps, ms(r.IdleRTT),
                        ms(r.LoadedRTT));
}

SpeedTest RunBandwidth(const Context& ctx, store::Store* st, const Region& region, Sizes sizes) {
  auto [tctx, cancel] = withTimeout(ctx, kManualLimit);
  std::function<void()> endSelfLoad = st ? st->BeginSelfLoad() : std::function<void()>{};
  // Its destructor ends the self-load mark and the timeout context on each return path, the early
  // one included.
  struct Finally {
    std::function<void()>& end;
    CancelFunc& cancel;
    ~Finally() {
      if (end) end();
      cancel();
    }
  } finally{endSelfLoad, cancel};

  SpeedTest out;
  auto down = transfer(tctx, region, sizes.down, "down");
  if (!down) {
    out.Error = "download: " + down.error().text();
    return out;
  }
  out.Down = *down;
  // A failed write to the store does not fail the test.
  if (st) (void)writeResult(*st, *down);

  auto up = transfer(tctx, region, sizes.up, "up");
  if (up) {
    out.Up = *up;
    if (st) (void)writeResult(*st, *up);
  } else {
    out.Error = "upload: " + up.error().text();
  }

  const TransferResult* upRes = out.Up ? &*out.Up : nullptr;
  out.Verdict = st ? RecordBWResult(*st, &*out.Down, upRes) : JudgeBloat(&*out.Down, upRes);
  out.Region = region.Slug;
  return out;
}

}  // namespace velora::bandwidth
