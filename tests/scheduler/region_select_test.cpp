/*
 * Runs the region selection task on its own thread with a manual clock and scripted picks, then
 * checks what it stores, logs and publishes in the state, and how long it waits between rounds. A
 * test sets the two answers, calls run() with a number of rounds and reads the records after the
 * thread has been joined. Six hours pass after both picks succeed; otherwise the wait starts at
 * two minutes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../base/log_capture.h"
#include "base/log.h"
#include "scheduler/region_select.h"

namespace velora::scheduler {
namespace {

struct Harness {
  ManualClock clock;
  State state{clock};
  velora::testing::LogCapture log;
  std::mutex mu;
  std::vector<Duration> picks;  // when each HTTPS pick ran, from the start
  std::vector<bandwidth::Region> stored;
  SysTime start = clock.now();
  // A time of zero means no server answered; the region is then just the first of the list and is
  // not stored.
  std::pair<bandwidth::Region, Duration> https{{"sjc", "agent-sjc.example", ""}, 0s};
  udpprobe::NearestResult udp;

  RegionSelection sel() {
    RegionSelection s;
    s.regions = {{"sjc", "agent-sjc.example", ""},
                 {"iad", "agent-iad.example", ""},
                 {"eu", "agent-eu.example:8443", ""}};
    s.clock = &clock;
    s.state = &state;
    s.pickHTTPS = [this](const Context&) {
      std::lock_guard lk(mu);
      picks.push_back(clock.now() - start);
      return https;
    };
    s.nearestUDP = [this](const Context&, const std::vector<udpprobe::Candidate>& c, int n) {
      EXPECT_EQ(n, 5);
      EXPECT_EQ(c.size(), 3u);
      // The UDP address keeps the host but takes port 8447, even where the region names 8443 for
      // HTTPS.
      EXPECT_EQ(c[2].Addr, "agent-eu.example:8447");
      return udp;
    };
    return s;
  }

  // Runs the task until it has picked `rounds` times and is waiting again.
  void run(int rounds) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([&, c = ctx] {
      RunRegionSelection(
          c, [&](const bandwidth::Region& r) { stored.push_back(r); }, sel());
    });
    for (;;) {
      // A sleeping task has finished its round, so leaving the loop here cannot cut one short.
      clock.waitForSleepers(1);
      {
        std::lock_guard lk(mu);
        if (static_cast<int>(picks.size()) >= rounds) break;
      }
      clock.advanceToNextWake();
    }
    // Wakes the task from its wait; after the join the records can be read without the lock.
    cancel();
    t.join();
  }
};

TEST(RegionSelect, BothPicksThenSixHoursLater) {
  Harness h;
  h.https = {{"iad", "agent-iad.example", ""}, 23400us};
  // Log times are rounded to whole milliseconds: 12.6 ms shows as 13 and 23.4 as 23.
  h.udp = {"sjc", "agent-sjc.example:8447", 12600us, true};
  h.run(2);
  EXPECT_EQ(h.picks, (std::vector<Duration>{0s, 6h}));
  ASSERT_EQ(h.stored.size(), 2u);
  EXPECT_EQ(h.stored[0].Slug, "iad");
  EXPECT_EQ(h.state.udpTarget().region, "sjc");
  EXPECT_EQ(h.state.udpTarget().addr, "agent-sjc.example:8447");
  EXPECT_EQ(h.log.count("region: call quality → sjc (UDP 13ms); speed tests → iad (HTTPS 23ms)"),
            2);
  // The second round finds the same target, so it raises no new signal.
  EXPECT_TRUE(h.state.udpTargetSignal().tryReceive()) << "the runner is told once";
  EXPECT_FALSE(h.state.udpTargetSignal().tryReceive());
}

TEST(RegionSelect, NothingAnswersBacksOffToHalfAnHour) {
  Harness h;
  h.run(7);
  // The waits double, 120, 240, 480 and 960 s, then stay at 1800 s.
  EXPECT_EQ(h.picks, (std::vector<Duration>{0s, 120s, 360s, 840s, 1800s, 3600s, 5400s}));
  EXPECT_TRUE(h.stored.empty());
  EXPECT_EQ(h.state.udpTarget().addr, "");
  EXPECT_EQ(h.log.count(
                "region: no test server answered over HTTPS — speed tests keep their last server"),
            7);
  EXPECT_EQ(h.log.count("region: no test server reachable over UDP or HTTPS — retrying soon"), 7);
}

TEST(RegionSelect, UDPBlockedFollowsTheHTTPSPick) {
  Harness h;
  h.https = {{"eu", "agent-eu.example:8443", ""}, 40ms};
  h.run(2);
  EXPECT_EQ(h.state.udpTarget().region, "eu");
  EXPECT_EQ(h.state.udpTarget().addr, "agent-eu.example:8447");
  EXPECT_EQ(
      h.log.count("region: no echo server answered over UDP — call quality follows HTTPS pick eu"),
      2);
  EXPECT_EQ(h.picks, (std::vector<Duration>{0s, 120s})) << "not both found: the short retry";
}

TEST(RegionSelect, UDPFoundButNoHTTPS) {
  Harness h;
  h.udp = {"iad", "agent-iad.example:8447", 30ms, true};
  h.run(2);
  EXPECT_TRUE(h.stored.empty()) << "speed tests keep their last server";
  EXPECT_EQ(h.state.udpTarget().region, "iad");
  EXPECT_EQ(h.log.count("region: call quality → iad (UDP 30ms); speed tests → sjc (HTTPS 0s)"), 2);
  EXPECT_EQ(h.picks, (std::vector<Duration>{0s, 120s}));
}

}  // namespace
}  // namespace velora::scheduler
