#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../base/callback_gate.h"
#include "loopback_udp.h"
#include "udpprobe/client.h"
#include "udpprobe/pick.h"

// Echo keeps its socket in its own stack frame; a late use of it is only caught when
// AddressSanitizer keeps returned frames poisoned. Read by sanitizer builds alone.
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=1";
}

namespace velora::udpprobe {
namespace {

using loopback::Echoer;
using loopback::Silent;

TEST(Prober, RunsAgainstAnEchoAndSummarises) {
  Echoer e;
  ASSERT_NE(e.port, 0);
  Prober p;
  p.Addr = e.addr();
  p.Interval = 20ms;
  p.Timeout = 200ms;
  auto [ctx, cancel] = withCancel(Context::background());
  Error result = Error("not returned");
  std::thread t([&, c = ctx] { result = p.Run(c); });
  std::this_thread::sleep_for(500ms);
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.text();
  auto w = p.Window();
  EXPECT_GT(w.Recv, 10);
  EXPECT_EQ(w.Sent, w.Recv);
  EXPECT_EQ(w.Outage, 0);
  EXPECT_GT(w.Avg, Duration::zero());
  EXPECT_LT(w.Avg, 200ms);
}

TEST(Prober, ReconnectEndsTheRunWithItsError) {
  Echoer e;
  Prober p;
  p.Addr = e.addr();
  p.Interval = 20ms;
  p.Reconnect();  // no run: nothing to do, nothing pending
  Error result;
  std::thread t([&] { result = p.Run(Context::background()); });
  std::this_thread::sleep_for(100ms);
  p.Reconnect();
  p.Reconnect();  // a second request while one is pending changes nothing
  t.join();
  EXPECT_EQ(result.text(), kErrReconnect);
}

TEST(Prober, SilentServerEndsTheRunAfterThirtySeconds) {
  Silent s;
  ManualClock clock;
  Prober p(clock);
  p.Addr = s.addr();
  SysTime start = clock.now();
  Error result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = p.Run(Context::background());
    done = true;
  });
  while (!done) {
    if (!clock.advanceToNextWake()) std::this_thread::sleep_for(100us);
  }
  t.join();
  EXPECT_EQ(result.text(), kErrNoReplies);
  EXPECT_EQ(clock.now() - start, 31s) << "the first tick more than 30 s after the start";
  auto w = p.Window();
  EXPECT_EQ(w.Sent, 0);
  EXPECT_GE(w.Outage, 28) << "the silence is an interruption, not loss";
}

TEST(Prober, DialFailureIsReturned) {
  Prober p;
  p.Addr = "no-port-here";
  EXPECT_TRUE(p.Run(Context::background()));
}

TEST(Echo, MedianOfWhatCameBack) {
  EXPECT_EQ(medianOf({30ms, 10ms, 20ms}), 20ms);
  EXPECT_EQ(medianOf({10ms, 20ms, 30ms, 40ms}), 30ms);
  EXPECT_EQ(medianOf({}), Duration::zero());

  Echoer e;
  Duration d = Echo(Context::background(), e.addr(), 3);
  EXPECT_GT(d, Duration::zero());
  EXPECT_LT(d, 100ms);
}

TEST(Echo, NoAnswerIsZeroAndCancellationCutsItShort) {
  Silent s;
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Echo(ctx, s.addr(), 5), Duration::zero());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(Echo(Context::background(), "bad address", 1), Duration::zero());
}

TEST(Echo, ReturnsBeforeItsCancellationCallsBackAndIsNeverReachedAfter) {
  // The cancelling thread is held in the context's callbacks until Echo has returned and
  // its socket is gone; Echo's own wake-up callback comes after the held one and must not
  // touch the socket then. Fails under AddressSanitizer (use after return) when it does.
  Silent s;
  for (int round = 0; round < 3; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    velora::testing::CallbackGate gate;
    auto hold = ctx.onDone([&] { gate.pass(); });
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    EXPECT_EQ(Echo(ctx, s.addr(), 5), Duration::zero());
    gate.release();
    canceller.join();
  }
}

TEST(Nearest, SmallestNonZeroWinsAndTiesGoToTheEarlier) {
  std::vector<Candidate> c = {{"sjc", "a:8447"}, {"iad", "b:8447"}, {"hyd", "c:8447"}};
  auto r = pickNearest(c, {40ms, 0s, 40ms});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.Name, "sjc");
  EXPECT_EQ(r.RTT, 40ms);
  EXPECT_EQ(pickNearest(c, {40ms, 0s, 30ms}).Name, "hyd");
  EXPECT_FALSE(pickNearest(c, {0s, 0s, 0s}).found);
}

TEST(Nearest, EchoesEveryCandidateAtOnce) {
  Echoer e;
  Silent s;
  std::vector<Candidate> c = {{"silent", s.addr()}, {"echo", e.addr()}};
  auto start = std::chrono::steady_clock::now();
  auto r = Nearest(Context::background(), c, 2);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.Name, "echo");
  EXPECT_EQ(r.Addr, e.addr());
  // Two silent probes take about 2.4 s; run one after the other they would take longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace velora::udpprobe
