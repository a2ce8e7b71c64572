// The troubleshooter as the page drives it: one run at a time, started from what the user
// typed or picked, published after every step change for the page's polling.

#include <vector>

#include "app/app.h"
#include "app/settings.h"
#include "base/log.h"
#include "base/target_kind.h"
#include "base/thread.h"
#include "netinfo/netinfo.h"
#include "store/stats.h"
#include "verdict/snapshot.h"

namespace velora::app {

namespace {

constexpr const char* kAlreadyRunning = "A check is already running — it takes about 20 seconds.";

diagnose::Result runOf(const PageSources& page, const Context& ctx, const diagnose::Options& o,
                       const diagnose::Progress& p, const diagnose::Target& t, diagnose::Local l) {
  if (page.runTroubleshoot) return page.runTroubleshoot(ctx, o, p, t, std::move(l));
  return diagnose::Run(ctx, o, p, t, std::move(l));
}

}  // namespace

// The applications a user may name instead of an address: the watched-application
// presets, in preset order.
std::vector<diagnose::App> App::troubleshootAppList() {
  std::vector<diagnose::App> out;
  for (const auto& p : appPresets()) out.push_back({p.Key, p.Name, p.Host, p.Subject});
  return out;
}

nlohmann::json App::TroubleshootApps() {
  auto out = nlohmann::json::array();
  for (const auto& a : troubleshootAppList()) out.push_back({{"name", a.Name}, {"host", a.Host}});
  return out;
}

diagnose::Local App::troubleshootLocal() {
  auto& state = stateOf(page);
  diagnose::Local l;
  auto now = state.clock().now();
  auto start = state.WindowStart(now, std::chrono::minutes(5));
  l.WarmingUp = state.WarmingUp();
  l.Gateway = page.defaultGateway ? page.defaultGateway() : netinfo::DefaultGateway();
  auto store = st;
  if (!store) return l;
  auto toMS = [](Duration d) {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
  };
  if (auto gw = store::PingStats(*store, kindName(TargetKind::Class::Gateway), start)) {
    l.GwSent = gw->Sent;
    l.GwRecv = gw->Recv;
    l.GwLossPct = gw->LossPct();
    l.GwAvgMS = toMS(gw->AvgRTT);
  }
  verdict::Snapshot snap;
  if (auto inet = store::InetStats(*store, start)) {
    l.InetSent = inet->Sent;
    l.InetLossPct = inet->LossPct();
    l.InetAvgMS = toMS(inet->AvgRTT);
    snap.InetSent = inet->Sent;
    snap.InetRecv = inet->Recv;
    snap.InetLossPct = inet->LossPct();
  }
  if (auto tcp = store::PingStatsKinds(*store, kindNames(kTCPAnchors), start)) {
    snap.TCPSent = tcp->Sent;
    snap.TCPOK = tcp->Recv;
  }
  if (auto udp = store::UDPStats(*store, start)) {
    snap.UDPSent = udp->Sent;
    snap.UDPRecv = udp->Recv;
    snap.UDPLossPct = udp->LossPct();
  }
  l.PingOnly = snap.PingOnly();
  if (auto wifi = store::WifiStats(*store, state.SinceStart(now, std::chrono::seconds(60)))) {
    l.WifiConnected = wifi->Connected;
    l.RSSI = wifi->AvgRSSI;
  }
  return l;
}

std::string App::StartTroubleshoot(const std::string& input, bool regions) {
  auto target = diagnose::Parse(input, troubleshootAppList());
  if (!target) return target.error().text();

  auto& ts = troubleshooter_;
  std::jthread previous;
  Context runCtx;
  {
    std::lock_guard lk(ts.mu);
    if (ts.running) return kAlreadyRunning;
    ts.running = true;
    auto [c, cancel] = withCancel(Context::background());
    runCtx = c;
    ts.cancel = cancel;
    auto first = std::make_shared<diagnose::Result>();
    first->Target = target->Display;
    first->Running = true;
    ts.last = std::move(first);
    previous = std::move(ts.task);  // the last run's thread, already ending
  }
  previous = {};

  auto local = troubleshootLocal();
  std::lock_guard start(ts.mu);
  ts.task = std::jthread([this, runCtx, t = *target, local, regions] {
    nameThisThread("vl-troubleshoot");
    auto& tsr = troubleshooter_;
    diagnose::Options opts{regions, 0};
    auto result = runOf(
        page, runCtx, opts,
        [&tsr](const diagnose::Result& r) {
          auto copy = std::make_shared<const diagnose::Result>(r);
          std::lock_guard lk(tsr.mu);
          tsr.last = std::move(copy);
        },
        t, local);
    logf("troubleshoot: {} → {} in {:.1f}s", t.Display,
         result.Verdict ? result.Verdict->Title : std::string("no verdict"), result.TookS);
    auto final = std::make_shared<const diagnose::Result>(std::move(result));
    std::lock_guard lk(tsr.mu);
    tsr.last = std::move(final);
    tsr.running = false;
    tsr.cancel = {};
  });
  return "";
}

nlohmann::json App::TroubleshootState() {
  std::lock_guard lk(troubleshooter_.mu);
  nlohmann::json out{{"running", troubleshooter_.running}};
  if (troubleshooter_.last)
    out["result"] = nlohmann::json::parse(diagnose::toJSON(*troubleshooter_.last).dump());
  return out;
}

void App::ShowTroubleshoot() {
  startTask("vl-show-ts", [this] {
    if (showWindow)
      showWindow("troubleshoot");
    else
      navigate("troubleshoot");
  });
}

}  // namespace velora::app
