/*
 * Reads the store's statistics for one measurement window and copies them into the flat record
 * that the rules judge. buildSnapshot fixes the window at five minutes and calls buildSnapshotWin,
 * which runs readWindow, stops if that kept a core error, and otherwise passes the readings to
 * snapshotOf. A failed query does not end readWindow early, so the remaining readings are still
 * filled.
 */
#include "verdict/snapshot_build.h"

#include <string>
#include <vector>

#include "base/target_kind.h"

namespace velora::verdict {
namespace {

using K = TargetKind::Class;

// Counts whole microseconds before dividing, so fractions survive: 1500 µs gives 1.5, where a cast
// straight to milliseconds would give 1.
double ms(Duration d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

}  // namespace

WindowReadings readWindow(store::Store& st, const SnapshotSources& src, SysTime now,
                          Duration window) {
  // Calling an empty std::function throws, so an unset source falls back to plain subtraction.
  auto windowStart = [&](Duration w) {
    return src.WindowStart ? src.WindowStart(now, w) : now - w;
  };
  auto sinceStart = [&](Duration w) { return src.SinceStart ? src.SinceStart(now, w) : now - w; };
  const SysTime start = windowStart(window);
  WindowReadings r;
  // A core query's failure is kept; the others only leave their reading at zero.
  auto core = [&]<class T>(Result<T> got, T& into) {
    // A second core failure does not replace the first, so the error reported is the earliest in
    // query order.
    if (got)
      into = *got;
    else if (!r.CoreErr)
      r.CoreErr = got.error();
  };
  auto optional = [&]<class T>(Result<T> got, T& into) {
    if (got) into = *got;
  };

  core(store::PingStats(st, kindName(K::Gateway), start), r.Gateway);
  core(store::InetStats(st, start), r.Internet);
  r.ViaVPN = src.ViaVPN && src.ViaVPN();
  static const std::vector<std::string> kTCPKinds = kindNames(kTCPAnchors);
  optional(store::PingStatsKinds(st, kTCPKinds, start), r.TCP);
  // Read outside the helpers because success is recorded too: UDPRead tells a failed query from a
  // window without packets.
  if (auto udp = store::UDPStats(st, start)) {
    r.UDP = *udp;
    r.UDPRead = true;
  }
  optional(store::PingStats(st, kindName(K::ISPHop), start), r.ISPHop);
  // DNS is judged over two minutes whatever the window: lookups run only every 30 s.
  optional(store::DNSStats(st, windowStart(2min)), r.DNS);
  optional(store::PingJitterMS(st, kindName(K::DNSGoogle), start), r.InetJitterMS);
  optional(store::SpikeStats(st, start, 100), r.Spikes);

  const SysTime lastMinute = sinceStart(60s);
  core(store::WifiStats(st, lastMinute), r.Wifi);
  core(store::SysStats(st, lastMinute), r.Sys);

  // Without a single reply there is no mean to convert, and GwRTTMS stays 0.
  if (auto recent = store::PingStats(st, kindName(K::Gateway), windowStart(90s));
      recent && recent->Recv > 0)
    r.GwRTTMS = ms(recent->AvgRTT);
  // This start is taken from now directly, not through windowStart, so the source's limits do not
  // shorten the six hours.
  optional(store::PingQuietMS(st, kindName(K::Gateway), now - 6h, 0.1), r.GwQuietMS);
  optional(store::NetPeak(st, lastMinute), r.Peak);
  r.DownCapMbps = store::BWCapacity(st, "down").value_or(0);
  r.UpCapMbps = store::BWCapacity(st, "up").value_or(0);
  return r;
}

Snapshot snapshotOf(const WindowReadings& r) {
  Snapshot s;
  s.GwSent = r.Gateway.Sent;
  s.GwRecv = r.Gateway.Recv;
  s.GwLossPct = r.Gateway.LossPct();
  s.InetSent = r.Internet.Sent;
  s.InetRecv = r.Internet.Recv;
  s.InetLossPct = r.Internet.LossPct();
  s.InetAvgMS = ms(r.Internet.AvgRTT);
  s.ViaVPN = r.ViaVPN;
  // TCP connects arrive in the same LossStat shape as pings, so Recv is the number of connects
  // that succeeded.
  s.TCPSent = r.TCP.Sent;
  s.TCPOK = r.TCP.Recv;
  s.UDPSent = r.UDP.Sent;
  s.UDPRecv = r.UDP.Recv;
  s.UDPLossPct = r.UDP.LossPct();
  s.UDPJitterMS = r.UDP.JitterMS;
  s.UDPAvgMS = r.UDP.AvgMS;
  s.IspSent = r.ISPHop.Sent;
  s.IspRecv = r.ISPHop.Recv;
  s.IspLossPct = r.ISPHop.LossPct();
  s.DNSSent = r.DNS.Sent;
  s.DNSOK = r.DNS.OK;
  s.DNSAvgMS = r.DNS.AvgMS;
  s.InetJitterMS = r.InetJitterMS;
  s.SpikePct = r.Spikes.Pct;
  s.SpikeMaxMS = r.Spikes.MaxMS;
  s.SpikeSamples = r.Spikes.Samples;
  s.WifiConnected = r.Wifi.Connected;
  s.RSSI = r.Wifi.AvgRSSI;
  s.Noise = r.Wifi.AvgNoise;
  s.MaxCPU = r.Sys.MaxCPU;
  s.MaxMem = r.Sys.MaxMem;
  s.GwRTTMS = r.GwRTTMS;
  s.GwQuietMS = r.GwQuietMS;
  s.RxMbps = r.Peak.RxMbps;
  s.TxMbps = r.Peak.TxMbps;
  s.DownCapMbps = r.DownCapMbps;
  s.UpCapMbps = r.UpCapMbps;
  return s;
}

Result<Snapshot> buildSnapshotWin(store::Store& st, const SnapshotSources& src, SysTime now,
                                  Duration window) {
  auto r = readWindow(st, src, now, window);
  // Checked before the conversion, so zeros left by a failed core query are not handed out as
  // measurements.
  if (r.CoreErr) return r.CoreErr;
  return snapshotOf(r);
}

Result<Snapshot> buildSnapshot(store::Store& st, const SnapshotSources& src, SysTime now) {
  return buildSnapshotWin(st, src, now, 5min);
}

}  // namespace velora::verdict
