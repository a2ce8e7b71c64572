#pragma once

#include <algorithm>
#include <string>

#include "bandwidth/client.h"
#include "store/store.h"

namespace velora::bandwidth {

// The bufferbloat judgement of one speed test.
struct BloatVerdict {
  double DownAddedMs = -1;  // added latency in ms; -1 no data, -2 not judged
  double UpAddedMs = -1;
  bool Bloated = false;
  std::string Direction = "download";  // the worse direction: "download" or "upload"
  double IdleMs = 0;                   // that direction's idle and loaded round trips
  double LoadedMs = 0;
};

inline constexpr double kBloatMs = 100;
inline constexpr double kNotJudgedMbps = 2000;
inline constexpr double kNoData = -1;
inline constexpr double kNotJudged = -2;

// Judges the two directions of a speed test (either may be missing). Pure.
BloatVerdict JudgeBloat(const TransferResult* down, const TransferResult* up);

// Clears the old "bufferbloat" event, judges, and logs a "bufferbloat_test" event when
// the line is bloated.
BloatVerdict RecordBWResult(store::Store& st, const TransferResult* down, const TransferResult* up);

// The bufferbloat grade of a verdict, from the latency its worse judged direction added
// under load: "A" below 30 ms, "B" below 60, "C" below 100, "D" below 200 (bufferbloat
// from here on), "F" beyond; empty when neither direction was judged. Inline, so the
// speed test's JSON (read by the fuzz targets too) needs nothing of the store.
inline std::string bloatGrade(const BloatVerdict& v) {
  const double worst = std::max(v.DownAddedMs, v.UpAddedMs);
  if (worst < 0) return "";
  if (worst < 30) return "A";
  if (worst < 60) return "B";
  if (worst < kBloatMs) return "C";
  if (worst < 200) return "D";
  return "F";
}

// The event's detail text for a bloated verdict.
std::string bloatDetail(const BloatVerdict& v);

}  // namespace velora::bandwidth
