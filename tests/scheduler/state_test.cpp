/*
 * Checks the time rules State keeps, on a manual clock: when a pause ends, how long warming up
 * lasts and where a judged window may begin. Cases move the clock by exact amounts and read the
 * State again, often just before and just at a limit. Signal and CustomDest are tested on their
 * own, without the clock.
 */
#include <gtest/gtest.h>

#include "scheduler/state.h"

namespace velora::scheduler {
namespace {

class StateTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Declared after clock because it is built from it and reads it later.
  State st{clock};
  int64_t now() const { return unixMs(clock.now()); }
};

TEST_F(StateTest, PauseMinutesAreTruncated) {
  struct Case {
    Duration d;
    int minutes;
  } cases[] = {{90s, 1}, {59s, 0}, {2h, 120}};
  // Each PauseFor replaces the last, even with a shorter one. Minutes round down while the end
  // time stays exact: 59 s reads as 0 minutes yet still pauses.
  for (const auto& c : cases) {
    st.PauseFor(c.d);
    EXPECT_TRUE(st.Paused());
    auto [until, minutes] = st.PauseState();
    EXPECT_EQ(until, now() + std::chrono::duration_cast<std::chrono::milliseconds>(c.d).count());
    EXPECT_EQ(minutes, c.minutes);
  }
}

TEST_F(StateTest, PauseEndsByItselfOrAtOnce) {
  st.PauseFor(59s);
  clock.advance(58s);
  EXPECT_TRUE(st.Paused());
  clock.advance(1s);
  EXPECT_FALSE(st.Paused());
  EXPECT_EQ(st.PauseState(), (std::pair<int64_t, int>{0, 0})) << "an expired pause reads as none";

  st.PauseFor(10min);
  st.PauseFor(0s);
  EXPECT_FALSE(st.Paused());
  st.PauseFor(10min);
  st.PauseFor(-1s);
  EXPECT_FALSE(st.Paused());
}

TEST_F(StateTest, WarmUpFollowsStartAndRebaseline) {
  EXPECT_TRUE(st.WarmingUp()) << "warming up before the scheduler ever ran";
  st.MarkStarted();
  auto started = st.startedAt();
  clock.advance(10s);
  st.MarkStarted();
  EXPECT_EQ(st.startedAt(), started) << "the start is set once";
  // 10 s and 79.999 s make 89.999 s, one millisecond short of the 90 s warm-up.
  clock.advance(79'999ms);
  EXPECT_TRUE(st.WarmingUp());
  clock.advance(1ms);
  EXPECT_FALSE(st.WarmingUp());

  st.MarkPathChanged(clock.now());
  EXPECT_TRUE(st.Rebaselining());
  EXPECT_TRUE(st.WarmingUp());
  EXPECT_TRUE(st.reconnectSignal().tryReceive())
      << "a path change asks the UDP runner to reconnect";
  clock.advance(90s);
  EXPECT_FALSE(st.WarmingUp());
}

TEST_F(StateTest, WindowStartRightAfterStart) {
  st.MarkStarted();
  SysTime started = fromUnixMs(st.startedAt());
  // During the first 20 s the window starts in the future: nothing is judged yet.
  clock.advance(5s);
  EXPECT_EQ(st.WindowStart(clock.now(), 5min), started + 20s);
  EXPECT_GT(st.WindowStart(clock.now(), 5min), clock.now());
  // SinceStart stops at the start itself, without the 20 s margin.
  EXPECT_EQ(st.SinceStart(clock.now(), 1min), started);
  clock.advance(10min);
  EXPECT_EQ(st.WindowStart(clock.now(), 5min), clock.now() - 5min);
  EXPECT_EQ(st.SinceStart(clock.now(), 1min), clock.now() - 1min);
}

TEST_F(StateTest, WindowStartAfterRebaseline) {
  st.MarkStarted();
  clock.advance(1h);
  struct Case {
    Duration ago;
    bool moves;
  } cases[] = {{10min, false}, {2min, true}, {10s, false}};
  // A path change moves the start only if its time plus 20 s falls inside the window. From 10 min
  // ago that is 9 min 40 s back, before the window; from 10 s ago it is still 10 s ahead, so the
  // window stays whole.
  for (const auto& c : cases) {
    SysTime rebase = clock.now() - c.ago;
    st.MarkPathChanged(rebase);
    SysTime want = c.moves ? rebase + 20s : clock.now() - 5min;
    EXPECT_EQ(st.WindowStart(clock.now(), 5min), want) << durationText(c.ago);
  }
}

TEST(Signal, OneSlotDropsWhilePending) {
  Signal s;
  EXPECT_TRUE(s.send());
  EXPECT_FALSE(s.send());
  auto [ctx, cancel] = withCancel(Context::background());
  // The wait takes the pending signal, so the slot is empty afterwards.
  EXPECT_TRUE(s.wait(ctx));
  EXPECT_FALSE(s.tryReceive());
  cancel();
  EXPECT_FALSE(s.wait(ctx));
}

TEST(CustomDest, KeyByType) {
  EXPECT_EQ((CustomDest{.Host = "h", .Type = "tcp", .Port = 443}).key(), "tcp://h:443");
  EXPECT_EQ((CustomDest{.Host = "h", .Type = "http", .URL = "https://h/x"}).key(), "https://h/x");
  EXPECT_EQ((CustomDest{.Host = "h", .Type = "icmp"}).key(), "h");
}

}  // namespace
}  // namespace velora::scheduler
