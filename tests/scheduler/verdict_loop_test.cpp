#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "../base/log_capture.h"
#include "../base/portable.h"
#include "db_rows.h"
#include "fake_probes.h"
#include "scheduler/run_state.h"
#include "scheduler/runner.h"

namespace velora::scheduler {
namespace {

namespace fs = std::filesystem;

// A notifier that remembers what it was asked to show.
struct Recorder final : notify::Notifier {
  std::vector<std::string> kinds;
  void Notify(const std::string& kind, const std::string&, const std::string&,
              const std::string&) override {
    kinds.push_back(kind);
  }
};

// 14:05 local time on some day, so the summary's clock texts are known.
SysTime localTime(int hour, int min) {
  std::tm tm{};
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class VerdictLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::makeTempDir("velora-verdict");
    clock.set(localTime(14, 5));
    auto s = store::Store::Open(dir + "/agent.db", clock);
    ASSERT_TRUE(s.ok()) << s.error().text();
    st = *s;
    net.clock = &clock;
    cfg.Store = st;
    cfg.Notifier = recorder;
    cfg.state = &state;
    cfg.clock = &clock;
    cfg.probes = net.probes();
    applyDefaults(cfg);
    state.MarkStarted();
    sched = std::make_unique<Scheduler>(cfg, ctx);
  }
  void TearDown() override {
    sched.reset();
    (void)st->Close();
    fs::remove_all(dir);
  }
  testing::Rows rows(const std::string& sql) {
    if (st) (void)st->Flush();  // the samples the loops handed in, as a later reader sees them
    return testing::dbRows(dir + "/agent.db", sql);
  }
  // One echo a second to the router over the last window, every lossEvery-th lost, and
  // a clean internet anchor beside it.
  void routerPings(Duration window, int lossEvery) {
    int64_t gw = *st->TargetID("gateway", "192.168.50.1");
    int64_t inet = *st->TargetID("dns_google", "8.8.8.8");
    SysTime now = clock.now();
    int i = 0;
    for (SysTime t = now - window; t < now; t += 1s, ++i) {
      bool ok = lossEvery == 0 || i % lossEvery != 0;
      ASSERT_FALSE(st->WritePingAt(t, gw, 2ms, ok));
      ASSERT_FALSE(st->WritePingAt(t, inet, 20ms, true));
    }
  }

