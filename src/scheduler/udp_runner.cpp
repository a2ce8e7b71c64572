/*
 * Keeps one echo prober running for the current UDP target and stores its window summaries under
 * the target's region. The runner waits for an address, swaps in a new prober, then starts one
 * thread that repeats the prober's runs and one that forwards reconnect signals; a changed address
 * ends both before the next round. The window loop flushes from another thread, so the prober and
 * its region are shared under one mutex.
 */
#include "scheduler/udp_runner.h"

#include <thread>

#include "base/log.h"
#include "base/thread.h"

namespace velora::scheduler {

void SetUDPTarget(State& st, const std::string& region, const std::string& addr) {
  // Only the address counts: a new region with the same address is stored without waking the
  // runner.
  bool changed = st.udpTarget().addr != addr;
  st.setUDPTarget(UDPTarget{region, addr});
  if (changed) st.udpTargetSignal().send();
}

UDPTarget udpTargetNow(const State& st) {
  return st.udpTarget();
}

void udpRunner::flush(const std::shared_ptr<udpprobe::Prober>& p, const std::string& slug) {
  if (!p) return;
  udpprobe::WindowStats w = p->Window();
  if (w.Sent > 0) {
    if (auto err = st_.WriteUDPStats(slug, w.Sent, w.Recv, w.Avg, w.P95, w.Jitter))
      logf("udp: {}", err.text());
  }
  // Probes lost inside an interruption go in a row of their own: the statistics count it
  // as an unreachable window instead of mixing it into loss and jitter.
  if (w.Outage > 0) {
    if (auto err = st_.WriteUDPStats(slug, w.Outage, 0, Duration::zero(), Duration::zero(),
                                     Duration::zero()))
      logf("udp: {}", err.text());
  }
}

void udpRunner::flushCurrent() {
  std::shared_ptr<udpprobe::Prober> p;
  std::string slug;
  {
    // Prober and region are copied together so the row gets the matching slug, and the store is
    // written after the lock is released.
    std::lock_guard lk(mu_);
    p = cur_;
    slug = region_;
  }
  flush(p, slug);
}

void probeTask(const Context& ctx, const std::function<Error(const Context&)>& runOnce,
               const std::string& addr, const Clock& clock) {
  Duration backoff = kProbeBackoffStart;
  bool silenceLogged = false;
  while (!ctx.done()) {
    Error err = runOnce(ctx);
    if (ctx.done()) return;
    Duration wait{};
    if (err.is(udpprobe::kErrReconnect)) {
      backoff = kProbeBackoffStart;
      silenceLogged = false;
      continue;
    }
    if (err.is(udpprobe::kErrNoReplies)) {
      if (!silenceLogged)
        logf("udp: no replies from {} for {} — reconnecting", addr,
             durationText(udpprobe::kSilenceLimit));
      silenceLogged = true;
      // Silent runs in a row wait 10, 20, 40, 80, 160 and then 300 s, as 320 is capped.
      wait = backoff;
      backoff = std::min(backoff * 2, kProbeBackoffMax);
    } else {
      // Leaves the silence backoff and its log flag as they were.
      wait = kProbeBackoffStart;
    }
    if (!clock.sleepUntil(ctx, clock.now() + std::chrono::duration_cast<SysTime::duration>(wait)))
      return;
  }
}

void udpRunner::run(const Context& ctx) {
  while (!ctx.done()) {
    UDPTarget t = state_.udpTarget();
    if (t.addr.empty()) {
      if (!state_.udpTargetSignal().wait(ctx)) return;
      continue;
    }
    auto p = std::make_shared<udpprobe::Prober>(clock_);
    p->Addr = t.addr;
    p->Interval = interval;
    std::shared_ptr<udpprobe::Prober> prev;
    std::string prevSlug;
    {
      std::lock_guard lk(mu_);
      prev = std::exchange(cur_, p);
      prevSlug = std::exchange(region_, t.region);
    }
    // The old server's last settled probes still belong to its region.
    flush(prev, prevSlug);
    prev.reset();
    logf("udp: probing {} ({})", t.addr, t.region);

    auto [child, cancel] = withCancel(ctx);
    std::thread probe(guardedTask("vl-udp-probe", [&, c = child] {
      probeTask(
          c, [&](const Context& rc) { return p->Run(rc); }, t.addr, clock_);
    }));
    std::thread reconnect(guardedTask("vl-udp-reconn", [&, c = child] {
      while (state_.reconnectSignal().wait(c)) p->Reconnect();
    }));
    for (;;) {
      if (!state_.udpTargetSignal().wait(ctx)) break;
      // A signal can be left over from a change already picked up above, so only a different
      // address ends this prober.
      if (state_.udpTarget().addr != t.addr) break;
    }
    // Both threads use p by reference, so they must end before this round's variables go away.
    cancel();
    probe.join();
    reconnect.join();
  }
}

}  // namespace velora::scheduler
