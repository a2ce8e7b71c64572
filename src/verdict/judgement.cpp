#include "verdict/judgement.h"

#include "base/target_kind.h"

namespace velora::verdict {
namespace {

constexpr Duration kTraceLookback = 30min;

// Calls recover as soon as a bad spell is over: a graded 90 s window replaces a
// five-minute one that is ungraded or worse.
bool recentCallWins(const std::string& q5, const std::string& q90) {
  return !q90.empty() && (q5.empty() || gradeWeight(q5) > gradeWeight(q90));
}

// The first hop of the trace toward the primary anchor that can stand for the ISP: past
// the router, probed often enough, and not the anchor itself.
void ispHopFromTraces(store::Store& st, SysTime now, Judgement& j) {
  auto rows = store::HopTable(st, kindName(TargetKind::Class::DNSGoogle), now - kTraceLookback);
  if (!rows || rows->empty()) return;
  j.ISPHopSource = "none";
  for (const auto& r : *rows) {
    if (r.Hop < 2 || r.Sent < 3 || r.Addrs.empty() || isAnchorAddress(r.Addrs.front())) continue;
    j.ISPHopSource = "trace";
    j.TraceHop = r;
    return;
  }
}

}  // namespace

Judgement judge(store::Store& st, const SnapshotSources& src, SysTime now) {
  Judgement j;
  j.At = now;
  j.Readings = readWindow(st, src, now, 5min);
  j.Long = snapshotOf(j.Readings);
  if (j.Readings.CoreErr) {
    j.Err = j.Readings.CoreErr;
    j.Short = j.Long;
    j.Overall = GradeRecovering(j.Long, j.Short);
    j.Call = j.Readings.UDP;
    j.CallQuality = j.Long.CallQuality();
    return j;
  }
  auto recent = readWindow(st, src, now, 90s);
  j.ShortErr = recent.CoreErr;
  j.Short = j.ShortErr ? j.Long : snapshotOf(recent);

  j.Overall = GradeRecovering(j.Long, j.Short);

  j.Call = j.Readings.UDP;
  j.CallQuality = j.Long.CallQuality();
  Snapshot callWin = j.Long;
  if (!j.ShortErr && recent.UDPRead && recentCallWins(j.CallQuality, j.Short.CallQuality())) {
    j.Call = recent.UDP;
    j.CallQuality = j.Short.CallQuality();
    callWin = j.Short;
  }

  // ICMP filtering is told from the five-minute internet and TCP counts and the call
  // window that was chosen.
  Snapshot ps = j.Long;
  ps.UDPSent = callWin.UDPSent;
  ps.UDPRecv = callWin.UDPRecv;
  ps.UDPLossPct = callWin.UDPLossPct;
  ps.UDPJitterMS = callWin.UDPJitterMS;
  ps.UDPAvgMS = callWin.UDPAvgMS;
  j.PingOnly = ps.PingOnly();

  const double countedLoss = j.PingOnly ? 0.0 : j.Long.InetLossPct;
  j.ISPHopBenign = countedLoss < 2;
  if (j.Readings.ISPHop.Sent >= 1)
    j.ISPHopSource = "ping";
  else
    ispHopFromTraces(st, now, j);
  return j;
}

}  // namespace velora::verdict
