/*
 * Condenses the store's recent samples into one diagnose::Local. The work is layered:
 * runningAgentLocal finds the data folder, agentLocal opens the database there, and localFromStore
 * runs the queries. A source that yields nothing leaves its fields at their defaults, so a partly
 * filled record is a normal result.
 */
#include "app/local_record.h"

#include <filesystem>
#include <system_error>

#include "base/target_kind.h"
#include "config/config.h"
#include "netinfo/netinfo.h"
#include "store/stats.h"
#include "verdict/snapshot.h"

namespace velora::app {

namespace {

// Goes through whole microseconds to keep the fraction: 1234 µs gives 1.234, where a cast to
// milliseconds would give 1.
double toMS(Duration d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
}

}  // namespace

diagnose::Local localFromStore(store::Store& st, SysTime start) {
  diagnose::Local l;
  if (auto gw = store::PingStats(st, kindName(TargetKind::Class::Gateway), start)) {
    l.GwSent = gw->Sent;
    l.GwRecv = gw->Recv;
    l.GwLossPct = gw->LossPct();
    l.GwAvgMS = toMS(gw->AvgRTT);
  }
  verdict::Snapshot snap;
  if (auto inet = store::InetStats(st, start)) {
    l.InetSent = inet->Sent;
    l.InetLossPct = inet->LossPct();
    l.InetAvgMS = toMS(inet->AvgRTT);
    snap.InetSent = inet->Sent;
    snap.InetRecv = inet->Recv;
    snap.InetLossPct = inet->LossPct();
  }
  if (auto tcp = store::PingStatsKinds(st, kindNames(kTCPAnchors), start)) {
    snap.TCPSent = tcp->Sent;
    snap.TCPOK = tcp->Recv;
  }
  if (auto udp = store::UDPStats(st, start)) {
    snap.UDPSent = udp->Sent;
    snap.UDPRecv = udp->Recv;
    snap.UDPLossPct = udp->LossPct();
  }
  // Must follow the internet, TCP and UDP queries, since it judges from the counts they put in
  // snap.
  l.PingOnly = snap.PingOnly();
  if (auto wifi = store::WifiStats(st, start)) {
    l.WifiConnected = wifi->Connected;
    l.RSSI = wifi->AvgRSSI;
  }
  return l;
}

diagnose::Local agentLocal(const std::string& dir, SysTime now) {
  const std::string db = dir + "/agent.db";
  std::error_code ec;
  // With ec given, a failed check returns false instead of throwing, and so counts as no store.
  if (!std::filesystem::exists(db, ec)) return {};
  auto st = store::Store::OpenReadOnly(db);
  if (!st) return {};
  auto l = localFromStore(**st, now - kLocalWindow);
  (void)(*st)->Close();
  return l;
}

diagnose::Local runningAgentLocal() {
  auto dir = config::Dir();
  if (!dir) return {};
  auto l = agentLocal(*dir, std::chrono::system_clock::now());
  // Filled in even when agentLocal came back empty.
  l.Gateway = netinfo::DefaultGateway();
  return l;
}

}  // namespace velora::app
