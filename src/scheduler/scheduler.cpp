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
  auto start = [&](const LoopSpec& loopDef, std::function<void(SysTime)> fn) {
    const std::string name = loopDef.name;
    // A tick that throws costs that tick alone: the loop goes on with its next one.
    loopSet.add(
        "vl-" + name, loopDef.period,
        [this, name, paused = loopDef.idleWhilePaused, fn = std::move(fn)](SysTime tick) {
          // The verdict and now loops keep their own account of a pause.
          if (paused && name != "verdict" && name != "now" && st_.Paused()) return;
          fn(tick);
        },
        origin);
  };
  const std::map<std::string, std::function<void(SysTime)>> work = {
      {"family", [this](SysTime t) { familyTick(t); }},
      {"path", [this](SysTime t) { pathTick(t); }},
      {"ping", [this](SysTime t) { pingTick(t); }},
      {"tcpcheck", [this](SysTime t) { tcpcheckTick(t); }},
      {"trace", [this](SysTime t) { traceTick(t); }},
      {"http", [this](SysTime t) { httpTick(t); }},
      {"apps", [this](SysTime t) { appsTick(t); }},
      {"sample", [this](SysTime t) { sampleTick(t); }},
      {"dns", [this](SysTime t) { dnsLoopTick(t); }},
      {"gateway-refresh", [this](SysTime t) { gatewayRefreshTick(t); }},
      {"udp-window", [&udp](SysTime) { udp.flushCurrent(); }},
      {"verdict", [this](SysTime t) { verdictTick(t); }},
      {"now", [this](SysTime t) { nowTick(t); }},
      {"retain",
       [this](SysTime) {
         if (auto err = db_.Retain()) logf("retention: {}", err.text());
       }},
  };
  // The application loops are not added while no application is watched: the ping loop
  // starts them when the first one appears, on the same grid as the others, and they stay.
  std::vector<LoopSpec> appLoops;
  for (const auto& loopDef : loopTable(cfg_))
    if (std::string(loopDef.name) == "http" || std::string(loopDef.name) == "apps")
      appLoops.push_back(loopDef);
  startAppLoops_ = [&] {
    if (appLoopsStarted_.exchange(true)) return;
    for (const auto& loopDef : appLoops) start(loopDef, work.at(loopDef.name));
  };
  for (const auto& loopDef : loopTable(cfg_)) {
    const std::string name = loopDef.name;
    if (name == "http" || name == "apps") continue;
    // A loop whose work arrives with a later subsystem is not added until it has some.
    if (auto it = work.find(name); it != work.end()) start(loopDef, it->second);
    if (std::string(loopDef.name) == "gateway-refresh" && !cfg_.UDPAddr.empty())
      st_.setUDPTarget(UDPTarget{cfg_.Region, cfg_.UDPAddr});
    // The two long-running tasks: the UDP runner before its window loop, the automatic
    // speed test after it.
    std::lock_guard lk(loopsMu);
    if (stopping) continue;
    if (std::string(loopDef.name) == "gateway-refresh")
      tasks.emplace_back(guardedTask("vl-udp", [this, &udp] { udp.run(ctx_); }));
    if (std::string(loopDef.name) == "udp-window")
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
  return {
      {"family", 30s, false},
      {"path", 5s, false},
      {"ping", c.PingEvery, true},
      {"apps", 30s, true},
      {"tcpcheck", 10s, true},
      {"http", 10s, true},
      {"trace", c.TraceEvery, true},
      {"sample", c.SampleEvery, true},
      {"dns", std::min<Duration>(c.dnsEvery, kDNSRetryEvery), true},
      {"gateway-refresh", c.gatewayRefreshEvery, false},
      {"udp-window", 15s, false},
      {"verdict", c.VerdictEvery, true},
      {"now", kNowEvery, true},
      {"retain", c.RetainEvery, false},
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
