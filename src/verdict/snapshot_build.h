#pragma once

#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "store/stats.h"
#include "store/store.h"
#include "verdict/snapshot.h"

namespace velora::verdict {

// What a snapshot needs from outside the store. The running agent answers from the
// scheduler's state (windows never reach back before its start or the last path change)
// and from the route to the primary internet anchor; tests give fixed answers. An empty
// member means a plain window of now − length, and no VPN.
struct SnapshotSources {
  std::function<SysTime(SysTime now, Duration window)> WindowStart;
  std::function<SysTime(SysTime now, Duration window)> SinceStart;
  std::function<bool()> ViaVPN;
};

// Everything one window's statistics read from the store, as the store answered. A query
// that failed leaves its reading at zero and its flag false.
struct WindowReadings {
  store::LossStat Gateway, Internet, TCP, ISPHop;
  bool UDPRead = false;
  store::UDPWindow UDP;
  store::DNSWindow DNS;  // always the last two minutes
  double InetJitterMS = 0;
  store::SpikeStat Spikes;
  store::WifiWindow Wifi;  // the last minute
  store::SysWindow Sys;    // the last minute
  bool ViaVPN = false;
  double GwRTTMS = 0;  // the last 90 s, only when the router answered
  double GwQuietMS = 0;
  store::NetPeakStat Peak;
  double DownCapMbps = 0, UpCapMbps = 0;
  // The first failure of a query a snapshot cannot do without: router, internet, Wi-Fi or
  // machine load.
  Error CoreErr;
};

// Reads every statistic of the window of that length ending at now, in a fixed order.
WindowReadings readWindow(store::Store& st, const SnapshotSources& src, SysTime now,
                          Duration window);
// The snapshot those readings make. Tainted is left false.
Snapshot snapshotOf(const WindowReadings& r);

// Fills a snapshot for the window of that length ending at now. A failing router,
// internet, Wi-Fi or machine-load query fails the build; any other failing query leaves its
// fields at zero. Tainted is left false: the verdict loop decides it.
Result<Snapshot> buildSnapshotWin(store::Store& st, const SnapshotSources& src, SysTime now,
                                  Duration window);
// The five-minute snapshot.
Result<Snapshot> buildSnapshot(store::Store& st, const SnapshotSources& src, SysTime now);

}  // namespace velora::verdict
