#include "scheduler/scheduler.h"

#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "scheduler/anchors.h"
#include "scheduler/bw_auto.h"
#include "scheduler/runner.h"
#include "scheduler/udp_runner.h"

namespace velora::scheduler {
namespace {

void applyDefaults(Config& c) {
  auto def = [](Duration& d, Duration v) {
    if (d <= Duration::zero()) d = v;
  };
  def(c.PingEvery, 1s);
  def(c.TraceEvery, 60s);
  def(c.SampleEvery, 10s);
  def(c.VerdictEvery, 30s);
  def(c.RetainEvery, 1h);
  if (!c.state) c.state = &state();
  if (!c.clock) c.clock = &c.state->clock();
  if (!c.resolve) c.resolve = systemResolve;
}

// One run's shared state and the loops' work.
class Scheduler {
 public:
  explicit Scheduler(const Config& cfg)
      : cfg_(cfg),
        st_(*cfg.state),
        family_(currentFamily()),
        registry_(*cfg.Store, cfg.resolve, [this] { return family_.load(); }),
        udp_(*cfg.Store, *cfg.state, *cfg.clock) {}

  void run(const Context& ctx) {
    for (const auto& a : anchorsFor(family_)) registry_.add(a.kind, a.addr);

    std::vector<std::jthread> tasks;
    auto loop = [&](const LoopSpec& spec, std::function<void(SysTime)> fn) {
      tasks.emplace_back([this, &ctx, spec, fn = std::move(fn)] {
        runLoop(ctx, *cfg_.clock, spec.period, [&](SysTime tick) {
          if (spec.idleWhilePaused && st_.Paused()) return;
          fn(tick);
        });
      });
    };
    for (const auto& spec : loopTable(cfg_)) {
      std::string name = spec.name;
      if (name == "ping") {
        loop(spec, [this](SysTime) { registry_.reconcile(st_); });
      } else if (name == "retain") {
        loop(spec, [this](SysTime) {
          if (auto err = cfg_.Store->Retain()) logf("retention: {}", err.text());
        });
      } else if (name == "udp-window") {
        loop(spec, [this](SysTime) { udp_.flushCurrent(); });
      } else {
        // The loop's work arrives with the subsystem it drives; it already keeps its
        // cadence and pause rule.
        loop(spec, [](SysTime) {});
      }
      if (name == "gateway-refresh" && !cfg_.UDPAddr.empty())
        st_.setUDPTarget(UDPTarget{cfg_.Region, cfg_.UDPAddr});
      // The two long-running tasks: the UDP runner before its window loop, the automatic
      // speed test after it.
      if (name == "gateway-refresh") tasks.emplace_back([this, &ctx] { udp_.run(ctx); });
      if (name == "udp-window")
        tasks.emplace_back([this, &ctx] {
          AutoSpeedTest t;
          t.clock = cfg_.clock;
          t.state = &st_;
          runAutoSpeedTest(ctx, *cfg_.Store, t);
        });
    }
    ctx.wait();
    tasks.clear();  // joins every loop
  }

 private:
  Config cfg_;
  State& st_;
  std::atomic<int> family_;
  Registry registry_;
  udpRunner udp_;
};

}  // namespace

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
      {"dns", 30s, true},
      {"gateway-refresh", 120s, false},
      {"udp-window", 15s, false},
      {"verdict", c.VerdictEvery, true},
      {"retain", c.RetainEvery, false},
  };
}

Error Run(const Context& ctx, Config cfg) {
  if (!cfg.Store) return Error("scheduler: no store");
  if (!cfg.Notifier) return Error("scheduler: no notifier");
  applyDefaults(cfg);
  cfg.state->MarkStarted();
  Scheduler s(cfg);
  s.run(ctx);
  return {};
}

}  // namespace velora::scheduler
