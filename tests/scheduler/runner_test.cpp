#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scheduler/loop_set.h"
#include "scheduler/runner.h"

namespace velora::scheduler {
namespace {

// The two ways a loop runs, with one contract: on a thread of its own (runLoop), and as
// one of the scheduler's loops sharing a timer and workers (LoopSet). Each blocks until
// ctx ends.
using Runner = void (*)(const Context&, const Clock&, Duration, const LoopFn&,
                        std::optional<SteadyTime>);

void onLoopSet(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn,
               std::optional<SteadyTime> origin) {
  LoopSet set(ctx, clock, 2, "vl-test");
  set.add("vl-test-loop", period, fn, origin);
  ctx.wait();
}

class RunLoop : public ::testing::TestWithParam<Runner> {
 protected:
  void runFor(const Context& ctx, const Clock& clock, Duration period, const LoopFn& fn,
              std::optional<SteadyTime> origin = std::nullopt) {
    GetParam()(ctx, clock, period, fn, origin);
  }
};

// Runs a loop on a manual clock and records when each call started and with which tick.
struct LoopHarness {
  ManualClock clock;
  std::pair<Context, CancelFunc> ctx = withCancel(Context::background());
  std::mutex mu;
  std::vector<std::pair<SysTime, SysTime>> calls;  // (tick, started at)
  SysTime start = clock.now();

  void run(Runner runner, Duration period, Duration work, int wantCalls) {
    std::thread t([&] {
      runner(
          ctx.first, clock, period,
          [&](SysTime tick) {
            {
              std::lock_guard lk(mu);
              calls.emplace_back(tick, clock.now());
              if (static_cast<int>(calls.size()) >= wantCalls) ctx.second();
            }
            clock.advance(work);  // the call takes this long
          },
          std::nullopt);
    });
    // Move time forward whenever the loop waits, until it has made its calls.
    while (!ctx.first.done()) {
      if (!clock.advanceToNextWake()) std::this_thread::sleep_for(100us);
    }
    t.join();
  }
};

TEST_P(RunLoop, FirstCallOnePeriodAfterStart) {
  LoopHarness h;
  h.run(GetParam(), 10s, 0s, 3);
  ASSERT_EQ(h.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h.calls[i].first, h.start + (i + 1) * 10s);
    EXPECT_EQ(h.calls[i].second, h.start + (i + 1) * 10s);
  }
}

TEST_P(RunLoop, SlowFunctionRunsBackToBackWithoutBacklog) {
  // 25 s of work on a 10 s loop: each call is followed at once by one more, and the
  // ticks missed meanwhile are dropped, so calls come every 25 s, not every 10 s.
  LoopHarness h;
  h.run(GetParam(), 10s, 25s, 5);
  ASSERT_EQ(h.calls.size(), 5u);
  std::vector<Duration> startedAfter;
  for (auto& c : h.calls) startedAfter.push_back(c.second - h.start);
  EXPECT_EQ(startedAfter, (std::vector<Duration>{10s, 35s, 60s, 85s, 110s}));
  // Each queued call carries the first tick that fell due while the previous one ran.
  std::vector<Duration> ticks;
  for (auto& c : h.calls) ticks.push_back(c.first - h.start);
  EXPECT_EQ(ticks, (std::vector<Duration>{10s, 20s, 40s, 70s, 90s}));
}

TEST_P(RunLoop, TickAfterASuspendCarriesTheWallTimeItRunsAt) {
  // Waits are measured on the monotonic clock, which stops while the computer sleeps; the
  // wall clock does not. The tick that falls due after waking carries the wall time it
  // runs at, so a loop comparing tick times sees the hour asleep.
  ManualClock clock;
  const SysTime start = clock.now();
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<Duration> ticks;  // after start; read only while the loop waits
  std::thread t([&, ctx = ctx] {
    runFor(ctx, clock, 30s, [&](SysTime tick) { ticks.push_back(tick - start); });
  });
  for (Duration asleep : std::vector<Duration>{0s, 1h, 0s}) {
    clock.waitForSleepers(1);
    clock.suspend(asleep);
    clock.advanceToNextWake();
    clock.waitForSleepers(1);
  }
  cancel();
  t.join();
  EXPECT_EQ(ticks, (std::vector<Duration>{30s, 1h + 60s, 1h + 90s}));
}

TEST_P(RunLoop, StartedLateItKeepsTheGridOfItsOrigin) {
  // The application loops start when the first application is watched, and then tick when
  // they would have had they started with the others.
  ManualClock clock;
  const SysTime start = clock.now();
  const SteadyTime origin = clock.steadyNow();
  clock.advance(25s);
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<Duration> ticks;  // after origin; read only while the loop waits
  std::thread t([&, ctx = ctx] {
    runFor(
        ctx, clock, 10s, [&](SysTime tick) { ticks.push_back(tick - start); }, origin);
  });
  for (int i = 0; i < 2; ++i) {
    clock.waitForSleepers(1);
    clock.advanceToNextWake();
  }
  clock.waitForSleepers(1);
  cancel();
  t.join();
  EXPECT_EQ(ticks, (std::vector<Duration>{30s, 40s}));
}

TEST_P(RunLoop, StopsOnCancelWhileWaiting) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  std::thread t([&] { runFor(ctx, clock, 1h, [&](SysTime) { ++calls; }); });
  clock.waitForSleepers(1);
  cancel();
  t.join();
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadOrLoopSet, RunLoop, ::testing::Values(&runLoop, &onLoopSet),
                         [](const auto& param) {
                           return param.param == &runLoop ? "OwnThread" : "LoopSet";
                         });

TEST(LoopSet, ATickThatWaitsHoldsUpNoOtherLoop) {
  // The DNS loop's lookup may wait seconds for its timeout; the ping loop goes on beside it
  // on the other worker. On the real clock, with short periods: the DNS tick never returns
  // until the end, and the pings keep coming.
  auto [ctx, cancel] = withCancel(Context::background());
  auto [held, release] = withCancel(Context::background());
  std::atomic<int> lookups = 0, pings = 0;
  {
    LoopSet set(ctx, Clock::real(), 2, "vl-test");
    set.add("vl-dns", 5ms, [&, held = held](SysTime) {
      ++lookups;
      held.wait();
    });
    set.add("vl-ping", 20ms, [&](SysTime) { ++pings; });
    for (int waited = 0; pings < 10 && waited < 10'000; ++waited) std::this_thread::sleep_for(1ms);
    EXPECT_GE(pings, 10);
    EXPECT_EQ(lookups, 1);
    cancel();  // first: once released, the lookup's next tick would be due at once
    release();
  }
  EXPECT_EQ(lookups, 1);
}

TEST(LoopSet, AddedAfterTheEndItNeverRuns) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  LoopSet set(ctx, clock, 1, "vl-test");
  int calls = 0;
  set.stop();
  set.add("vl-late", 1s, [&](SysTime) { ++calls; });
  EXPECT_EQ(set.size(), 0u);
  clock.advance(5s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velora::scheduler
