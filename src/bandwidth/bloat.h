#pragma once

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

// The event's detail text for a bloated verdict.
std::string bloatDetail(const BloatVerdict& v);

}  // namespace velora::bandwidth
