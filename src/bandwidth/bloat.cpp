/*
 * Works out from a speed test's idle and loaded round trips how much delay a busy line adds, and
 * words the finding for the event log. RecordBWResult has JudgeBloat compare the two directions
 * and logs bloatDetail's text when the worse one reaches kBloatMs.
 */
#include "bandwidth/bloat.h"

#include <algorithm>

#include <fmt/format.h>

namespace velora::bandwidth {
namespace {

// Whole microseconds, in milliseconds.
double msOf(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

// medianDuration gives zero when no probe came back, so a zero round trip is no data. A loaded
// time below the idle one counts as 0, which keeps negative values for kNoData and kNotJudged.
double addedMs(const TransferResult* r) {
  if (!r || r->IdleRTT <= Duration::zero() || r->LoadedRTT <= Duration::zero()) return kNoData;
  // Near the test server's own limit the queue is the server's, not the user's line.
  if (r->Mbps >= kNotJudgedMbps) return kNotJudged;
  double ms = msOf(r->LoadedRTT - r->IdleRTT);
  return ms < 0 ? 0 : ms;
}

}  // namespace

BloatVerdict JudgeBloat(const TransferResult* down, const TransferResult* up) {
  BloatVerdict v;
  v.DownAddedMs = addedMs(down);
  v.UpAddedMs = addedMs(up);
  // Both markers are negative, so a measured direction beats one without data: -1 down and 40 up
  // gives upload. A tie stays with download.
  bool upWorse = v.UpAddedMs > v.DownAddedMs;
  v.Direction = upWorse ? "upload" : "download";
  double worst = upWorse ? v.UpAddedMs : v.DownAddedMs;
  const TransferResult* r = upWorse ? up : down;
  // If neither direction was judged, both times stay 0 and Bloated comes out false.
  if (worst >= 0 && r) {
    v.IdleMs = msOf(r->IdleRTT);
    v.LoadedMs = msOf(r->LoadedRTT);
  }
  v.Bloated = worst >= kBloatMs;
  return v;
}

std::string bloatDetail(const BloatVerdict& v) {
  const char* cause =
      v.Direction == "upload"
          ? "something on your network was uploading — a backup or photo sync is the usual cause"
          : "something on your network was downloading";
  return fmt::format(
      "During the {}, latency rose from {:.0f} ms to {:.0f} ms while the line was busy ({}). Delay "
      "this "
      "large under load is called bufferbloat, and it is the router's queue, not your speed — "
      "turning on "
      "SQM or \"Smart Queue\" in your router settings usually fixes it.",
      v.Direction, v.IdleMs, v.LoadedMs, cause);
}

BloatVerdict RecordBWResult(store::Store& st, const TransferResult* down,
                            const TransferResult* up) {
  (void)st.ClearEvent("bufferbloat");
  BloatVerdict v = JudgeBloat(down, up);
  if (v.Bloated)
    (void)st.LogEvent("bufferbloat_test", "warn",
                      "Speed test found bufferbloat on this connection.", bloatDetail(v));
  return v;
}

}  // namespace velora::bandwidth
