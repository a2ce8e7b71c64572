#include <gtest/gtest.h>

#include <map>
#include <set>

#include "udpprobe/window.h"
#include "udpprobe/wire.h"

namespace velora::udpprobe {
namespace {

const SysTime t0 = SysTime(std::chrono::seconds(1'800'000'000));
constexpr Duration kTimeout = 2s;

// Probes 1..n sent a second apart; replies maps a probe to its round trip.
void feed(Ledger& l, uint32_t first, uint32_t last, const std::map<uint32_t, Duration>& replies) {
  for (uint32_t s = first; s <= last; ++s) l.sent(s, t0 + (s - 1) * 1s);
  for (auto [s, rtt] : replies) l.reply(s, t0 + (s - 1) * 1s + rtt, kTimeout);
}

std::map<uint32_t, Duration> answered(std::set<uint32_t> seqs, Duration rtt = 20ms) {
  std::map<uint32_t, Duration> m;
  for (auto s : seqs) m[s] = rtt;
  return m;
}

TEST(Window, LossOutageAndTail) {
  struct Case {
    const char* name;
    uint32_t n;
    std::set<uint32_t> replied;
    int sent, recv, outage;
    size_t leftWaiting;  // probes held back for the next window
  };
  const Case cases[] = {
      {"one lost among replies is loss", 5, {1, 2, 4, 5}, 5, 4, 0, 0},
      {"five lost in a row is an outage", 10, {1, 2, 8, 9, 10}, 5, 5, 5, 0},
      {"two trailing losses wait", 5, {1, 2, 3}, 3, 3, 0, 2},
      {"three trailing losses are an outage now", 6, {1, 2, 3}, 3, 3, 3, 0},
      {"only one loss, nothing replied: all wait", 1, {}, 0, 0, 0, 1},
      {"nothing sent", 0, {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Ledger l;
    feed(l, 1, c.n, answered(c.replied));
    auto w = l.window(t0 + 60s, kTimeout);
    EXPECT_EQ(w.Sent, c.sent) << c.name;
    EXPECT_EQ(w.Recv, c.recv) << c.name;
    EXPECT_EQ(w.Outage, c.outage) << c.name;
    EXPECT_EQ(l.waiting(), c.leftWaiting) << c.name;
  }
}

TEST(Window, LossPercent) {
  Ledger l;
  feed(l, 1, 5, answered({1, 2, 4, 5}));
  EXPECT_DOUBLE_EQ(l.window(t0 + 60s, kTimeout).LossPct, 20);
}

TEST(Window, HeldBackLossesJudgedWithWhatFollows) {
  // Ordinary loss when a reply follows …
  Ledger a;
  feed(a, 1, 5, answered({1, 2, 3}));
  a.window(t0 + 60s, kTimeout);
  feed(a, 6, 6, answered({6}));
  auto w = a.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Sent, 3);
  EXPECT_EQ(w.Recv, 1);
  EXPECT_EQ(w.Outage, 0);
  // … part of an interruption when a third loss follows.
  Ledger b;
  feed(b, 1, 5, answered({1, 2, 3}));
  b.window(t0 + 60s, kTimeout);
  feed(b, 6, 7, answered({7}));
  w = b.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Outage, 3);
  EXPECT_EQ(w.Sent, 1);
}

TEST(Window, LossRightAfterAnInterruptionIsOutage) {
  Ledger l;
  feed(l, 1, 4, answered({1}));
  auto w = l.window(t0 + 60s, kTimeout);
  ASSERT_EQ(w.Outage, 3);
  feed(l, 5, 6, answered({6}));
  w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Outage, 1);
  EXPECT_EQ(w.Sent, 1);
  EXPECT_EQ(w.Recv, 1);
  // After a reply the spell is over: a single loss is ordinary again.
  feed(l, 7, 8, answered({8}));
  w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Outage, 0);
  EXPECT_EQ(w.Sent, 2);
}

TEST(Window, UnsettledProbeEndsThePrefix) {
  Ledger l;
  feed(l, 1, 3, answered({1, 3}));
  // Probe 2 went out one second before now: it may still be answered.
  auto w = l.window(t0 + 2s, kTimeout);
  EXPECT_EQ(w.Sent, 1);
  EXPECT_EQ(l.waiting(), 2u);
}

TEST(Window, LateAndDuplicateReplies) {
  Ledger l;
  l.sent(1, t0);
  l.sent(2, t0 + 1s);
  EXPECT_FALSE(l.reply(1, t0 + 2500ms, kTimeout)) << "2.5 s is past the timeout";
  EXPECT_TRUE(l.reply(2, t0 + 1s + 30ms, kTimeout));
  EXPECT_FALSE(l.reply(2, t0 + 1s + 40ms, kTimeout)) << "a duplicate";
  EXPECT_FALSE(l.reply(99, t0 + 1s, kTimeout)) << "never sent";
  EXPECT_EQ(l.lastReply(), t0 + 1s + 30ms);
  auto w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Sent, 2);
  EXPECT_EQ(w.Recv, 1);
  EXPECT_EQ(w.Avg, 30ms);
}

TEST(Window, RoundTripStatistics) {
  // Eleven round trips alternating 10 and 30 ms, one of them 200 ms.
  std::vector<Duration> rtts = {10ms, 30ms, 10ms, 30ms, 10ms, 200ms, 10ms, 30ms, 10ms, 30ms, 10ms};
  Ledger l;
  std::map<uint32_t, Duration> replies;
  for (uint32_t i = 0; i < rtts.size(); ++i) replies[i + 1] = rtts[i];
  feed(l, 1, static_cast<uint32_t>(rtts.size()), replies);
  auto w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Recv, 11);
  EXPECT_EQ(w.Avg, Duration(380'000'000 / 11));
  EXPECT_EQ(w.P95, 200ms);
  // The two differences touching 200 ms are left out: what remains is 20 ms each.
  EXPECT_EQ(w.Jitter, 20ms);

