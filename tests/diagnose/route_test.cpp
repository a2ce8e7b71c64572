/*
 * Tests the route trace and the two passes that interpret it, without touching a network. The
 * trace tests replace the probe function with one that answers according to distance and round,
 * then check how many probes went out and which hops were kept. The labelling and loss tests skip
 * tracing and feed hand-built hop lists to labelHops and findLossStart, which write their findings
 * into the same RouteResult. Probe callbacks may overlap, so the counters and flags they change
 * are guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "answers.h"
#include "diagnose/route.h"

namespace velora::diagnose {
namespace {

using fixtures::ip;

// A path of routers 10.0.0.N at distance N, the destination at distance `far`; silent
// distances and the destination's silence are chosen per test.
struct Path {
  IPAddr dst = ip("203.0.113.9");
  // From this distance on the destination itself answers, so a probe sent with a larger ttl gets
  // the same reply as one sent with exactly this ttl.
  int far = 8;
  bool dstAnswers = true;
  // A distance listed here stays silent even if it is at or beyond the destination.
  std::set<int> silent;
  std::mutex mu;
  std::map<int, int> perRound;  // round → probes sent

  // The returned probe function keeps a pointer to this Path, so the Path must outlive the Network
  // and any trace that uses it.
  Network net() {
    Network n;
    n.probeTTL = [this](const Context&, const IPAddr& d, int ttl, int seq, Duration) {
      {
        std::lock_guard lk(mu);
        // Recovers the round from the sequence number, which is 2000 + 64 × round + ttl. For ttl 3
        // in round 1 that is 2067, and (2067 - 2000 - 3) / 64 = 1. A change to the numbering in
        // traceRoute must be made here as well.
        perRound[(seq - 2000 - ttl) / 64]++;
      }
      probe::Result r;
      r.Seq = seq;
      // A result with no sender and no reply kind stands for a lost probe.
      if (silent.count(ttl) || (ttl >= far && !dstAnswers)) return r;
      // The extra 250 µs makes the averages need rounding: hop 3 takes 3.25 ms and is expected as
      // 3.3.
      r.RTT = std::chrono::microseconds(1000 * ttl + 250);
      if (ttl >= far) {
        r.From = d;
        r.Kind = probe::ReplyKind::Reply;
      } else {
        r.From = ip("10.0.0." + std::to_string(ttl));
        r.Kind = probe::ReplyKind::TTLExceeded;
      }
      return r;
    };
    return n;
  }
};

TEST(TraceRoute, ShrinksToTheDestination) {
  Path p;
  auto net = p.net();
  auto r = traceRoute(Context::background(), net, p.dst, 3);
  // The first round tries 24 distances because the path length is unknown; once the destination
  // answers at 8, later rounds stop there.
  EXPECT_EQ(p.perRound[0], 24);
  EXPECT_EQ(p.perRound[1], 8);
  EXPECT_EQ(p.perRound[2], 8);
  EXPECT_TRUE(r.Reached);
  EXPECT_EQ(r.Rounds, 3);
  ASSERT_EQ(r.Hops.size(), 8u);
  EXPECT_EQ(r.Hops[7].Addr, "203.0.113.9");
  EXPECT_EQ(r.Hops[2].AvgMS, 3.3);
  EXPECT_EQ(r.Hops[2].Sent, 3);
  EXPECT_EQ(r.Hops[2].LossPct, 0);
  labelHops(r, "10.0.0.1", p.dst, false);
  EXPECT_EQ(r.Hops[7].Where, "destination");
}

TEST(TraceRoute, SilentDestinationAndSilentPath) {
  Path p;
  p.far = 12;
  p.dstAnswers = false;
  // With hop 4 silent and nothing from 12 on, the last answer comes from hop 11. The gap at 4 must
  // stay in the list as a "*" row so that positions still match distances.
  p.silent = {4};
  auto net = p.net();
  auto r = traceRoute(Context::background(), net, p.dst, 2);
  EXPECT_FALSE(r.Reached);
  EXPECT_FALSE(r.Unavailable);
  ASSERT_EQ(r.Hops.size(), 11u);  // ends at the last hop that answered
  EXPECT_EQ(r.Hops[3].Addr, "*");
  EXPECT_EQ(r.Hops[3].LossPct, 100);

  Path none;
  // Silences all 24 distances of the first round, including those where the destination would have
  // answered. A trace without a single answer is unavailable, while the partial one above is not.
  for (int i = 1; i <= 24; i++) none.silent.insert(i);
  auto net2 = none.net();
  r = traceRoute(Context::background(), net2, none.dst, 2);
  EXPECT_TRUE(r.Hops.empty());
  EXPECT_TRUE(r.Unavailable);
}

// A probe that waits out its timeout does not hold the next round back: rounds start at
// their pace, so many rounds fit in the run even on a path that loses packets.
TEST(TraceRoute, RoundsDoNotWaitForLostProbes) {
  Path p;
  p.far = 3;
  auto inner = p.net();
  std::mutex mu;
  std::condition_variable cv;
  bool secondRoundSent = false;
  bool overlapped = false;
  Network net = inner;
  net.roundPace = 10ms;
  net.probeTTL = [&](const Context& ctx, const IPAddr& d, int ttl, int seq, Duration t) {
    const int round = (seq - 2000 - ttl) / 64;
    std::unique_lock lk(mu);
    if (round == 1) {
      secondRoundSent = true;
      cv.notify_all();
    }
    if (round == 0 && ttl == 1) {  // lost: held until the next round has gone out
      // Waiting releases the lock, so the second round's probes can get in and set the flag. If
      // rounds waited for each other, the flag would stay unset, the five seconds would run out
      // and overlapped would be false.
      overlapped = cv.wait_for(lk, 5s, [&] { return secondRoundSent; });
      return probe::Result{};
    }
    // Released before the inner probe runs, so this lock is not held while Path takes its own.
    lk.unlock();
    return inner.probeTTL(ctx, d, ttl, seq, t);
  };
  auto r = traceRoute(Context::background(), net, p.dst, 2);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(r.Rounds, 2);
  ASSERT_EQ(r.Hops.size(), 3u);
  // Hop 1 lost its first probe but answered the second, so it stays in the list with one loss.
  EXPECT_EQ(r.Hops[0].Lost, 1);
}

Hop hop(int n, const std::string& addr, int sent = 10, int lost = 0) {
  Hop h;
  h.HopNo = n;
  h.Addr = addr;
  h.Sent = sent;
  h.Lost = lost;
  // The percentage comes from the counts, so 3 lost of 10 gives 30; with nothing sent it is 0
  // instead of a division by zero.
  h.LossPct = sent ? 100.0 * lost / sent : 0;
  return h;
}

TEST(LabelHops, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::string gateway, dst;
    bool vpn;
    // One label per address, in the same order; a blank entry means the hop must stay unlabelled.
    // The link-local row shows that the first hop can be the router even when its address differs
    // from the gateway's.
    std::vector<std::string> want;
  } cases[] = {
      {"home to a site",
       {"192.168.1.1", "100.64.3.1", "198.51.100.1", "198.51.100.2", "203.0.113.9"},
       "192.168.1.1",
       "203.0.113.9",
       false,
       {"your router", "your ISP", "your ISP", "", "destination"}},
      {"link-local gateway",
       {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:9::9"},
       "fe80::1%12",
       "2001:db8:9::9",
       false,
       {"your router", "your ISP", "destination"}},
      {"through a VPN",
       {"10.8.0.1", "198.51.100.1", "203.0.113.9"},
       "",
       "203.0.113.9",
       true,
       {"your VPN", "your VPN", "destination"}},
      {"private destination through a VPN",
       {"10.8.0.1", "10.20.0.1", "192.168.50.7"},
       "192.168.1.1",
       "192.168.50.7",
       true,
       {"", "", "destination"}},
      {"silent hops are skipped",
       {"*", "198.51.100.1", "203.0.113.9"},
       "",
       "203.0.113.9",
       false,
       {"", "your ISP", "destination"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteResult r;
    for (size_t i = 0; i < c.addrs.size(); i++) r.Hops.push_back(hop(int(i + 1), c.addrs[i]));
    labelHops(r, c.gateway, ip(c.dst), c.vpn);
    for (size_t i = 0; i < c.want.size(); i++)
      EXPECT_EQ(r.Hops[i].Where, c.want[i]) << "hop " << i + 1;
  }
}

// Loss counts as starting at a hop only if it carries on to the last one. A clean hop in between
// clears the candidate, a silent hop neither clears it nor is marked hot, and a single lost probe
// at the end is not enough to confirm it.
TEST(FindLossStart, Table) {
  auto clean = [](int n) { return hop(n, "10.0.0." + std::to_string(n)); };
  auto lossy = [](int n, int lost) { return hop(n, "10.0.0." + std::to_string(n), 10, lost); };
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    // The hop number counted from 1, with 0 for no start found; the rows that expect 0 leave the
    // hot list empty, so no marks are compared for them.
    int from;
    std::vector<bool> hot;
  } cases[] = {
      {"loss from hop 5 to the end",
       {clean(1), clean(2), clean(3), clean(4), lossy(5, 3), lossy(6, 2), lossy(7, 3), lossy(8, 2),
        lossy(9, 4)},
       5,
       {false, false, false, false, true, true, true, true, true}},
      {"rate limiting at hop 5",
       {clean(1), clean(2), clean(3), clean(4), lossy(5, 3), clean(6), clean(7), clean(8),
        lossy(9, 2)},
       0,
       {}},
      {"one lost probe at the end", {clean(1), lossy(2, 5), lossy(3, 5), lossy(4, 1)}, 0, {}},
      {"silent last hop", {clean(1), lossy(2, 5), hop(3, "*", 10, 10)}, 0, {}},
      {"silent hop inside the stretch",
       {clean(1), lossy(2, 3), hop(3, "*", 10, 10), lossy(4, 2)},
       2,
       {false, true, false, true}},
      {"an early candidate that recovers, a later one that holds",
       {clean(1), lossy(2, 4), clean(3), lossy(4, 3), lossy(5, 3)},
       4,
       {false, false, false, true, true}},
      {"one hop", {lossy(1, 5)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteResult r;
    r.Hops = c.hops;
    findLossStart(r);
    EXPECT_EQ(r.LossFrom, c.from);
    for (size_t i = 0; i < c.hot.size(); i++) EXPECT_EQ(r.Hops[i].Hot, c.hot[i]) << "hop " << i + 1;
    if (c.from) {
      // The reported loss is that of the hop where it starts, not of the last one: in the first
      // row 30, although hop 9 loses 40. The guard keeps a start of 0 from indexing before the
      // first hop.
      EXPECT_EQ(r.LossPct, r.Hops[c.from - 1].LossPct);
    }
  }
}

}  // namespace
}  // namespace velora::diagnose
