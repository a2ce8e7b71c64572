#include "scheduler/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "scheduler/anchors.h"
#include "scheduler/bw_auto.h"
#include "scheduler/loop_set.h"
#include "scheduler/run_state.h"
#include "scheduler/runner.h"
#include "scheduler/udp_runner.h"

namespace velora::scheduler {
namespace {

#if __has_include("deployment_settings.h")
#include "deployment_settings.h"
#endif
#ifdef VELORA_DNS_PROBE_HOST
constexpr const char* kDNSProbeHost = VELORA_DNS_PROBE_HOST;
#else
// One stable, widely used public web host whose name servers answer from everywhere.
constexpr const char* kDNSProbeHost = "www.google.com";
#endif

// How many of the periodic loops' ticks may run at once. Most hand their probes to the
// probe loop and return within a millisecond; the DNS lookup (up to its 3 s timeout), a
// judgement's reads and the hourly retention are the ones that wait.
constexpr int kLoopWorkers = 3;

}  // namespace

void applyDefaults(Config& c) {
  auto def = [](Duration& d, Duration v) {
    if (d <= Duration::zero()) d = v;
  };
  def(c.PingEvery, 1s);
  def(c.TraceEvery, 60s);
  def(c.SampleEvery, 10s);
  def(c.VerdictEvery, 30s);
  def(c.RetainEvery, 1h);
  def(c.gatewayRefreshEvery, 120s);
  def(c.dnsEvery, 30s);
  if (!c.state) c.state = &state();
  if (!c.clock) c.clock = &c.state->clock();
  if (!c.resolve) c.resolve = systemResolve;
  if (!c.probes) c.probes = std::make_shared<Probes>(Probes::system(*c.clock));
  if (c.dnsProbeHost.empty()) c.dnsProbeHost = kDNSProbeHost;
}

Scheduler::Scheduler(const Config& cfg, const Context& ctx)
    : cfg_(cfg),
      ctx_(ctx),
      st_(*cfg.state),
      db_(*cfg.Store),
      probes_(*cfg.probes),
      family_(probes_.internetFamily()),
      registry_(*cfg.Store, cfg.resolve, [this] { return family_.load(); }),
      debounced_(notify::NewDebounced(cfg.Notifier, 1h, *cfg.clock)) {}

Scheduler::~Scheduler() {
  tasks_.wait();
}

void Scheduler::run() {
  for (const auto& a : anchorsFor(family_)) registry_.add(a.kind, a.addr);
  lastDNS_ = cfg_.clock->now();  // the first lookup one DNS period after the start
  worker_.submit(tasks_.tracked([this] { gatewayStartup(); }));

  // Keeps the real-time echo prober; the "udp-window" loop stores its summaries.
  udpRunner udp(db_, st_, *cfg_.clock);
  // The periodic loops share a timer and a few workers; the two long-running tasks below
  // keep threads of their own.
  LoopSet loopSet(ctx_, *cfg_.clock, kLoopWorkers, "vl-loops");
  std::mutex loopsMu;  // tasks and stopping: the ping loop may start the application loops
  std::vector<std::jthread> tasks;
  bool stopping = false;
  const SteadyTime origin = cfg_.clock->steadyNow();
  auto work = [&](LoopKind kind) -> std::function<void(SysTime)> {
    switch (kind) {
      case LoopKind::Family:
        return [this](SysTime t) { familyTick(t); };
      case LoopKind::Path:
        return [this](SysTime t) { pathTick(t); };
      case LoopKind::Ping:
        return [this](SysTime t) { pingTick(t); };
      case LoopKind::Apps:
        return [this](SysTime t) { appsTick(t); };
      case LoopKind::TCPCheck:
        return [this](SysTime t) { tcpcheckTick(t); };
      case LoopKind::HTTP:
        return [this](SysTime t) { httpTick(t); };
      case LoopKind::Trace:
        return [this](SysTime t) { traceTick(t); };
      case LoopKind::Sample:
        return [this](SysTime t) { sampleTick(t); };
      case LoopKind::DNS:
        return [this](SysTime t) { dnsLoopTick(t); };
      case LoopKind::GatewayRefresh:
        return [this](SysTime t) { gatewayRefreshTick(t); };
      case LoopKind::UDPWindow:
        return [&udp](SysTime) { udp.flushCurrent(); };
      case LoopKind::Verdict:
        return [this](SysTime t) { verdictTick(t); };
      case LoopKind::Now:
        return [this](SysTime t) { nowTick(t); };
      case LoopKind::Retain:
        return [this](SysTime) {
          if (auto err = db_.Retain()) logf("retention: {}", err.text());
        };
    }
    return [](SysTime) {};
  };
  // A tick that throws costs that tick alone: the loop goes on with its next one.
  auto start = [&](const LoopSpec& loopDef) {
    loopSet.add(
        std::string("vl-") + loopDef.name, loopDef.period,
        [this, paused = loopDef.idleWhilePaused, fn = work(loopDef.kind)](SysTime tick) {
          if (paused && st_.Paused()) return;
          fn(tick);
        },
        origin);
  };
  const std::vector<LoopSpec> table = loopTable(cfg_);
  // The application loops are not added while no application is watched: the ping loop
  // starts them when the first one appears, on the same grid as the others, and they stay.
  startAppLoops_ = [&] {
    if (appLoopsStarted_.exchange(true)) return;
    for (const auto& loopDef : table)
      if (loopDef.perApplication) start(loopDef);
  };
  for (const auto& loopDef : table) {
    if (loopDef.perApplication) continue;
    start(loopDef);
    if (loopDef.kind == LoopKind::GatewayRefresh && !cfg_.UDPAddr.empty())
      st_.setUDPTarget(UDPTarget{cfg_.Region, cfg_.UDPAddr});
    // The two long-running tasks: the UDP runner before its window loop, the automatic
    // speed test after it.
    std::lock_guard lk(loopsMu);
    if (stopping) continue;
    if (loopDef.kind == LoopKind::GatewayRefresh)
      tasks.emplace_back(guardedTask("vl-udp", [this, &udp] { udp.run(ctx_); }));
    if (loopDef.kind == LoopKind::UDPWindow)
      tasks.emplace_back(guardedTask("vl-autospeed", [this] {
        AutoSpeedTest t;
        t.clock = cfg_.clock;
        t.state = &st_;
        runAutoSpeedTest(ctx_, db_, t);
      }));
  }
  if (!st_.customTargets().empty()) startAppLoops_();
  ctx_.wait();
  std::vector<std::jthread> ending;
  {
    std::lock_guard lk(loopsMu);
    stopping = true;
    ending.swap(tasks);
  }
  loopSet.stop();  // waits for the ticks running
  ending.clear();  // joins the long-running tasks
  startAppLoops_ = nullptr;
  tasks_.wait();
}

std::vector<LoopSpec> loopTable(const Config& c) {
  using K = LoopKind;
  return {
      {K::Family, "family", 30s, false},
      {K::Path, "path", 5s, false},
      {K::Ping, "ping", c.PingEvery, true},
      {K::Apps, "apps", 30s, true, true},
      {K::TCPCheck, "tcpcheck", 10s, true},
      {K::HTTP, "http", 10s, true, true},
      {K::Trace, "trace", c.TraceEvery, true},
      {K::Sample, "sample", c.SampleEvery, true},
      {K::DNS, "dns", std::min<Duration>(c.dnsEvery, kDNSRetryEvery), true},
      {K::GatewayRefresh, "gateway-refresh", c.gatewayRefreshEvery, false},
      {K::UDPWindow, "udp-window", 15s, false},
      {K::Verdict, "verdict", c.VerdictEvery, false},
      {K::Now, "now", kNowEvery, false},
      {K::Retain, "retain", c.RetainEvery, false},
  };
}

void applyTestCadence(Config& cfg) {
  const char* v = std::getenv("VL_TEST_CADENCE");
  if (!v || std::string(v) != "fast") return;
  cfg.VerdictEvery = 5s;
  cfg.TraceEvery = 20s;
  cfg.gatewayRefreshEvery = 15s;
  cfg.dnsEvery = 10s;
  // The crash tests kill the agent while retention rolls history up, so it runs often.
  if (const char* r = std::getenv("VL_TEST_RETAIN_SECONDS")) {
    int secs = std::atoi(r);
    if (secs > 0) cfg.RetainEvery = std::chrono::seconds(secs);
  }
}

Error Run(const Context& ctx, Config cfg) {
  if (!cfg.Store) return Error("scheduler: no store");
  if (!cfg.Notifier) return Error("scheduler: no notifier");
  applyDefaults(cfg);
  cfg.state->MarkStarted();
  Scheduler s(cfg, ctx);
  s.run();
  return {};
}

}  // namespace velora::scheduler