  WindowStats few;
  summariseRTTs({10ms, 200ms, 10ms}, few);
  EXPECT_EQ(few.Jitter, 190ms) << "under ten differences nothing is dropped";
  WindowStats one;
  summariseRTTs({10ms}, one);
  EXPECT_EQ(one.Jitter, Duration::zero());
  EXPECT_EQ(one.P95, 10ms);
}

TEST(Window, EndOfRunDropsPendingProbes) {
  Ledger l;
  feed(l, 1, 3, answered({1}));
  // Probe 2 expired (lost), probe 3 still pending when the socket goes.
  SysTime end = t0 + 3500ms;
  l.dropPending(end, kTimeout);
  EXPECT_EQ(l.waiting(), 2u);
  auto w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Sent, 1) << "the expired probe waits as a possible tail";
  EXPECT_EQ(l.waiting(), 1u);
}

TEST(Window, SequenceNumbersReusedByANewRun) {
  Ledger l;
  l.sent(1, t0);
  ASSERT_TRUE(l.reply(1, t0 + 10ms, kTimeout));
  l.dropPending(t0 + 1s, kTimeout);
  // A new run starts again at 1 while the old probe 1 is still waiting for its window.
  l.sent(1, t0 + 5s);
  auto w = l.window(t0 + 5s, kTimeout);
  EXPECT_EQ(w.Recv, 1);
  EXPECT_TRUE(l.reply(1, t0 + 5s + 20ms, kTimeout)) << "the new probe must stay findable";
  w = l.window(t0 + 60s, kTimeout);
  EXPECT_EQ(w.Recv, 1);
  EXPECT_EQ(w.Avg, 20ms);
}

TEST(Wire, EncodeAndAccept) {
  auto p = encodeProbe(0x01020304, 0x1122334455667788);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "VLA1");
  EXPECT_EQ(p[4], 1);
  EXPECT_EQ(p[7], 4);
  EXPECT_EQ(p[8], 0x11);
  EXPECT_EQ(p[15], 0x88);
  EXPECT_EQ(replySeq(p.data(), p.size()), 0x01020304u);
  EXPECT_FALSE(replySeq(p.data(), 15)) << "shorter than a probe";
  EXPECT_EQ(replySeq(p.data(), 8, 8), 0x01020304u) << "the one-shot echo accepts 8 bytes";
  auto bad = p;
  bad[0] = 'X';
  EXPECT_FALSE(replySeq(bad.data(), bad.size()));
  EXPECT_TRUE(isProbe(p.data(), 16));
  EXPECT_FALSE(isProbe(p.data(), 15));
  EXPECT_FALSE(isProbe(bad.data(), 16));
}

}  // namespace
}  // namespace velora::udpprobe
