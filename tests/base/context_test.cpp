#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "callback_gate.h"

namespace velora {
namespace {

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(child.err());
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().text(), "context canceled");
  EXPECT_FALSE(parent.done());

  auto [child2, c2] = withCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.done());
  auto [late, c3] = withCancel(parent);
  EXPECT_TRUE(late.done()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineEndsWithItsOwnText) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  std::atomic<bool> fired{false};
  auto sub = ctx.onDone([&] { fired = true; });
  EXPECT_TRUE(ctx.sleepFor(5s));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // Callbacks run on the ending thread right after waiters are woken.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired);
  // A child cannot outlive the parent's deadline.
  auto [child, cc] = withTimeout(ctx, 1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.sleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Context, UnsubscribingWaitsForARunningCallback) {
  // Whatever a callback uses may be destroyed right after its subscription ends, so the
  // end of a subscription waits while the callback runs on another thread.
  auto [ctx, cancel] = withCancel(Context::background());
  testing::CallbackGate gate;
  std::atomic<bool> callbackDone{false}, unsubscribed{false};
  auto sub = ctx.onDone([&] {
    gate.pass();
    callbackDone = true;
  });
  std::thread canceller([c = cancel] { c(); });
  gate.waitEntered();
  std::thread leaver([&] {
    sub.reset();
    unsubscribed = true;
    EXPECT_TRUE(callbackDone) << "the subscription ended while its callback ran";
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(unsubscribed);
  gate.release();
  leaver.join();
  canceller.join();
}

TEST(Context, UnsubscribingWithdrawsACallbackNotYetCalled) {
  auto [ctx, cancel] = withCancel(Context::background());
  testing::CallbackGate gate;
  std::atomic<bool> secondRan{false};
  auto first = ctx.onDone([&] { gate.pass(); });
  auto second = ctx.onDone([&] { secondRan = true; });
  std::thread canceller([c = cancel] { c(); });
  gate.waitEntered();
  second.reset();  // the context has ended, its callbacks are being called
  gate.release();
  canceller.join();
  EXPECT_FALSE(secondRan);
}

TEST(Context, ACallbackMayEndItsOwnSubscription) {
  auto [ctx, cancel] = withCancel(Context::background());
  Subscription sub;
  bool ran = false;
  sub = ctx.onDone([&] {
    sub.reset();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ManualClock, SleepEndsWhenAdvancedOrCancelled) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  bool reached = false;
  std::thread t([&] { reached = clock.sleepUntil(ctx, clock.now() + 10s); });
  clock.waitForSleepers(1);
  clock.advance(10s);
  t.join();
  EXPECT_TRUE(reached);

  std::thread t2([&] { reached = clock.sleepUntil(ctx, clock.now() + 10s); });
  clock.waitForSleepers(1);
  cancel();
  t2.join();
  EXPECT_FALSE(reached);
}

// A waiter that cannot sleep in the clock hears of every move of a clock moved by hand,
// and of none once it lets its watch go; the real clock hands out no watch.
TEST(ManualClock, TellsItsWatchersOfEachMove) {
  EXPECT_EQ(Clock::real().onMoved([] {}), nullptr);
  ManualClock clock;
  int moves = 0;
  auto watch = clock.onMoved([&] { ++moves; });
  ASSERT_NE(watch, nullptr);
  clock.advance(1s);
  clock.set(clock.now() + 1h);
  EXPECT_EQ(moves, 2);
  std::thread t([&] { clock.sleepUntilSteady(Context::background(), clock.steadyNow() + 5s); });
  clock.waitForSleepers(1);
  EXPECT_TRUE(clock.advanceToNextWake());
  t.join();
  EXPECT_EQ(moves, 3);
  watch.reset();
  clock.advance(1s);
  EXPECT_EQ(moves, 3);
}

TEST(ManualClock, ASuspendMovesTheWallClockAndWakesNobody) {
  ManualClock clock;
  const SysTime wall = clock.now();
  const SteadyTime mono = clock.steadyNow();
  bool reached = false;
  std::thread t([&] { reached = clock.sleepUntil(Context::background(), wall + 10s); });
  clock.waitForSleepers(1);
  clock.suspend(1h);
  EXPECT_EQ(clock.now(), wall + 1h);
  EXPECT_EQ(clock.steadyNow(), mono);
  EXPECT_EQ(clock.wallAt(mono), wall + 1h) << "the moment before the sleep, as the clocks stand";
  EXPECT_EQ(clock.sleepers(), 1) << "a wait is measured on the monotonic clock";
  clock.advance(10s);
  t.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(clock.now(), wall + 1h + 10s);
}

}  // namespace
}  // namespace velora
