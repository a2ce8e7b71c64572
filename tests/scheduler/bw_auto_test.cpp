/*
 * Runs the automatic speed test on its own thread against a manual clock, with region choice and
 * transfers replaced by fakes. The fake transfer records when and how it was called and returns
 * fixed figures or an error. Tests step the clock from wake to wake, stop the task, and then
 * inspect the recorded calls and the rows and events in the store. Stepping relies on the task
 * being asleep before the clock moves.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../store/store_fixture.h"
#include "scheduler/bw_auto.h"

namespace velora::scheduler {
namespace {

using bandwidth::Region;
using bandwidth::TransferResult;

class AutoTest : public store::testing::StoreTest {
 protected:
  State state_{clock_};
  std::mutex mu_;
  std::vector<std::pair<Duration, std::string>> calls_;  // (since start, direction and size)
  SysTime start_ = clock_.now();
  bool failDown_ = false, failUp_ = false;

  AutoSpeedTest fakes() {
    AutoSpeedTest t;
    t.clock = &clock_;
    t.state = &state_;
    t.pick = [](const Context&) { return std::make_pair(Region{"hyd", "h", ""}, Duration(50ms)); };
    t.transfer = [this](const Context& ctx, const Region& r, int64_t bytes,
                        const std::string& dir) -> Result<TransferResult> {
      EXPECT_TRUE(ctx.deadline().has_value()) << "a test has its time limit";
      {
        // The transfer runs on the task's thread. The tests read calls_ after joining it, so they
        // need no lock.
        std::lock_guard lk(mu_);
        calls_.emplace_back(clock_.now() - start_, dir + " " + std::to_string(bytes));
      }
      // The call is recorded before it fails, so a failed attempt still appears in calls_.
      if ((dir == "down" && failDown_) || (dir == "up" && failUp_)) return Error("no data moved");
      TransferResult res;
      res.RegionSlug = r.Slug;
      res.Direction = dir;
      res.Bytes = 1'000'000;
      res.Elapsed = 7s;
      res.Mbps = 40;
      res.IdleRTT = 20ms;
      // The download raises the round trip from 20 to 150 ms, enough for a bufferbloat event; the
      // upload reaches just 40 ms.
      res.LoadedRTT = dir == "down" ? 150ms : 40ms;
      return res;
    };
    return t;
  }

  // Lets the task wake `wakes` times and waits until it sleeps again.
  void run(int wakes) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([&, c = ctx] { runAutoSpeedTest(c, *st_, fakes()); });
    // The clock may move once the task has registered its sleep; moving earlier would let the wake
    // time pass unnoticed.
    clock_.waitForSleepers(1);
    for (int i = 0; i < wakes; ++i) {
      clock_.advanceToNextWake();
      clock_.waitForSleepers(1);
    }
    // Cancelling ends the sleep. Without it join would wait forever, as nothing advances the clock
    // any more.
    cancel();
    t.join();
  }
};

TEST_F(AutoTest, TenMinutesAfterStartThenEveryTwelveHours) {
  run(2);
  using C = std::pair<Duration, std::string>;
  // The sizes are 25 MiB down and 10 MiB up, and the second run comes 12 hours after the first.
  EXPECT_EQ(calls_, (std::vector<C>{{10min, "down 26214400"},
                                    {10min, "up 10485760"},
                                    {12h + 10min, "down 26214400"},
                                    {12h + 10min, "up 10485760"}}));
  auto rows = raw().rows(
      "SELECT region, dir, bytes, ms, mbps, idle_rtt_ms, loaded_rtt_ms FROM bw_tests ORDER BY "
      "rowid");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "hyd|down|1000000|7000|40|20|150");
  EXPECT_EQ(rows[1], "hyd|up|1000000|7000|40|20|40");
  // Each run raises one event, not one per direction.
  EXPECT_EQ(raw().rows("SELECT COUNT(*) FROM events WHERE kind = 'bufferbloat_test'"),
            std::vector<std::string>{"2"});
}

TEST_F(AutoTest, PausedRunIsSkippedUntilTheNext) {
  // The pause covers the run due at 10 minutes. That run is dropped, not made up when the pause
  // ends after an hour.
  state_.PauseFor(1h);
  run(2);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].first, 12h + 10min);
}

TEST_F(AutoTest, FailedDownloadLeavesNothing) {
  failDown_ = true;
  run(1);
  EXPECT_EQ(calls_.size(), 1u) << "no upload after a failed download";
  EXPECT_EQ(raw().count("bw_tests"), 0);
  EXPECT_EQ(raw().count("events"), 0);
}

TEST_F(AutoTest, FailedUploadStillJudgesTheDownload) {
  failUp_ = true;
  run(1);
  // The download's row and its event are kept although the upload that follows fails.
  EXPECT_EQ(raw().rows("SELECT dir FROM bw_tests"), std::vector<std::string>{"down"});
  EXPECT_EQ(raw().rows("SELECT COUNT(*) FROM events WHERE kind = 'bufferbloat_test'"),
            std::vector<std::string>{"1"});
}

TEST_F(AutoTest, ShortLivedAgentNeverTests) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, c = ctx] { runAutoSpeedTest(c, *st_, fakes()); });
  clock_.waitForSleepers(1);
  // One second short of the first run. The run() helper is not used here because it would advance
  // right to the wake.
  clock_.advance(9min + 59s);
  cancel();
  t.join();
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace velora::scheduler
