#pragma once

// Chart series and the per-hop table of a traced path. A series groups one table into
// buckets of a fixed length, aligned to multiples of the length since the Unix epoch (so
// two charts with the same length line up whatever their start); an empty bucket is left
// out, so charts show a gap rather than a zero. Charts show everything measured: nothing
// here leaves out the samples of a speed test.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/store.h"

namespace velora::store {

struct SeriesPoint {
  int64_t T = 0;  // bucket start, Unix seconds
  double V = 0;

  bool operator==(const SeriesPoint&) const = default;
};

struct PhasePoint {
  int64_t T = 0;                                        // bucket start, Unix seconds
  double DNS = 0, TCP = 0, TLS = 0, Lat = 0, Xfer = 0;  // mean phase times, ms
  bool XferOK = false;  // some check of the bucket measured a transfer
};

struct HopRow {
  int Hop = 0;
  std::vector<std::string> Addrs;  // every address that answered at this hop
  int Sent = 0;
  double LossPct = 0;
  double AvgMS = 0;  // 0 when the hop never answered
};

using Series = std::vector<SeriesPoint>;

// Mean round trip of the answered pings, ms.
Result<Series> PingSeries(Store& st, std::string_view kind, SysTime start, Duration bucket);
Result<Series> LossSeries(Store& st, std::string_view kind, SysTime start, Duration bucket);
// Per bucket the loss of whichever internet anchor lost least: one anchor that filters
// pings does not make the internet look lossy while another answers.
Result<Series> LossSeriesInet(Store& st, SysTime start, Duration bucket);
// metric "jitter" gives the receive-weighted jitter in ms; anything else the loss percent.
// Windows in which nothing came back are left out.
Result<Series> UDPSeries(Store& st, std::string_view metric, SysTime start, Duration bucket);
// Mean signal of the connected samples that reported one, dBm.
Result<Series> WifiSeries(Store& st, SysTime start, Duration bucket);
Result<Series> MemSeries(Store& st, SysTime start, Duration bucket);
Result<Series> SysSeries(Store& st, SysTime start, Duration bucket);
// direction "tx" gives the transmit rate; anything else the receive rate (Mbit/s).
Result<Series> NetSeries(Store& st, std::string_view direction, SysTime start, Duration bucket);
Result<std::vector<PhasePoint>> AppPhaseSeries(Store& st, std::string_view kind, SysTime start,
                                               Duration bucket);
// The traces of one target kind since start, one row per hop number in ascending order.
Result<std::vector<HopRow>> HopTable(Store& st, std::string_view kind, SysTime start);

}  // namespace velora::store
