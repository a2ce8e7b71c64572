#include "verdict/snapshot_build.h"

#include <string>
#include <vector>

#include "store/stats.h"

namespace velora::verdict {
namespace {

using K = TargetKind::Class;

double ms(Duration d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

}  // namespace

Result<Snapshot> buildSnapshotWin(store::Store& st, const SnapshotSources& src, SysTime now,
                                  Duration window) {
  auto windowStart = [&](Duration w) {
    return src.WindowStart ? src.WindowStart(now, w) : now - w;
  };
  auto sinceStart = [&](Duration w) { return src.SinceStart ? src.SinceStart(now, w) : now - w; };
  const SysTime start = windowStart(window);
  Snapshot s;

  auto gw = store::PingStats(st, kindName(K::Gateway), start);
  if (!gw) return gw.error();
  s.GwSent = gw->Sent;
  s.GwRecv = gw->Recv;
  s.GwLossPct = gw->LossPct();

  auto inet = store::InetStats(st, start);
  if (!inet) return inet.error();
  s.InetSent = inet->Sent;
  s.InetRecv = inet->Recv;
  s.InetLossPct = inet->LossPct();
  s.InetAvgMS = ms(inet->AvgRTT);

  s.ViaVPN = src.ViaVPN && src.ViaVPN();

  static const std::vector<std::string> kTCPKinds = kindNames(kTCPAnchors);
  if (auto tcp = store::PingStatsKinds(st, kTCPKinds, start)) {
    s.TCPSent = tcp->Sent;
    s.TCPOK = tcp->Recv;
  }
  if (auto udp = store::UDPStats(st, start)) {
    s.UDPSent = udp->Sent;
    s.UDPRecv = udp->Recv;
    s.UDPLossPct = udp->LossPct();
    s.UDPJitterMS = udp->JitterMS;
    s.UDPAvgMS = udp->AvgMS;
  }
  if (auto isp = store::PingStats(st, kindName(K::ISPHop), start)) {
    s.IspSent = isp->Sent;
    s.IspRecv = isp->Recv;
    s.IspLossPct = isp->LossPct();
  }
  // DNS is judged over two minutes whatever the window: lookups run only every 30 s.
  if (auto dns = store::DNSStats(st, windowStart(2min))) {
    s.DNSSent = dns->Sent;
    s.DNSOK = dns->OK;
    s.DNSAvgMS = dns->AvgMS;
  }
  if (auto j = store::PingJitterMS(st, kindName(K::DNSGoogle), start)) s.InetJitterMS = *j;
  if (auto sp = store::SpikeStats(st, start, 100)) {
    s.SpikePct = sp->Pct;
    s.SpikeMaxMS = sp->MaxMS;
    s.SpikeSamples = sp->Samples;
  }

  const SysTime lastMinute = sinceStart(60s);
  auto wifi = store::WifiStats(st, lastMinute);
  if (!wifi) return wifi.error();
  s.WifiConnected = wifi->Connected;
  s.RSSI = wifi->AvgRSSI;
  s.Noise = wifi->AvgNoise;

  auto sys = store::SysStats(st, lastMinute);
  if (!sys) return sys.error();
  s.MaxCPU = sys->MaxCPU;
  s.MaxMem = sys->MaxMem;

  if (auto recent = store::PingStats(st, kindName(K::Gateway), windowStart(90s));
      recent && recent->Recv > 0)
    s.GwRTTMS = ms(recent->AvgRTT);
  if (auto quiet = store::PingQuietMS(st, kindName(K::Gateway), now - 6h, 0.1))
    s.GwQuietMS = *quiet;
  if (auto peak = store::NetPeak(st, lastMinute)) {
    s.RxMbps = peak->RxMbps;
    s.TxMbps = peak->TxMbps;
  }
  s.DownCapMbps = store::BWCapacity(st, "down").value_or(0);
  s.UpCapMbps = store::BWCapacity(st, "up").value_or(0);
  return s;
}

Result<Snapshot> buildSnapshot(store::Store& st, const SnapshotSources& src, SysTime now) {
  return buildSnapshotWin(st, src, now, 5min);
}

}  // namespace velora::verdict