  ManualClock clock;
  State state{clock};
  testing::FakeNet net;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Config cfg;
  std::string dir;
  std::shared_ptr<store::Store> st;
  Context ctx;
  std::unique_ptr<Scheduler> sched;
};

TEST_F(VerdictLoopTest, SleepGapsAreLoggedAndHoldJudgements) {
  SysTime t = clock.now();
  sched->verdictTick(t);
  EXPECT_TRUE(sched->lastTainted()) << "warming up during the first 90 s";
  struct Step {
    Duration after;
    std::string gap;  // empty: not a sleep
  } steps[] = {{60s, ""}, {61s, "1m1s"}, {2h + 5s + 400ms, "2h0m5s"}, {30s, ""}};
  for (const auto& s : steps) {
    t += std::chrono::duration_cast<SysTime::duration>(s.after);
    clock.set(t);
    auto before = rows("SELECT detail FROM events WHERE kind = 'sleep_wake'").size();
    sched->verdictTick(t);
    auto ev = rows("SELECT detail FROM events WHERE kind = 'sleep_wake' ORDER BY id");
    if (s.gap.empty()) {
      EXPECT_EQ(ev.size(), before) << durationText(s.after);
    } else {
      ASSERT_EQ(ev.size(), before + 1);
      EXPECT_EQ(ev.back()[0], "gap of " + s.gap + " — measurements paused during sleep");
      EXPECT_TRUE(sched->lastTainted()) << "held for five minutes after a sleep";
    }
  }
  for (int i = 0; i < 10; ++i) {  // five minutes of regular ticks
    t += 30s;
    clock.set(t);
    sched->verdictTick(t);
  }
  EXPECT_FALSE(sched->lastTainted());
}

// The loop under its runner across a suspend: the wall clock jumps an hour while the
// monotonic clock, which the runner waits on, stands still. The first tick after waking
// must see the gap and judge tainted snapshots, or a rule that held before the sleep could
// raise on stale windows.
TEST_F(VerdictLoopTest, FirstTickAfterASuspendSeesTheSleep) {
  clock.advance(10min);  // past the warm-up
  velora::testing::LogCapture log;
  auto [loopCtx, stop] = withCancel(Context::background());
  std::vector<bool> tainted;  // one per tick; read only while the loop waits
  std::thread loop([&, ctx = loopCtx] {
    runLoop(ctx, clock, cfg.VerdictEvery, [&](SysTime t) {
      sched->verdictTick(t);
      tainted.push_back(sched->lastTainted());
    });
  });
  auto tick = [&] {
    clock.waitForSleepers(1);
    clock.advanceToNextWake();
    clock.waitForSleepers(1);  // the tick has run and the loop waits again
  };
  tick();
  tick();
  clock.suspend(1h);
  tick();
  stop();
  loop.join();

  EXPECT_EQ(tainted, (std::vector<bool>{false, false, true}));
  auto ev = rows("SELECT title, detail FROM events WHERE kind = 'sleep_wake'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0], "Computer slept");
  EXPECT_EQ(ev[0][1], "gap of 1h0m30s — measurements paused during sleep");
  EXPECT_EQ(log.count("scheduler: clock gap 1h0m30s — verdicts paused 5m"), 1);
}

TEST_F(VerdictLoopTest, PausedTicksKeepTheClockAndJudgeNothing) {
  SysTime t = clock.now();
  sched->verdictTick(t);
  state.PauseFor(1h);
  for (int i = 0; i < 10; ++i) {
    t += 30s;
    clock.set(t);
    sched->verdictTick(t);
  }
  state.PauseFor(0s);
  t += 30s;
  clock.set(t);
  sched->verdictTick(t);
  EXPECT_TRUE(rows("SELECT * FROM events WHERE kind = 'sleep_wake'").empty())
      << "a pause is not a sleep";
}

TEST_F(VerdictLoopTest, RaisesOnTheSecondTickNotifiesOnceAndSummarisesTheClear) {
  clock.advance(10min);  // past the warm-up
  routerPings(5min, 10);
  sched->verdictTick(clock.now());
  EXPECT_TRUE(rows("SELECT * FROM events WHERE kind = 'router_loss'").empty())
      << "one tick is not enough";
  for (int i = 0; i < 3; ++i) {
    clock.advance(30s);
    routerPings(30s, 10);
    sched->verdictTick(clock.now());
  }
  auto ev = rows("SELECT title, detail, cleared_ts FROM events WHERE kind = 'router_loss'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0], "Your router is dropping packets.");
  EXPECT_EQ(ev[0][2], "NULL");
  EXPECT_EQ(recorder->kinds, std::vector<std::string>{"router_loss"})
      << "an active event does not notify again";

  for (int i = 0; i < 12; ++i) {  // six minutes of a clean router
    clock.advance(30s);
    routerPings(30s, 0);
    sched->verdictTick(clock.now());
  }
  EXPECT_NE(rows("SELECT cleared_ts FROM events WHERE kind = 'router_loss'")[0][0], "NULL");
  auto sum =
      rows("SELECT title, detail, cleared_ts = ts FROM events WHERE kind = 'degradation_summary'");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_NE(sum[0][0].find("The first affected hop was your router."), std::string::npos)
      << sum[0][0];
  EXPECT_EQ(sum[0][1], "trigger: router_loss");
  EXPECT_EQ(sum[0][2], "1") << "a summary is logged already cleared";
}

TEST_F(VerdictLoopTest, ClearingWritesASummaryOnlyForConnectivityKinds) {
  ASSERT_TRUE(*st->RaiseEvent("isp_loss", "bad", "Your ISP is dropping packets.", ""));
  ASSERT_TRUE(*st->RaiseEvent("dns_slow", "warn", "DNS lookups are slow", ""));
  clock.set(localTime(14, 31));
  sched->verdictTick(clock.now());
  EXPECT_EQ(rows("SELECT count(*) FROM events WHERE cleared_ts IS NULL")[0][0], "0");
  auto sum = rows("SELECT title, detail FROM events WHERE kind = 'degradation_summary'");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(
      sum[0][0],
      "Internet connectivity degraded between 2:05–2:31 PM. The first affected hop was your ISP.");
  EXPECT_EQ(sum[0][1], "trigger: isp_loss");
}

TEST_F(VerdictLoopTest, SummaryNamesTheFirstLossyHop) {
  int64_t id = *st->TargetID("dns_google", "8.8.8.8");
  for (int round = 0; round < 3; ++round)
    for (int hop = 1; hop <= 6; ++hop) {
      bool lost = hop == 5 && round == 0;  // 1 of 3 at hop 5: 33 %
      ASSERT_FALSE(
          st->WriteTraceHop(id, hop, lost ? "" : "10.0.0." + std::to_string(hop), 5ms, !lost));
    }
  struct Case {
    std::string kind;
    bool tunnel;
    std::string label;
  } cases[] = {
      {"isp_loss", false, "hop 5, beyond your ISP"},
      {"outage", true, "hop 5, beyond your VPN connection"},
      {"vpn_loss", false, "hop 5, beyond your VPN connection"},
  };
  for (const auto& c : cases) {
    net.path = {c.tunnel ? "tun0" : "eth0", c.tunnel};
    sched->summarizeDegradation(c.kind, clock.now() - 10min, clock.now());
    auto t = rows(
        "SELECT title FROM events WHERE kind = 'degradation_summary' ORDER BY id DESC LIMIT 1")[0]
                                                                                               [0];
    EXPECT_NE(t.find("The first affected hop was " + c.label + "."), std::string::npos) << t;
  }
}

// A restart with an event left active: the run continues that event instead of clearing
// it on the first ticks, whose windows are too short to hold the rule, and raising it
// again. A fault that ended while the agent was down clears once the windows are whole.
TEST_F(VerdictLoopTest, ARestartContinuesTheEventItFoundActive) {
  struct Case {
    const char* name;
    bool dnsFails;
    bool activeAtEnd;
  } cases[] = {{"still failing", true, true}, {"over while down", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1h);
    ASSERT_TRUE(*st->RaiseEvent("dns_failing", "bad", "DNS lookups are failing.", "from before"));
    const int64_t id = std::stoll(rows("SELECT max(id) FROM events")[0][0]);
    // The agent starts again: a new run of the scheduler over the same database.
    const SysTime start = clock.now();
    State again{clock};
    cfg.state = &again;
    again.MarkStarted();
    auto run = std::make_unique<Scheduler>(cfg, ctx);
    recorder->kinds.clear();
    std::vector<std::string> activeAt;  // the tick times at which the old row was not active
    for (Duration in = 30s; in <= 7min; in += 30s) {
      clock.set(start + std::chrono::duration_cast<SysTime::duration>(in));
      routerPings(30s, 0);
      ASSERT_FALSE(st->WriteDNS(!c.dnsFails, c.dnsFails ? 0.0 : 20.0));
      run->verdictTick(clock.now());
      if (rows("SELECT cleared_ts IS NULL FROM events WHERE id = " + std::to_string(id))[0][0] !=
          "1")
        activeAt.push_back(durationText(in));
    }
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE kind = 'dns_failing' AND id >= " +
                   std::to_string(id))[0][0],
              "1")
        << "never raised a second time";
    EXPECT_TRUE(recorder->kinds.empty()) << "the user was told when it began";
    if (c.activeAtEnd) {
      EXPECT_TRUE(activeAt.empty()) << "cleared at " << activeAt.front();
    } else {
      // Whole windows reach back five minutes past the start and its 20 s margin.
      ASSERT_FALSE(activeAt.empty());
      EXPECT_EQ(activeAt.front(), "5m30s");
    }
    ASSERT_TRUE(st->ClearEvent("dns_failing"));
    cfg.state = &state;
  }
}

// An application the last run left down is still down on this run's first look: its event
// continues (one row, no second notification) rather than clearing and coming back.
TEST_F(VerdictLoopTest, ARestartContinuesAnApplicationLeftDown) {
  clock.advance(10min);
  const auto kind = TargetKind::app("w1");
  sched->registry().addCustom(kind, CustomDest{.Name = "Wiki", .Host = "192.0.2.7", .Type = "tcp"});
  auto tg = sched->registry().get(kind);
  ASSERT_TRUE(tg);
  ASSERT_TRUE(*st->RaiseEvent("appdown:" + kind.name(), "bad", "Wiki appears unreachable.",
                              "6 of the last 6 checks failed"));
  for (int i = 0; i < 3; ++i) {
    clock.advance(10s);
    ASSERT_FALSE(st->WritePingAt(clock.now(), tg->id, 0ms, false));
  }
  sched->appsTick(clock.now());
  auto ev =
      rows("SELECT cleared_ts IS NULL FROM events WHERE kind = 'appdown:" + kind.name() + "'");
  ASSERT_EQ(ev.size(), 1u) << "never raised a second time";
  EXPECT_EQ(ev[0][0], "1") << "still down, still the same event";
}

// While an event lasts its detail tells the worst of it: a router that went from losing a
// tenth to losing a third of its echoes reads so, and still does as it recovers.
TEST_F(VerdictLoopTest, TheDetailFollowsTheWorstWindow) {
  clock.advance(10min);  // past the warm-up
  auto lossInDetail = [&] {
    auto d = rows("SELECT detail FROM events WHERE kind = 'router_loss'");
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? 0.0 : std::stod(d[0][0]);
  };
  routerPings(5min, 10);
  for (int i = 0; i < 2; ++i) {
    clock.advance(30s);
    routerPings(30s, 10);
    sched->verdictTick(clock.now());
  }
  const double first = lossInDetail();
  EXPECT_NEAR(first, 10.0, 0.5);
  double worst = first;
  for (int i = 0; i < 10; ++i) {  // five minutes of every third echo lost
    clock.advance(30s);
    routerPings(30s, 3);
    sched->verdictTick(clock.now());
    const double now = lossInDetail();
    EXPECT_GE(now, worst) << "a detail never gets milder while the event lasts";
    worst = now;
  }
  EXPECT_NEAR(worst, 33.3, 0.5);
  for (int i = 0; i < 4; ++i) {  // better, though still losing
    clock.advance(30s);
    routerPings(30s, 10);
    sched->verdictTick(clock.now());
  }
  EXPECT_DOUBLE_EQ(lossInDetail(), worst);
  EXPECT_EQ(recorder->kinds, std::vector<std::string>{"router_loss"}) << "worse is not news";
}

// Each tick publishes the judgement the rules saw, for the page to show.
TEST_F(VerdictLoopTest, EachTickPublishesItsJudgement) {
  clock.advance(10min);  // past the warm-up
  routerPings(5min, 10);
  EXPECT_FALSE(state.latestJudgement()) << "nothing before the first tick";
  const SysTime t = clock.now();
  sched->verdictTick(t);
  auto j = state.latestJudgement();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->At, t);
  EXPECT_EQ(j->Readings.Gateway.Sent, j->Long.GwSent);
  EXPECT_GT(j->Long.GwSent, 0);
  EXPECT_DOUBLE_EQ(j->Long.GwLossPct, 10.0);
  EXPECT_FALSE(j->Long.Tainted);
  EXPECT_EQ(j->Short.Tainted, j->Long.Tainted);
  EXPECT_EQ(j->Overall, verdict::GradeRecovering(j->Long, j->Short));

