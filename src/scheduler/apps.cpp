// The watched applications: the web checks on their cadence, and the judging loop that
// turns each application's probes into "down", "slow" or "healthy" and raises and clears
// its events, with one shared explanation when several degrade together.
#include "scheduler/apps.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "scheduler/run_state.h"
#include "verdict/grade.h"

namespace velora::scheduler {
namespace {

constexpr Duration kFullEvery = 600s;
constexpr Duration kDetailedEvery = 60s;
constexpr Duration kHTTPTimeout = 15s;
constexpr Duration kHTTPWindow = 180s;
constexpr Duration kOtherWindow = 90s;
constexpr Duration kBaselineWindow = 24h;
constexpr int kDegradedAtMost = 3;
constexpr const char* kAppsDegraded = "apps_degraded";

double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A phase in whole microseconds, cut toward zero; -1 for one that was not measured.
int64_t phaseUs(Duration d) {
  // Tested before the cast, which cuts toward zero: a tiny negative duration would become 0 and
  // pass for measured.
  if (d < Duration::zero()) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::string AppStatus(const store::LossStat& recent, const store::LossStat& baseline) {
  if (recent.Sent < 1) return "waiting";
  const int lost = recent.Sent - recent.Recv;
  // Whole-number test for a loss of at least half: 2 lost of 4 gives 200 >= 200 and is "down", 1
  // of 3 gives 100 against 150 and is not. It comes before the slow test, so heavy loss wins over
  // slow answers.
  if (recent.Sent >= 3 && lost * 100 >= 50 * recent.Sent) return "down";
  const double now = ms(recent.AvgRTT), usual = ms(baseline.AvgRTT);
  // Both limits must be passed: with a usual 40 ms the average must exceed 140 ms, not just 80;
  // with a usual 300 ms it must exceed 600, not just 400. A baseline with fewer than 30 answers is
  // too thin to call anything usual.
  if (recent.Recv > 0 && baseline.Recv >= 30 && usual > 0 && now > 2 * usual && now > usual + 100)
    return "slow";
  return "healthy";
}

std::string failureWords(const probe::HTTPResult& r) {
  using F = probe::HTTPFailure;
  if (r.ok) return "";
  switch (r.failure) {
    case F::DNS:
      return "its name could not be looked up (DNS)";
    case F::Refused:
      return "the connection was refused";
    case F::Unreachable:
      return "no connection could be made";
    case F::Timeout:
      return "timed out";
    case F::TLS:
      return "the secure connection (TLS) failed";
    case F::Dropped:
      return "the connection closed without an answer";
    case F::None:
    case F::Other:
      break;
  }
  // None and Other leave the switch for the status to decide: a 503 is named, while a failed check
  // with a 404 gets the general words.
  if (r.timings.Status >= 500) return fmt::format("the server answered HTTP {}", r.timings.Status);
  return "the check failed";
}

std::string failureWords(const probe::TCPResult& r) {
  if (r.ok) return "";
  return r.refused ? "the connection was refused" : "timed out";
}

std::string failureWords(const probe::Result& r) {
  switch (r.Kind) {
    case probe::ReplyKind::Reply:
      return "";
    case probe::ReplyKind::Unreachable:
      return "unreachable — a router reported no way there";
    default:
      return "no reply to ping (timed out)";
  }
}

std::string appHysteresis(AppRun& run, const std::string& state) {
  if (state == run.last) {
    ++run.n;
  } else {
    run.last = state;
    run.n = 1;
  }
  // The count needed belongs to the state being entered, so leaving "down" takes three ticks for
  // "healthy" and two for "slow". States that alternate (down, slow, down, slow) keep n at 1 and
  // leave shown as it was.
  if (run.n >= (state == "healthy" ? 3 : 2)) run.shown = state;
  return run.shown;
}

HTTPCheck HTTPCadence::next(int64_t id, SysTime t) {
  std::lock_guard lk(mu_);
  auto full = lastFull_.find(id);
  if (full == lastFull_.end() || t - full->second >= kFullEvery) {
    // The time is noted as the check is handed out, so a failed one is not repeated early. Setting
    // both times restarts the minute too: with ticks every 20 s from 0, checks are full at 0,
    // quick at 20 and 40, detailed at 60, and full again at 600.
    lastFull_[id] = t;
    lastDetailed_[id] = t;
    return HTTPCheck::Full;
  }
  auto det = lastDetailed_.find(id);
  if (det == lastDetailed_.end() || t - det->second >= kDetailedEvery) {
    lastDetailed_[id] = t;
    return HTTPCheck::Detailed;
  }
  return HTTPCheck::Quick;
}

void Scheduler::httpTick(SysTime t) {
  for (const auto& tg : registry_.snapshot()) {
    if (!tg.kind.isApp() || !isProbeType(tg.ptype, ProbeType::HTTP) || tg.url.empty()) continue;
    // Chosen before the thread starts, so the cadence follows the ticks and not how long checks
    // take. The thread captures id and url by value because it can outlive the snapshot tg refers
    // to.
    HTTPCheck how = http_.next(tg.id, t);
    // A slow server never holds up the loop or the other applications.
    std::thread(tasks_.tracked([this, how, id = tg.id, url = tg.url, kind = tg.kind.name()] {
      if (how == HTTPCheck::Quick) {
        auto r = probes_.httpQuick(ctx_, url, kHTTPTimeout);
        // A failed quick check is taken again over a fresh connection, whose answer counts.
        if (!r.ok && !ctx_.done()) r = probes_.httpDetailed(ctx_, url, kHTTPTimeout, false);
        // A check cut short by the end of the run says nothing about the application, so no failed
        // row is stored for it.
        if (ctx_.done()) return;
        if (auto err = db_.WritePing(id, r.timings.HTTPLatency, r.ok))
          logf("store http probe: {}", err.text());
        if (!r.ok) st_.noteCheckFailure(kind, {cfg_.clock->now(), failureWords(r)});
        return;
      }
      auto r = probes_.httpDetailed(ctx_, url, kHTTPTimeout, how == HTTPCheck::Full);
      if (ctx_.done()) return;
      if (auto err = db_.WritePing(id, r.timings.HTTPLatency, r.ok))
        logf("store http probe: {}", err.text());
      if (!r.ok) st_.noteCheckFailure(kind, {cfg_.clock->now(), failureWords(r)});
      const auto& p = r.timings;
      if (auto err = db_.WriteAppHTTP(id, phaseUs(p.DNS), phaseUs(p.Connect), phaseUs(p.TLS),
                                      phaseUs(p.HTTPLatency), phaseUs(p.Transfer), phaseUs(p.TTFB),
                                      phaseUs(p.TTLB), p.Status, r.ok))
        logf("store app http: {}", err.text());
    })).detach();
  }
}

void Scheduler::appsTick(SysTime t) {
  int apps = 0;
  std::vector<std::string> degraded;
  for (const auto& tg : registry_.snapshot()) {
    if (!tg.kind.isApp()) continue;
    ++apps;
    const std::string kind = tg.kind.name();
    const std::string name = tg.name.empty() ? tg.addr : tg.name;
    const bool web = isProbeType(tg.ptype, ProbeType::HTTP);
    auto recent = store::PingStats(db_, kind, t - (web ? kHTTPWindow : kOtherWindow));
    auto baseline = store::PingStats(db_, kind, t - kBaselineWindow);
    // Without readings this application is skipped for the tick: its events and its streak stay as
    // they are, but it has already been counted in apps.
    if (!recent || !baseline || recent->Sent == 0) continue;

    const std::string down = "appdown:" + kind, slow = "appslow:" + kind;
    auto [run, fresh] = appRuns_.try_emplace(kind);
    // An application the last run left down or slow starts this run as it was left: its
    // event continues, and takes three healthy ticks to clear, as it would have.
    if (fresh) {
      // Only shown is restored; last stays empty, so this tick starts its streak at 1.
      if (auto a = db_.ActiveEvent(down); a && *a)
        run->second.shown = "down";
      else if (auto b = db_.ActiveEvent(slow); b && *b)
        run->second.shown = "slow";
    }
    const std::string shown = appHysteresis(run->second, AppStatus(*recent, *baseline));
    if (shown == "down") {
      (void)db_.ClearEvent(slow);
      // The numbers are this tick's while "down" is the steadied state, so during recovery the
      // text can report few failures or none.
      const std::string detail =
          fmt::format("{} of the last {} checks failed", recent->Sent - recent->Recv, recent->Sent);
      if (db_.RaiseEvent(down, "bad", name + " appears unreachable.", detail))
        (void)db_.WorsenEvent(down, detail, recent->LossPct());
      degraded.push_back(name);
    } else if (shown == "slow") {
      (void)db_.ClearEvent(down);
      const std::string detail = fmt::format("responding at {:.0f} ms — usually ~{:.0f} ms",
                                             ms(recent->AvgRTT), ms(baseline->AvgRTT));
      if (db_.RaiseEvent(slow, "warn", name + " is responding slowly.", detail))
        (void)db_.WorsenEvent(slow, detail, ms(recent->AvgRTT));
      degraded.push_back(name);
    } else {
      (void)db_.ClearEvent(down);
      (void)db_.ClearEvent(slow);
    }
  }

  const int j = static_cast<int>(degraded.size());
  // While warming up nothing is judged: a shared cause the last run left active stays.
  if (st_.WarmingUp()) return;
  // Three degraded applications suffice, or all of them when fewer are watched: 2 of 2 pass, 2 of
  // 5 do not. Skipped applications count in apps, so with two watched and one without readings, a
  // single "down" is not enough.
  if (apps > 0 && j >= std::min(apps, kDegradedAtMost)) {
    auto snap = verdict::buildSnapshot(db_, snapshotSources(), t);
    if (!snap) {
      logf("apps: snapshot for shared-cause: {}", snap.error().text());
      // Without a snapshot the shared event is neither raised nor cleared.
      return;
    }
    std::string names;
    for (const auto& n : degraded) names += (names.empty() ? "" : ", ") + n;
    auto cause = verdict::SharedCause(names, *snap);
    auto raised = db_.RaiseEvent(kAppsDegraded, cause.Severity, cause.Title, cause.Detail);
    if (raised && *raised) {
      logf("EVENT RAISED [{}] {} ({})", kAppsDegraded, cause.Title, cause.Detail);
      if (cause.Severity != "info")
        debounced_->Notify(kAppsDegraded, cause.Severity, cause.Title, cause.Detail);
    }
    return;
  }
  // Also reached with no applications watched, so that removing the last one clears the event.
  auto cleared = db_.ClearEvent(kAppsDegraded);
  if (cleared && *cleared) debounced_->Reset(kAppsDegraded);
}

}  // namespace velora::scheduler
