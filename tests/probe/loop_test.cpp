// The probe loop, with real probes to loopback only.
#include "probe/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

namespace velora::probe {
namespace {

using namespace std::chrono_literals;
using loopback::canEcho;
using loopback::threadCount;
using Steady = std::chrono::steady_clock;

// Collects completions and lets the test wait for a number of them.
template <class R>
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, R>> got;  // (tag, result)
  std::vector<Steady::time_point> at;
  std::function<void(R)> slot(int tag) {
    return [this, tag](R r) {
      std::lock_guard lk(mu);
      got.emplace_back(tag, std::move(r));
      at.push_back(Steady::now());
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, Duration limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

TEST(Loop, SpacedEchoesShareOneThread) {
  if (!canEcho()) GTEST_SKIP() << "no ICMP sockets for this user";
  Loop loop;
  const int before = threadCount();
  Results<Result> res;
  const auto start = Steady::now();
  constexpr int kEchoes = 12;
  for (int k = 0; k < kEchoes; ++k)
    loop.echo(Context::background(), k * 20ms, IPAddr::v4(127, 0, 0, 1), 64, 100 + k, 2s,
              res.slot(k));
  ASSERT_TRUE(res.waitFor(kEchoes, 5s));
  EXPECT_EQ(threadCount(), before) << "no thread per probe";
  std::lock_guard lk(res.mu);
  for (size_t i = 0; i < res.got.size(); ++i) {
    auto [k, r] = res.got[i];
    EXPECT_EQ(r.Kind, ReplyKind::Reply) << k;
    EXPECT_EQ(r.Seq, 100 + k);
    // Each echo left after its own delay, not before.
    EXPECT_GE(res.at[i] - start, k * 20ms) << k;
  }
  EXPECT_EQ(loop.inFlight(), 0);
}

TEST(Loop, EndedContextEndsWaitingAndRunningProbesOnce) {
  Loop loop;
  auto [ctx, cancel] = withCancel(Context::background());
  Results<TCPResult> tcp;
  // A listener that never accepts still completes a loopback connect: wait instead on a
  // start time far ahead.
  loop.connect(ctx, 30s, IPAddr::v4(127, 0, 0, 1), 9, 1s, tcp.slot(1));
  Results<Result> echo;
  loop.echo(ctx, 30s, IPAddr::v4(127, 0, 0, 1), 64, 7, 1s, echo.slot(2));
  std::this_thread::sleep_for(50ms);
  const auto cancelledAt = Steady::now();
  cancel();
  ASSERT_TRUE(tcp.waitFor(1, 2s));
  ASSERT_TRUE(echo.waitFor(1, 2s));
  EXPECT_LT(Steady::now() - cancelledAt, 1s);
  EXPECT_FALSE(tcp.got[0].second.ok);
  EXPECT_EQ(echo.got[0].second.Kind, ReplyKind::Timeout);
  EXPECT_EQ(echo.got[0].second.Seq, 7);
  // Nothing completes twice.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tcp.got.size(), 1u);
  EXPECT_EQ(echo.got.size(), 1u);
  EXPECT_EQ(loop.inFlight(), 0);
}

TEST(Loop, ConnectsToLoopback) {
  int port = 0;
  {
    loopback::Listener l(false, 4);
    ASSERT_TRUE(l.ok);
    port = l.port;
  }  // now refused

  Loop loop;
  Results<TCPResult> res;
  loop.connect(Context::background(), 0s, IPAddr::v4(127, 0, 0, 1), port, 2s, res.slot(0));
  ASSERT_TRUE(res.waitFor(1, 3s));
  EXPECT_FALSE(res.got[0].second.ok) << "refused";
  EXPECT_EQ(res.got[0].second.connectTime, Duration::zero());
}

}  // namespace
}  // namespace velora::probe