  // Good until the tick after next: a loop that stopped ticking stops being shown.
  clock.set(t + 2 * cfg.VerdictEvery);
  EXPECT_TRUE(state.latestJudgement());
  clock.set(t + 2 * cfg.VerdictEvery + 1ms);
  EXPECT_FALSE(state.latestJudgement());
}

}  // namespace
}  // namespace velora::scheduler

namespace velora::scheduler {
namespace {

// The now loop judges the last half minute and publishes it: a router that started
// dropping packets a few seconds ago is named at once, long before the five-minute
// windows hold it; once it stops, it is told as over.
TEST_F(VerdictLoopTest, TheNowLoopNamesWhatIsWrongWithinSeconds) {
  clock.advance(10min);  // past the warm-up
  routerPings(5min, 0);  // five clean minutes…
  clock.advance(30s);
  routerPings(30s, 5);  // …then every fifth echo to the router lost
  sched->nowTick(clock.now());
  auto now = state.latestNow();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Judged);
  ASSERT_EQ(now->Current.size(), 1u);
  EXPECT_EQ(now->Current[0].Latest.Kind, "router_loss");
  EXPECT_EQ(now->Current[0].Latest.Title, "Your router is dropping 20% of packets right now.");

  // A minute of clean echoes: over, and told so.
  clock.advance(60s);
  routerPings(60s, 0);
  sched->nowTick(clock.now());
  now = state.latestNow();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Current.empty());
  ASSERT_TRUE(now->Recent);
  EXPECT_EQ(now->Recent->Latest.Kind, "router_loss");
  ASSERT_TRUE(now->HalfMinute);
  EXPECT_EQ(now->HalfMinute->Word, "good");

  // Paused, nothing is wrong now and nothing carries over.
  state.PauseFor(5min);
  sched->nowTick(clock.now());
  EXPECT_FALSE(state.latestNow());
}

}  // namespace
}  // namespace velora::scheduler
