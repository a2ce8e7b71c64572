/*
 * Covers the three decisions behind an application's shown state and its checks. AppStatus judges
 * one tick from recent and baseline loss figures, appHysteresis delays changes until several ticks
 * agree, and HTTPCadence picks how thorough the next HTTP check is. The last two keep state
 * between calls, so their tests feed whole sequences and compare the complete result.
 */
#include "scheduler/apps.h"

#include <gtest/gtest.h>

namespace velora::scheduler {
namespace {

// Converts milliseconds to the microseconds that LossStat holds.
store::LossStat stat(int sent, int recv, double avgMs) {
  return {sent, recv, std::chrono::microseconds(static_cast<int64_t>(avgMs * 1000))};
}

TEST(AppStatusTest, Table) {
  // "down" needs at least three probes with half or more lost: 9 of 18 qualifies, 9 of 19 does
  // not. "slow" needs 30 baseline answers and a time above both twice the baseline and baseline +
  // 100 ms. From 150 ms, 320 passes both limits, while 300 is exactly twice and fails.
  struct Case {
    const char* what;
    store::LossStat recent, baseline;
    const char* want;
  } cases[] = {
      {"nothing sent yet", stat(0, 0, 0), stat(100, 100, 20), "waiting"},
      {"two of two lost: too few to call", stat(2, 0, 0), stat(100, 100, 20), "healthy"},
      {"two of three lost", stat(3, 1, 20), stat(100, 100, 20), "down"},
      {"exactly half lost", stat(18, 9, 20), stat(100, 100, 20), "down"},
      {"just under half lost", stat(19, 10, 20), stat(100, 100, 20), "healthy"},
      {"29 answers are no baseline", stat(18, 18, 900), stat(29, 29, 20), "healthy"},
      {"30 answers are one", stat(18, 18, 900), stat(30, 30, 20), "slow"},
      {"40 → 95 ms: not past baseline + 100", stat(18, 18, 95), stat(100, 100, 40), "healthy"},
      {"150 → 320 ms", stat(18, 18, 320), stat(100, 100, 150), "slow"},
      {"150 → 300 ms: only twice", stat(18, 18, 300), stat(100, 100, 150), "healthy"},
      {"no answers now: not slow", stat(2, 0, 0), stat(100, 100, 10), "healthy"},
      {"baseline without round trips", stat(18, 18, 500), stat(100, 100, 0), "healthy"},
      {"down wins over slow", stat(4, 1, 900), stat(100, 100, 20), "down"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppStatus(c.recent, c.baseline), c.want) << c.what;
}

TEST(AppHysteresisTest, MovesOnlyAfterAgreeingTicks) {
  struct Case {
    const char* what;
    std::vector<std::string> ticks;
    std::vector<std::string> shown;
  } cases[] = {
      {"one bad tick is not enough", {"down", "healthy"}, {"healthy", "healthy"}},
      {"two down ticks", {"down", "down", "down"}, {"healthy", "down", "down"}},
      {"two slow ticks", {"slow", "slow"}, {"healthy", "slow"}},
      {"back to healthy takes three",
       {"down", "down", "healthy", "healthy", "healthy"},
       {"healthy", "down", "down", "down", "healthy"}},
      {"down then slow: slow needs its own two",
       {"down", "down", "slow", "slow"},
       {"healthy", "down", "down", "slow"}},
      {"alternating never moves",
       {"down", "slow", "down", "slow"},
       {"healthy", "healthy", "healthy", "healthy"}},
  };
  for (const auto& c : cases) {
    // A fresh run starts out as "healthy". Two equal ticks in a row move it to "down" or "slow",
    // three move it back, and a differing tick restarts the count.
    AppRun run;
    std::vector<std::string> got;
    for (const auto& s : c.ticks) got.push_back(appHysteresis(run, s));
    EXPECT_EQ(got, c.shown) << c.what;
  }
}

TEST(HTTPCadenceTest, FullFirstThenDetailedEveryMinuteAndFullEveryTenMinutes) {
  HTTPCadence cadence;
  const SysTime t0 = SysTime(std::chrono::seconds(1'800'000'000));
  std::string got;
  // The full check at 0 s also counts as a detailed one, which is why the first "D" comes at 60 s
  // and not on the next tick.
  for (int s = 0; s <= 660; s += 10) {
    switch (cadence.next(7, t0 + std::chrono::seconds(s))) {
      case HTTPCheck::Full:
        got += "F";
        break;
      case HTTPCheck::Detailed:
        got += "D";
        break;
      case HTTPCheck::Quick:
        got += ".";
        break;
    }
  }
  // One tick every 10 s: a full check at 0 s and 600 s, a detailed one every 60 s between.
  EXPECT_EQ(got, "F.....D.....D.....D.....D.....D.....D.....D.....D.....D.....F.....D");
  // Another application has a cadence of its own.
  EXPECT_EQ(cadence.next(8, t0 + 30s), HTTPCheck::Full);
}

}  // namespace
}  // namespace velora::scheduler
