// The now loop: every few seconds the last half minute is judged (verdict::judgeNow) and
// what is wrong right now is published for the page and the tray, beside the verdict
// loop's five-minute record.
#include "base/log.h"
#include "base/target_kind.h"
#include "scheduler/anchors.h"
#include "scheduler/run_state.h"
#include "store/stats.h"

namespace velora::scheduler {
namespace {

using K = TargetKind::Class;

constexpr Duration kNowWindow = 30s;
constexpr Duration kNowRecent = 10s;

}  // namespace

void Scheduler::nowTick(SysTime t) {
  // Paused, nothing is measured: nothing is wrong "now", and nothing carries over.
  if (st_.Paused()) {
    nowTracker_.reset();
    st_.clearNow();
    return;
  }
  verdict::NowReadings r;
  r.At = t;
  const SysTime half = st_.WindowStart(t, kNowWindow), recent = st_.WindowStart(t, kNowRecent);
  auto read = [&](Result<store::LossStat> got, store::LossStat& into) {
    if (got) into = *got;
  };
  read(store::PingStats(db_, kindName(K::Gateway), half), r.Gateway);
  read(store::InetStats(db_, half), r.Internet);
  read(store::PingStats(db_, kindName(K::ISPHop), half), r.ISPHop);
  read(store::PingStats(db_, kindName(K::Gateway), recent), r.GatewayRecent);
  read(store::InetStats(db_, recent), r.InternetRecent);
  read(store::PingStats(db_, kindName(K::ISPHop), recent), r.ISPHopRecent);
  if (auto w = store::WifiStats(db_, st_.SinceStart(t, 60s))) {
    r.WifiConnected = w->Connected;
    r.RSSI = w->AvgRSSI;
  }
  r.DNSFailStreak = dnsFailStreak_;
  r.DNSLastMS = dnsLastMS_;
  if (int64_t at = dnsLastAtMs_; at != 0) r.DNSLastAt = fromUnixMs(at);
  // ICMP filtering and the tunnel are the five-minute judgement's: steady properties of
  // the network that half a minute is too short to tell.
  if (auto j = st_.latestJudgement()) {
    r.PingOnly = j->PingOnly;
    r.ViaVPN = j->Long.ViaVPN;
    r.GatewayQuietMS = j->Long.GwQuietMS;
  }
  // The computer's own link: the adapter that leads to the internet and whether it has
  // its link; none leads out when neither a route nor a gateway does.
  if (probes_.pathVia) {
    const auto path = probes_.pathVia(anchorsFor(family_)[0].addr);
    if (!path.iface.empty()) {
      r.LinkAdapter = path.iface;
      if (auto up = probes_.linkUp ? probes_.linkUp(path.iface) : std::nullopt)
        r.Link = *up ? "up" : "down";
    } else if (probes_.gatewayCandidates && probes_.gatewayCandidates().empty()) {
      r.Link = "none";
    }
  }
  r.WifiDropped = wifiSeen_ && !wifiConnected_;
  if (int64_t at = loadAtMs_; at != 0) {
    r.LoadAt = fromUnixMs(at);
    r.CPUPct = loadCPU_;
    r.LowPriorityCPUPct = loadLowPriority_;
    r.MemPct = loadMem_;
  }

  auto v = verdict::judgeNow(r);
  // While warming up or re-measuring a new path, nothing is judged yet.
  if (st_.WarmingUp()) v = verdict::NowVerdict{t, false, {}, "good"};
  auto s = nowTracker_.tick(v);
  s.DNSFailStreak = r.DNSFailStreak;
  if (v.Judged) s.HalfMinute = verdict::gradeHalfMinute(r);
  st_.publishNow(std::move(s), t + std::chrono::duration_cast<SysTime::duration>(3 * kNowEvery));
}

}  // namespace velora::scheduler
