/*
 * Tests UDP probing at two levels: probeTask with a scripted probe on a manual clock, for exact
 * retry times, and a whole udpRunner against loopback echoes, for what reaches the udp_stats
 * table. The runner works on a second thread while the test changes the target through
 * SetUDPTarget, flushes and reads the rows back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "../base/log_capture.h"
#include "../store/store_fixture.h"
#include "base/log.h"
#include "base/net.h"
#include "scheduler/udp_runner.h"

namespace velora::scheduler {
namespace {

// A loopback UDP echo that remembers the source ports it heard from (one per socket).
class LoopEcho {
 public:
  explicit LoopEcho(bool answer = true) : answer_(answer) {
    fd_ = net::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The socket was bound to port 0, so the system picked a free port; it is read back here for
    // addr().
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      while (!stop_) {
        pollfd p = net::pollEntry(fd_, POLLIN);
        // The 20 ms limit lets the thread notice stop_ soon; without it a quiet socket would hold
        // up the join in the destructor.
        if (net::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        auto n = net::recvFrom(fd_, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        {
          std::lock_guard lk(mu_);
          sources_.insert(ntohs(from.sin_port));
        }
        if (answer_)
          net::sendTo(fd_, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~LoopEcho() {
    stop_ = true;
    // Joined before the close, as the thread still uses the socket until it ends.
    t_.join();
    net::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t sources() {
    std::lock_guard lk(mu_);
    return sources_.size();
  }

 private:
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> sources_;
  std::thread t_;
};

TEST(ProbeTask, BackoffWhileSilentAndAtOnceAfterReconnect) {
  velora::testing::LogCapture log;
  ManualClock clock;
  const SysTime start = clock.now();
  std::vector<std::string> script = {udpprobe::kErrNoReplies, udpprobe::kErrNoReplies,
                                     udpprobe::kErrNoReplies, udpprobe::kErrNoReplies,
                                     udpprobe::kErrNoReplies, udpprobe::kErrNoReplies,
                                     udpprobe::kErrNoReplies, udpprobe::kErrReconnect,
                                     udpprobe::kErrNoReplies, "write udp: network is unreachable",
                                     udpprobe::kErrNoReplies};
  std::vector<Duration> at;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, c = ctx] {
    probeTask(
        c,
        [&](const Context&) {
          at.push_back(clock.now() - start);
          // The current call is already in at, so eleven script entries give twelve calls, and the
          // twelfth ends the loop.
          if (at.size() > script.size()) {
            cancel();
            return Error{};
          }
          return Error(script[at.size() - 1]);
        },
        "agent-sjc.example:8447", clock);
  });
  while (!ctx.done()) {
    if (!clock.advanceToNextWake()) std::this_thread::sleep_for(100us);
  }
  t.join();
  // Silent: 10, 20, 40, 80, 160, then 300 s at most; after a reconnect request at once and
  // from 10 s again; a socket failure waits 10 s and leaves the backoff where it was.
  std::vector<Duration> want = {0s, 10s, 30s, 70s, 150s, 310s, 610s, 910s, 910s, 920s, 930s, 950s};
  // From the second 910 s on: silence waits 10 s, the write failure at 920 s waits a flat 10 s,
  // and the silence at 930 s waits 20 s, the next backoff step, which ends at 950 s.
  EXPECT_EQ(at, want);
  EXPECT_EQ(
      log.countStartingWith("udp: no replies from agent-sjc.example:8447 for 30s — reconnecting"),
      2)
      << "once, and again after the reconnect request";
}

class RunnerTest : public store::testing::StoreTest {
 protected:
  velora::testing::LogCapture log_;
  State state_;
  std::vector<std::string> udpRows() {
    // The comparisons yield 1 for any count above zero, so the rows don't depend on how many
    // probes fit into the real time slept.
    return raw().rows("SELECT region, sent > 0, recv > 0 FROM udp_stats ORDER BY rowid");
  }
};

TEST_F(RunnerTest, ProbesFollowTheTargetAndStoreUnderTheRightRegion) {
  LoopEcho a, b;
  udpRunner runner(*st_, state_);
  runner.interval = 20ms;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, c = ctx] { runner.run(c); });

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.countStartingWith("udp: probing"), 0) << "no target yet: the runner waits";
  SetUDPTarget(state_, "aaa", a.addr());
  std::this_thread::sleep_for(400ms);
  runner.flushCurrent();
  EXPECT_EQ(udpRows(), std::vector<std::string>{"aaa|1|1"});

  // The same address again changes nothing.
  SetUDPTarget(state_, "aaa", a.addr());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.countStartingWith("udp: probing " + a.addr() + " (aaa)"), 1);

  // A network-path change reconnects (a new socket) without a new prober.
  size_t before = a.sources();
  state_.reconnectSignal().send();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.sources(), before + 1);
  EXPECT_EQ(log_.countStartingWith("udp: probing"), 1);

  // Another address: the old prober's last probes are stored under its region.
  SetUDPTarget(state_, "bbb", b.addr());
  std::this_thread::sleep_for(400ms);
  runner.flushCurrent();
  cancel();
  t.join();
  auto rows = udpRows();
  ASSERT_GE(rows.size(), 3u);
  // Row 0 came from the first flush; row 1 holds what the aaa prober had gathered since then.
  EXPECT_EQ(rows[1], "aaa|1|1");
  EXPECT_EQ(rows.back(), "bbb|1|1");
  EXPECT_EQ(log_.countStartingWith("udp: probing " + b.addr() + " (bbb)"), 1);
}

TEST_F(RunnerTest, SilentServerBecomesOutageRows) {
  LoopEcho silent(false);
  ManualClock clock;
  udpRunner runner(*st_, state_, clock);
  SetUDPTarget(state_, "eu", silent.addr());
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, c = ctx] { runner.run(c); });
  // Fifteen seconds of probes, none answered.
  for (int i = 0; i < 15; ++i) {
    // Wait until the runner sleeps on the clock, or the advance could find nothing to wake and a
    // second of probes would be missing.
    clock.waitForSleepers(1);
    clock.advanceToNextWake();
  }
  // The clock stands at 15 s: the probe sent at 13 s is exactly 2 s old and not yet settled, so
  // those from 1 to 12 s count, which makes 12.
  runner.flushCurrent();
  cancel();
  t.join();
  auto rows = raw().rows("SELECT region, sent, recv, rtt_avg_us, jitter_us FROM udp_stats");
  ASSERT_EQ(rows.size(), 1u);
  // Sent at 1 … 15 s; those older than the 2 s timeout are settled.
  EXPECT_EQ(rows[0], "eu|12|0|0|0");
}

}  // namespace
}  // namespace velora::scheduler
