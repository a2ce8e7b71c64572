#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "notify/notifier.h"
#include "scheduler/probes.h"
#include "scheduler/registry.h"
#include "scheduler/state.h"
#include "store/store.h"

namespace velora::scheduler {

struct Config {
  std::shared_ptr<store::Store> Store;         // required
  std::shared_ptr<notify::Notifier> Notifier;  // required
  std::string Region;                          // only used with UDPAddr
  std::string UDPAddr;                         // host:port; empty leaves it to region selection
  Duration PingEvery{};                        // 1 s
  Duration TraceEvery{};                       // 60 s
  Duration SampleEvery{};                      // 10 s
  Duration VerdictEvery{};                     // 30 s
  Duration RetainEvery{};                      // 1 h

  // Seams for tests; the defaults are the real ones.
  State* state = nullptr;          // the process-wide state
  const Clock* clock = nullptr;    // the state's clock
  Resolver resolve;                // the system resolver
  std::shared_ptr<Probes> probes;  // the system's probes and readers
  std::string dnsProbeHost;        // the host the DNS loop resolves (the deployment's)
  Duration gatewayRefreshEvery{};  // 120 s
  Duration dnsEvery{};             // 30 s
};

// For the network-lab tests only: with VL_TEST_CADENCE=fast in the environment the
// verdict runs every 5 s, traces every 20 s, the gateway is re-resolved every 15 s and
// names are looked up every 10 s, so that a fault is judged within a minute or two. Anything else
// leaves the cadences alone.
void applyTestCadence(Config& cfg);

// What is wrong right now is judged this often, over the last half minute.
inline constexpr Duration kNowEvery = 5s;
// While name lookups fail they are retried this often until one answers; the DNS loop
// ticks at this pace and looks up once a DNS period while they succeed.
inline constexpr Duration kDNSRetryEvery = 5s;

// The periodic loops, in the order they start.
enum class LoopKind {
  Family,
  Path,
  Ping,
  Apps,
  TCPCheck,
  HTTP,
  Trace,
  Sample,
  DNS,
  GatewayRefresh,
  UDPWindow,
  Verdict,
  Now,
  Retain,
};

// One periodic loop: its name (its faults are logged as "vl-<name>: …"), its period,
// whether it skips its ticks while the agent is paused (the judgements go on and keep
// their own account of a pause), and whether it waits for the first watched application.
struct LoopSpec {
  LoopKind kind;
  const char* name;
  Duration period;
  bool idleWhilePaused;
  bool perApplication = false;
};
std::vector<LoopSpec> loopTable(const Config& cfg);

// Fills every field left empty or zero with its default.
void applyDefaults(Config& cfg);

// Runs the measuring engine until ctx ends; returns once every loop and task has stopped.
Error Run(const Context& ctx, Config cfg);

}  // namespace velora::scheduler
