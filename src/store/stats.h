#pragma once

// Window statistics: each summarises one table from a start instant up to the newest row.
// The verdict loop, the live status, the application cards and the report read these.
// Where a statistic judges the network (loss, jitter, spikes, DNS, throughput peaks,
// real-time UDP) it leaves out the samples the agent took while loading the line itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/target_kind.h"
#include "base/time.h"
#include "store/store.h"

namespace velora::store {

struct LossStat {
  int Sent = 0;
  int Recv = 0;
  Duration AvgRTT{0};  // mean round trip of the answered probes, whole microseconds

  // 0 when nothing was sent; not clamped.
  double LossPct() const { return Sent == 0 ? 0.0 : double(Sent - Recv) * 100.0 / Sent; }
};

struct WifiWindow {
  int Samples = 0;
  bool Connected = false;
  int AvgRSSI = 0;   // dBm; 0 = no signal reported
  int AvgNoise = 0;  // dBm; 0 = no noise level reported
};

struct SysWindow {
  int Samples = 0;
  double MaxCPU = 0;
  double MaxMem = 0;
};

struct DNSWindow {
  int Sent = 0;
  int OK = 0;
  double AvgMS = 0;
};

struct SpikeStat {
  int Samples = 0;
  double Pct = 0;
  double MaxMS = 0;
};

struct NetPeakStat {
  double RxMbps = 0;
  double TxMbps = 0;
};

struct AppHTTPAvg {
  int Samples = 0;
  double DNSMS = 0, TCPMS = 0, TLSMS = 0, LatMS = 0, XferMS = 0, TTFBMS = 0, TTLBMS = 0;
};

struct AppPageAvg {
  int Samples = 0;
  double XferMS = 0;
  double TTLBMS = 0;
};

struct UDPWindow {
  int Sent = 0;
  int Recv = 0;
  double AvgMS = 0;
  double JitterMS = 0;
  std::string Region;
  int Unreachable = 0;  // windows in which packets went out and none came back

  // 0 when nothing was sent; never below 0 (late replies can outnumber requests).
  double LossPct() const {
    if (Sent == 0) return 0.0;
    double p = 100.0 * double(Sent - Recv) / Sent;
    return p < 0 ? 0.0 : p;
  }
};

// Pings of one target kind: raw samples plus the minute roll-ups of older history.
Result<LossStat> PingStats(Store& st, std::string_view kind, SysTime start);
// Raw samples of several kinds together (the TCP fallbacks).
Result<LossStat> PingStatsKinds(Store& st, const std::vector<std::string>& kinds, SysTime start);
// The best internet anchor's counts, with the mean round trip of every anchor that answered.
Result<LossStat> InetStats(Store& st, SysTime start);
// Mean absolute difference between consecutive answered round trips, in ms.
Result<double> PingJitterMS(Store& st, std::string_view kind, SysTime start);
// Round trips above thresholdMS on the least spiky anchor.
Result<SpikeStat> SpikeStats(Store& st, SysTime start, double thresholdMS);
// The q-quantile of the per-minute mean round trips, in ms.
Result<double> PingQuietMS(Store& st, std::string_view kind, SysTime start, double q);
Result<WifiWindow> WifiStats(Store& st, SysTime start);
Result<SysWindow> SysStats(Store& st, SysTime start);
Result<DNSWindow> DNSStats(Store& st, SysTime start);
Result<NetPeakStat> NetPeak(Store& st, SysTime start);
// The newest measured capacity in that direction ("down" or "up"); empty when none was
// measured. Never fails: a failed read is as good as no measurement.
std::optional<double> BWCapacity(Store& st, std::string_view dir);
Result<UDPWindow> UDPStats(Store& st, SysTime start);
Result<AppHTTPAvg> AppHTTPStats(Store& st, std::string_view kind, SysTime start);
Result<AppPageAvg> AppPageStats(Store& st, std::string_view kind, SysTime start);

}  // namespace velora::store
