/*
 * Checks how trace rounds are folded into per-hop statistics, and which errors a round gives
 * before it has any hops. Hand-made hops go through Accumulate into a map keyed by TTL, which
 * carries the totals from one round to the next. The TraceRound cases use an unusable destination
 * or a context already cancelled, so both expect an empty hop list.
 */
#include "probe/trace.h"

#include <gtest/gtest.h>

namespace velora::probe {
namespace {

// A null address stands for a hop that nobody answered; any other text must parse, because the
// result is dereferenced unchecked.
Hop hop(int ttl, const char* addr, Duration rtt, ReplyKind k) {
  return Hop{ttl, addr ? *ParseAddr(addr) : IPAddr(), rtt, k};
}

TEST(Accumulate, ThreeRounds) {
  std::map<int, HopStat> stats;
  Accumulate(stats, {hop(1, "192.168.1.1", 2ms, ReplyKind::TTLExceeded),
                     hop(2, "100.64.0.1", 10ms, ReplyKind::TTLExceeded),
                     hop(3, "8.8.8.8", 20ms, ReplyKind::Reply)});
  Accumulate(stats,
             {hop(1, "192.168.1.1", 4ms, ReplyKind::TTLExceeded),
              hop(2, nullptr, 0ns, ReplyKind::Timeout), hop(3, "8.8.8.8", 30ms, ReplyKind::Reply)});
  Accumulate(stats, {hop(1, "192.168.1.1", 3ms, ReplyKind::TTLExceeded),
                     hop(2, "100.64.0.5", 14ms, ReplyKind::TTLExceeded),
                     hop(3, "8.8.8.8", 25ms, ReplyKind::Unreachable)});
  ASSERT_EQ(stats.size(), 3u);

  const auto& h1 = stats.at(1);
  EXPECT_EQ(h1.TTL, 1);
  EXPECT_EQ(h1.Sent, 3);
  EXPECT_EQ(h1.Recv, 3);
  EXPECT_EQ(h1.Addrs, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(h1.Best, 2ms);
  EXPECT_EQ(h1.Worst, 4ms);
  // The mean of 2, 4 and 3 ms.
  EXPECT_EQ(h1.Avg(), 3ms);
  EXPECT_EQ(h1.LossPct(), 0.0);

  const auto& h2 = stats.at(2);
  EXPECT_EQ(h2.Sent, 3);
  EXPECT_EQ(h2.Recv, 2);
  // Two routers answered at this TTL in different rounds, and both are kept, in the order they
  // were first seen.
  EXPECT_EQ(h2.Addrs, (std::vector<std::string>{"100.64.0.1", "100.64.0.5"}));
  EXPECT_NEAR(h2.LossPct(), 100.0 / 3, 1e-9);
  // The average is taken over answers, not probes: (10 + 14) / 2 = 12 ms. Counting the timeout as
  // a third sample would give 8 ms.
  EXPECT_EQ(h2.Avg(), 12ms);

  // An unreachable answer counts as sent and lost, and its address is not listed.
  const auto& h3 = stats.at(3);
  EXPECT_EQ(h3.Sent, 3);
  EXPECT_EQ(h3.Recv, 2);
  EXPECT_EQ(h3.Best, 20ms);
  EXPECT_EQ(h3.Worst, 30ms);
  EXPECT_EQ(h3.Addrs, std::vector<std::string>{"8.8.8.8"});
}

TEST(HopStat, NoAnswers) {
  std::map<int, HopStat> stats;
  Accumulate(stats, {hop(4, nullptr, 0ns, ReplyKind::Timeout)});
  // This hop has an address and a time, yet neither may reach Addrs or Best, because Unreachable
  // is counted as lost.
  Accumulate(stats, {hop(4, "10.0.0.1", 5ms, ReplyKind::Unreachable)});
  const auto& h = stats.at(4);
  EXPECT_EQ(h.Sent, 2);
  EXPECT_EQ(h.Recv, 0);
  EXPECT_EQ(h.Avg(), 0ns);
  EXPECT_EQ(h.Best, 0ns);
  EXPECT_EQ(h.LossPct(), 100.0);
  EXPECT_TRUE(h.Addrs.empty());
  // With nothing sent the loss is 0 rather than the result of dividing by zero.
  EXPECT_EQ(HopStat{}.LossPct(), 0.0);
}

TEST(TraceRound, NeedsAnIPDestination) {
  // Five bytes fit neither an IPv4 nor an IPv6 address, so this is refused just like the empty
  // one.
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  for (const auto& dst : {IPAddr(), IPAddr(odd)}) {
    auto [hops, err] = TraceRound(Context::background(), dst, 20, 1s);
    EXPECT_TRUE(hops.empty());
    EXPECT_EQ(err.text(), "probe: need an IP destination");
  }
}

TEST(TraceRound, EndedContextReturnsWhatItHas) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so the round has no hop to hand back and reports the context's own
  // error text.
  cancel();
  auto [hops, err] = TraceRound(ctx, IPAddr::v4(127, 0, 0, 1), 20, 1s);
  EXPECT_TRUE(hops.empty());
  EXPECT_EQ(err.text(), "context canceled");
}

}  // namespace
}  // namespace velora::probe
