// The verdict loop: every period the last five minutes and the last 90 seconds are judged
// by the rules engine, and its decisions become raised and cleared events, notifications
// and, when a connectivity problem ends, a plain-English summary of where it began.
#include <set>

#include "base/log.h"
#include "scheduler/anchors.h"
#include "scheduler/run_state.h"
#include "store/series.h"
#include "verdict/judgement.h"

namespace velora::scheduler {
namespace {

constexpr Duration kSleepHold = 5min;
constexpr Duration kLongWindow = 5min;

// "3:04": the local clock time without the half of the day.
std::string localClock(SysTime t) {
  std::string k = localKitchen(t);
  return k.substr(0, k.find(' '));
}

}  // namespace

verdict::SnapshotSources Scheduler::snapshotSources() {
  verdict::SnapshotSources src;
  src.WindowStart = [this](SysTime now, Duration w) { return st_.WindowStart(now, w); };
  src.SinceStart = [this](SysTime now, Duration w) { return st_.SinceStart(now, w); };
  src.ViaVPN = [this] { return probes_.pathVia(anchorsFor(family_)[0].addr).tunnel; };
  return src;
}

void Scheduler::verdictTick(SysTime t) {
  // A pause never looks like a sleep: the last tick keeps moving while nothing is judged.
  if (st_.Paused()) {
    lastVerdict_ = t;
    return;
  }
  // t is the wall time the tick ran at (the runner waits on the monotonic clock, which
  // stops during a suspend), so the first tick after waking shows the whole time asleep.
  if (lastVerdict_ != SysTime{} && t - lastVerdict_ > 2 * cfg_.VerdictEvery) {
    holdUntil_ = t + std::chrono::duration_cast<SysTime::duration>(kSleepHold);
    auto gap = std::chrono::round<std::chrono::seconds>(t - lastVerdict_);
    std::string text = durationText(gap);
    (void)db_.LogEvent("sleep_wake", "info", "Computer slept",
                       "gap of " + text + " — measurements paused during sleep");
    logf("scheduler: clock gap {} — verdicts paused 5m", text);
  }
  lastVerdict_ = t;

  // One judgement a tick: the rules below and the page read the same snapshots.
  auto j = verdict::judge(db_, snapshotSources(), t);
  if (j.Err) {
    logf("verdict snapshot: {}", j.Err.text());
    st_.clearJudgement();
    return;
  }
  j.Long.Tainted = t < holdUntil_ || st_.WarmingUp();
  lastTainted_ = j.Long.Tainted;
  if (j.ShortErr) logf("verdict recent snapshot: {}", j.ShortErr.text());
  j.Short.Tainted = j.Long.Tainted;
  const verdict::Snapshot longWin = j.Long, shortWin = j.Short;
  st_.publishJudgement(std::move(j),
                       t + std::chrono::duration_cast<SysTime::duration>(2 * cfg_.VerdictEvery));

  // Events left active by the last run continue: the same row, no second notification.
  // Until the windows reach back a whole five minutes past this start, a rule that does not
  // hold may only lack the samples to hold, so it clears such an event only once they do
  // (or once it has held again, and the event is this run's like any other).
  if (!carriedRead_) {
    carriedRead_ = true;
    for (const auto& rule : verdict::Rules())
      if (auto a = db_.ActiveEvent(rule.Kind); a && *a) carried_.insert(rule.Kind);
  }
  const bool windowsWhole = t - st_.WindowStart(t, kLongWindow) >= kLongWindow;
  if (windowsWhole) carried_.clear();

  static const std::set<std::string> kSummarised = {"outage", "isp_loss", "vpn_loss", "router_loss",
                                                    "router_unreachable"};
  for (const auto& d : engine_.TickPair(longWin, shortWin)) {
    const auto& r = d.Rule;
    if (d.Raise) {
      carried_.erase(r.Kind);
      auto raised = db_.RaiseEvent(r.Kind, r.Severity, r.Title, d.Detail);
      if (raised && *raised) {
        debounced_->Notify(r.Kind, r.Severity, r.Title, d.Detail);
        logf("EVENT RAISED [{}] {} ({})", r.Kind, r.Title, d.Detail);
      }
      // While it lasts, the event's detail tells its worst window, not its first.
      if (raised) {
        auto worse = db_.WorsenEvent(r.Kind, d.Detail, d.Worst);
        if (worse && *worse) logf("event worse [{}] {}", r.Kind, d.Detail);
      }
    }
    if (d.Clear && !carried_.count(r.Kind)) {
      auto active = db_.ActiveEvent(r.Kind);
      auto cleared = db_.ClearEvent(r.Kind);
      if (cleared && *cleared) {
        debounced_->Reset(r.Kind);
        logf("event cleared [{}]", r.Kind);
        if (kSummarised.count(r.Kind) && active && *active)
          summarizeDegradation(r.Kind, (*active)->TS, t);
      }
    }
  }
}

void Scheduler::summarizeDegradation(const std::string& kind, SysTime from, SysTime to) {
  std::string route = kind == "vpn_loss" || probes_.pathVia(anchorsFor(family_)[0].addr).tunnel
                          ? "your VPN connection"
                          : "your ISP";
  std::string label;
  if (auto hops = store::HopTable(db_, kindName(TargetKind::Class::DNSGoogle), from - 60s)) {
    for (const auto& h : *hops) {
      if (h.Sent <= 2 || h.LossPct <= 10) continue;
      label = h.Hop <= 1   ? "your router"
              : h.Hop <= 3 ? route
                           : fmt::format("hop {}, beyond {}", h.Hop, route);
      break;
    }
  }
  if (label.empty()) {
    if (kind == "outage" || kind == "isp_loss") label = "your ISP";
    if (kind == "vpn_loss") label = "your VPN connection";
    if (kind == "router_loss" || kind == "router_unreachable") label = "your router";
  }
  (void)db_.LogEvent(
      "degradation_summary", "info",
      fmt::format("Internet connectivity degraded between {}–{}. The first affected hop was {}.",
                  localClock(from), localKitchen(to), label),
      "trigger: " + kind);
}

}  // namespace velora::scheduler
