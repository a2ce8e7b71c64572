#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "scheduler/runner.h"

namespace velora::scheduler {
namespace {

// Runs a loop on a manual clock and records when each call started and with which tick.
struct LoopHarness {
  ManualClock clock;
  std::pair<Context, CancelFunc> ctx = withCancel(Context::background());
  std::mutex mu;
  std::vector<std::pair<SysTime, SysTime>> calls;  // (tick, started at)
  SysTime start = clock.now();

  void run(Duration period, Duration work, int wantCalls) {
    std::thread t([&] {
      runLoop(ctx.first, clock, period, [&](SysTime tick) {
        {
          std::lock_guard lk(mu);
          calls.emplace_back(tick, clock.now());
          if (static_cast<int>(calls.size()) >= wantCalls) ctx.second();
        }
        clock.advance(work);  // the call takes this long
      });
    });
    // Move time forward whenever the loop waits, until it has made its calls.
    while (!ctx.first.done()) {
      if (!clock.advanceToNextWake()) std::this_thread::sleep_for(100us);
    }
    t.join();
  }
};

TEST(RunLoop, FirstCallOnePeriodAfterStart) {
  LoopHarness h;
  h.run(10s, 0s, 3);
  ASSERT_EQ(h.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h.calls[i].first, h.start + (i + 1) * 10s);
    EXPECT_EQ(h.calls[i].second, h.start + (i + 1) * 10s);
  }
}

TEST(RunLoop, SlowFunctionRunsBackToBackWithoutBacklog) {
  // 25 s of work on a 10 s loop: each call is followed at once by one more, and the
  // ticks missed meanwhile are dropped, so calls come every 25 s, not every 10 s.
  LoopHarness h;
  h.run(10s, 25s, 5);
  ASSERT_EQ(h.calls.size(), 5u);
  std::vector<Duration> startedAfter;
  for (auto& c : h.calls) startedAfter.push_back(c.second - h.start);
  EXPECT_EQ(startedAfter, (std::vector<Duration>{10s, 35s, 60s, 85s, 110s}));
  // Each queued call carries the first tick that fell due while the previous one ran.
  std::vector<Duration> ticks;
  for (auto& c : h.calls) ticks.push_back(c.first - h.start);
  EXPECT_EQ(ticks, (std::vector<Duration>{10s, 20s, 40s, 70s, 90s}));
}

TEST(RunLoop, TickAfterASuspendCarriesTheWallTimeItRunsAt) {
  // Waits are measured on the monotonic clock, which stops while the computer sleeps; the
  // wall clock does not. The tick that falls due after waking carries the wall time it
  // runs at, so a loop comparing tick times sees the hour asleep.
  ManualClock clock;
  const SysTime start = clock.now();
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<Duration> ticks;  // after start; read only while the loop waits
  std::thread t([&, ctx = ctx] {
    runLoop(ctx, clock, 30s, [&](SysTime tick) { ticks.push_back(tick - start); });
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

TEST(RunLoop, StartedLateItKeepsTheGridOfItsOrigin) {
  // The application loops start when the first application is watched, and then tick when
  // they would have had they started with the others.
  ManualClock clock;
  const SysTime start = clock.now();
  const SteadyTime origin = clock.steadyNow();
  clock.advance(25s);
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<Duration> ticks;  // after origin; read only while the loop waits
  std::thread t([&, ctx = ctx] {
    runLoop(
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

TEST(RunLoop, StopsOnCancelWhileWaiting) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  std::thread t([&] { runLoop(ctx, clock, 1h, [&](SysTime) { ++calls; }); });
  clock.waitForSleepers(1);
  cancel();
  t.join();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velora::scheduler
