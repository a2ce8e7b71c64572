#pragma once

// The state one run of the scheduler shares between its loops. Internal to the
// scheduler; the loops' work lives in reach.cpp, sampling.cpp and traces.cpp.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/thread.h"
#include "notify/debounced.h"
#include "scheduler/apps.h"
#include "scheduler/probes.h"
#include "scheduler/registry.h"
#include "scheduler/scheduler.h"
#include "scheduler/tasks.h"
#include "sysstat/net_usage.h"
#include "verdict/engine.h"
#include "verdict/now.h"
#include "verdict/snapshot_build.h"

namespace velora::scheduler {

class Scheduler {
 public:
  Scheduler(const Config& cfg, const Context& ctx);
  ~Scheduler();

  // Registers the anchors, starts every loop and returns once ctx has ended and every
  // loop and task has stopped.
  void run();

  // The loops' work, one call per tick (public so tests can drive single ticks).
  void gatewayStartup();
  void familyTick(SysTime t);
  void pathTick(SysTime t);
  void pingTick(SysTime t);
  void tcpcheckTick(SysTime t);
  void gatewayRefreshTick(SysTime t);
  void sampleTick(SysTime t);
  void dnsTick(SysTime t);
  void traceTick(SysTime t);
  void httpTick(SysTime t);
  void appsTick(SysTime t);
  void verdictTick(SysTime t);
  // The DNS loop's tick: one lookup each DNS period, and one every few seconds while they
  // fail, until one answers.
  void dnsLoopTick(SysTime t);
  // Judges the last half minute and publishes what is wrong right now.
  void nowTick(SysTime t);

  // Logs the already-cleared event that says when a connectivity problem ran and which
  // hop it began at.
  void summarizeDegradation(const std::string& kind, SysTime from, SysTime to);
  verdict::SnapshotSources snapshotSources();
  // Whether the last verdict tick judged tainted snapshots.
  bool lastTainted() const { return lastTainted_; }

  // The gateway to use: the first candidate that answers an echo, else the first one.
  std::string resolveGateway();
  // One echo now, waited for (never from the probe loop's thread).
  probe::Result pingNow(const IPAddr& ip, int seq, Duration timeout);
  // Up to three echoes with the given sequence numbers; true at the first reply.
  bool answersEcho(const IPAddr& ip, int firstSeq, Duration timeout);
  // After a trace toward the primary anchor: learns the ISP's first hop from it.
  void learnISPHop(const std::vector<probe::Hop>& hops);
  // The i-th of up to three echoes that decide whether addr is the ISP's first hop.
  void echoISPHop(const std::string& addr, const IPAddr& ip, int i);
  // Writes one trace round's hops under the target id.
  void writeHops(int64_t id, const std::vector<probe::Hop>& hops);

  Registry& registry() { return registry_; }
  TaskGroup& tasks() { return tasks_; }
  int family() const { return family_; }

 private:
  Config cfg_;
  Context ctx_;
  State& st_;
  store::Store& db_;
  Probes probes_;
  std::atomic<int> family_;
  Registry registry_;

  // Loop-owned state: each is touched by its one loop only.
  std::string lastPath_;                    // path loop
  std::map<std::string, int64_t> tcpIDs_;   // tcpcheck loop
  std::string lastWifiKey_, lastWifiName_;  // sample loop

  // Addresses that did not answer as ISP first hop, under the registry's own lock rule.
  std::mutex ispMu_;
  std::set<std::string> ispNoAnswer_;

  // Shared by the loops that notify, so one trouble is not told twice within the hour.
  std::shared_ptr<notify::Debounced> debounced_;
  verdict::Engine engine_{2, 1};
  SysTime lastVerdict_{};  // verdict loop
  SysTime holdUntil_{};    // verdict loop
  bool lastTainted_ = false;
  // Rule kinds the last run left active, continued until this run's windows are whole.
  std::set<std::string> carried_;  // verdict loop
  bool carriedRead_ = false;       // verdict loop

  // The DNS loop's last lookup and its failures in a row; the now loop reads them.
  SysTime lastDNS_{};  // dns loop
  std::atomic<int> dnsFailStreak_{0};
  std::atomic<int64_t> dnsLastAtMs_{0};
  std::atomic<double> dnsLastMS_{0};
  verdict::NowTracker nowTracker_;  // now loop
  // The sample loop's last machine load and Wi-Fi link; the now loop reads them.
  std::atomic<double> loadCPU_{0}, loadLowPriority_{0}, loadMem_{0};
  std::atomic<int64_t> loadAtMs_{0};
  std::atomic<bool> wifiSeen_{false}, wifiConnected_{false};

  HTTPCadence http_;                       // http loop
  std::map<std::string, AppRun> appRuns_;  // apps loop, by kind

  std::atomic<bool> googleTracing_{false};  // trace loop: a round toward dns_google runs

  // Starts the loops that only have work once an application is watched ("http", "apps");
  // set by run, called by the ping loop when the first one appears.
  std::function<void()> startAppLoops_;
  std::atomic<bool> appLoopsStarted_{false};

  // The jobs that may block (name look-ups, the gateway's echoes).
  Worker worker_{"vl-sched-jobs"};
  TaskGroup tasks_;
};

}  // namespace velora::scheduler
