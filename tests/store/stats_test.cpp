/*
 * Checks the read-side statistics of the store: each test plants samples around the fixture's base
 * time t0(), calls a statistics function with a window start and compares the figures. The
 * table-driven tests empty the sample tables between cases, so a case sees only its own rows.
 * Expected values are worked out by hand, and many are chosen so that a wrong weighting, a wrong
 * source or a stray zero would give another number. The last test runs one data set through twelve
 * readings to show which of them skip samples taken under self-made load.
 */
#include "store/stats.h"

#include <functional>
#include <vector>

#include "reads_fixture.h"

namespace velora::store::testing {
namespace {

using Stats = ReadsTest;

// Unwraps a Result without ending the test: a failed read is recorded with its error text and a
// default T comes back. After such a failure the zeros that follow prove nothing, so read the
// first message.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().text();
  return r.valueOr(T{});
}

TEST_F(Stats, EmptyWindowIsZeroWithoutError) {
  const SysTime start = t0() - 5min;
  auto ping = must(PingStats(*st_, "gateway", start));
  EXPECT_EQ(ping.Sent, 0);
  EXPECT_EQ(ping.Recv, 0);
  EXPECT_EQ(ping.AvgRTT, 0ns);
  // Nothing sent must give 0 and not 0/0, whose NaN would compare unequal to 0.
  EXPECT_EQ(ping.LossPct(), 0);
  EXPECT_EQ(must(PingStatsKinds(*st_, {"tcp_google", "tcp_cf"}, start)).Sent, 0);
  EXPECT_EQ(must(InetStats(*st_, start)).Sent, 0);
  EXPECT_EQ(must(PingJitterMS(*st_, "dns_google", start)), 0);
  auto spikes = must(SpikeStats(*st_, start, 100));
  EXPECT_EQ(spikes.Samples, 0);
  EXPECT_EQ(spikes.MaxMS, 0);
  EXPECT_EQ(must(PingQuietMS(*st_, "gateway", start, 0.1)), 0);
  auto wifi = must(WifiStats(*st_, start));
  EXPECT_EQ(wifi.Samples, 0);
  EXPECT_FALSE(wifi.Connected);
  EXPECT_EQ(wifi.AvgRSSI, 0);
  auto sys = must(SysStats(*st_, start));
  EXPECT_EQ(sys.Samples, 0);
  EXPECT_EQ(sys.MaxCPU, 0);
  auto dns = must(DNSStats(*st_, start));
  EXPECT_EQ(dns.Sent, 0);
  EXPECT_EQ(dns.AvgMS, 0);
  auto net = must(NetPeak(*st_, start));
  EXPECT_EQ(net.RxMbps, 0);
  EXPECT_EQ(net.TxMbps, 0);
  // Capacity takes no window start and returns an optional, so "never measured" is an empty value
  // here and not a zero.
  EXPECT_FALSE(BWCapacity(*st_, "down"));
  auto udp = must(UDPStats(*st_, start));
  EXPECT_EQ(udp.Sent, 0);
  EXPECT_EQ(udp.Unreachable, 0);
  EXPECT_EQ(udp.Region, "");
  EXPECT_EQ(udp.LossPct(), 0);
  EXPECT_EQ(must(AppHTTPStats(*st_, "app_a", start)).Samples, 0);
  EXPECT_EQ(must(AppPageStats(*st_, "app_a", start)).TTLBMS, 0);
}

TEST_F(Stats, AClosedStoreReportsItsErrorExceptForCapacity) {
  // An Error converts to true when something went wrong, so ASSERT_FALSE demands that closing
  // succeeded.
  ASSERT_FALSE(st_->Close());
  const SysTime start = t0() - 5min;
  EXPECT_EQ(PingStats(*st_, "gateway", start).error().text(), kErrClosed);
  EXPECT_EQ(InetStats(*st_, start).error().text(), kErrClosed);
  EXPECT_EQ(SpikeStats(*st_, start, 100).error().text(), kErrClosed);
  EXPECT_EQ(UDPStats(*st_, start).error().text(), kErrClosed);
  // An optional has no room for an error, so callers cannot tell a closed store from one without a
  // measurement.
  EXPECT_EQ(BWCapacity(*st_, "down"), std::nullopt);
}

// Raw samples and minute roll-ups together, each minute from one source only.
TEST_F(Stats, PingStatsCountsEveryMinuteOnce) {
  const SysTime m = t0() - 10min;  // a whole minute
  // 30 answered raw probes of minute m + k, half a second past each second, 10 ms each.
  auto rawMinute = [&](int k, int from = 0) {
    // Seconds 0, 2, … 58 give 30 probes; starting from 30 leaves the 15 of the second half-minute.
    for (int i = from; i < 60; i += 2) ping("gateway", m + k * 1min + i * 1s + 500ms, 10ms);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    int sent, recv;
    Duration avg;
  } cases[] = {
      {"roll-ups before the raw rows add up",
       [&] {
         rollup("gateway", m - 2min, 60, 0, 20'000);
         // The arguments are probes sent, probes lost and the mean in microseconds, so this minute
         // adds 54 answers. In all 60 + 60 + 30 = 150 were sent and 60 + 54 + 30 = 144 answered.
         // The mean is weighted by answers: 2,580,000 / 144 gives 17,916 µs after integer
         // division.
         rollup("gateway", m - 1min, 60, 6, 20'000);
         rawMinute(0);
       },
       150, 144, std::chrono::microseconds((114 * 20'000 + 30 * 10'000) / 144)},
      {"a minute whole in both sources is read raw",
       [&] {
         // Both sources describe the same 30 probes; adding them up would report 60.
         rollup("gateway", m, 30, 0, 10'000);
         rawMinute(0);
       },
       30, 30, 10ms},
      {"a minute split by an older build's cut-off is read raw",
       [&] {
         // The roll-up holds the half of the minute whose raw rows are gone. It is left out, so 15
         // probes are reported and not 30, and its 40 ms does not touch the mean.
         rollup("gateway", m, 15, 0, 40'000);
         rawMinute(0, 30);
       },
       15, 15, 10ms},
      {"roll-ups after the oldest raw row are ignored",
       [&] {
         rawMinute(0);
         // The oldest raw row lies in minute m, and roll-ups count only for minutes before that
         // one. The 99 ms mean would show at once if this row were read.
         rollup("gateway", m + 1min, 60, 0, 99'000);
       },
       30, 30, 10ms},
      {"roll-ups alone when no raw row is left",
       [&] {
         // A minute with every probe lost has no mean. It adds 60 to the sent count and nothing to
         // the average, which stays at the 7 ms of the next minute.
         rollup("gateway", m, 60, 60, std::nullopt);
         rollup("gateway", m + 1min, 60, 30, 7'000);
       },
       120, 30, 7ms},
      {"roll-ups before the start are outside the window",
       [&] {
         // One minute earlier than the start passed below, which is m − 10 min.
         rollup("gateway", m - 11min, 60, 0, 5'000);
         rawMinute(0);
       },
       30, 30, 10ms},
      {"other kinds do not count",
       [&] {
         rollup("isp_hop", m - 1min, 60, 0, 5'000);
         rawMinute(0);
         ping("dns_google", m + 2min, 1ms);
       },
       30, 30, 10ms},
  };
  for (const auto& c : cases) {
    raw().exec("DELETE FROM ping_raw");
    raw().exec("DELETE FROM rollup_1m");
    c.plant();
    // The start lies well before m so that the roll-ups one and two minutes earlier fall inside
    // the window.
    auto s = must(PingStats(*st_, "gateway", m - 10min));
    EXPECT_EQ(s.Sent, c.sent) << c.name;
    EXPECT_EQ(s.Recv, c.recv) << c.name;
    EXPECT_EQ(s.AvgRTT, c.avg) << c.name;
  }
}

TEST_F(Stats, PingStatsKindsReadsRawRowsOfEveryListedKind) {
  const SysTime m = t0() - 3min;
  ping("tcp_google", m, 10ms);
  ping("tcp_cf", m + 1s, 21ms);
  ping("tcp_cf", m + 2s, std::nullopt);
  ping("tcp_quad9", m + 3s, 99ms);           // not listed
  rollup("tcp_cf", m - 1min, 60, 0, 1'000);  // roll-ups are not read
  // The window reaches back past the roll-up's minute, so that row is missing from the result
  // because of its source and not its age. The lost probe counts as sent only, and the mean is (10
  // + 21) / 2 = 15.5 ms.
  auto s = must(PingStatsKinds(*st_, {"tcp_google", "tcp_cf"}, m - 2min));
  EXPECT_EQ(s.Sent, 3);
  EXPECT_EQ(s.Recv, 2);
  EXPECT_EQ(s.AvgRTT, 15500us);
}

TEST_F(Stats, InetStatsTakesTheLeastLossyAnchorAndEveryAnsweringRTT) {
  const SysTime m = t0() - 3min;
  // Per anchor: probes sent, probes answered, round trip of the answered ones.
  struct Anchor {
    int sent, recv;
    Duration rtt;
  };
  // Loss comes from a single anchor, while the round trip is the plain mean of the averages of the
  // anchors that answered. In the first case google and quad9 both lose nothing and google's 20
  // probes are reported, not quad9's 40. The mean is (10 + 20 + 30) / 3 = 20 ms; weighting by
  // answers would give about 22.5.
  struct Case {
    const char* name;
    Anchor google, cf, quad9;
    int sent, recv;
    Duration avg;
  } cases[] = {
      {"equal loss keeps the first", {20, 20, 10ms}, {20, 19, 20ms}, {40, 40, 30ms}, 20, 20, 20ms},
      {"only one answers", {20, 0, 0ms}, {20, 0, 0ms}, {20, 18, 12ms}, 20, 18, 12ms},
      {"a later strictly lower wins", {20, 10, 10ms}, {20, 15, 30ms}, {0, 0, 0ms}, 20, 15, 20ms},
      {"nothing sent", {0, 0, 0ms}, {0, 0, 0ms}, {0, 0, 0ms}, 0, 0, 0ms},
  };
  for (const auto& c : cases) {
    raw().exec("DELETE FROM ping_raw");
    const std::pair<const char*, Anchor> anchors[] = {
        {"dns_google", c.google}, {"dns_cf", c.cf}, {"dns_quad9", c.quad9}};
    // The answered probes come first and the lost ones fill up the rest, one per second.
    for (const auto& [kind, a] : anchors)
      for (int i = 0; i < a.sent; ++i)
        if (i < a.recv)
          ping(kind, m + i * 1s, a.rtt);
        else
          ping(kind, m + i * 1s, std::nullopt);
    auto s = must(InetStats(*st_, m));
    EXPECT_EQ(s.Sent, c.sent) << c.name;
    EXPECT_EQ(s.Recv, c.recv) << c.name;
    EXPECT_EQ(s.AvgRTT, c.avg) << c.name;
  }
}

TEST_F(Stats, JitterIsTheMeanStepBetweenAnsweredRTTs) {
  // For 10, 20, 15 the steps are 10 and 5, taken without sign, and their mean is 7.5. With fewer
  // than two answers there is no step and the result is 0.
  struct Case {
    std::vector<std::optional<int>> rttMs;  // in time order; none = lost
    double want;
  } cases[] = {
      {{10, 20, 15}, 7.5},
      {{10, std::nullopt, 20, 15}, 7.5},  // a lost probe is no step
      {{10}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    raw().exec("DELETE FROM ping_raw");
    // Written out of order: the walk follows time, not insertion.
    for (size_t i = c.rttMs.size(); i-- > 0;) {
      const SysTime t = t0() - 1min + int(i) * 1s;
      if (c.rttMs[i])
        ping("dns_google", t, *c.rttMs[i] * 1ms);
      else
        ping("dns_google", t, std::nullopt);
    }
    // The four cases differ in length, so the size is enough to name the one that failed.
    EXPECT_DOUBLE_EQ(must(PingJitterMS(*st_, "dns_google", t0() - 2min)), c.want) << c.rttMs.size();
  }
}

TEST_F(Stats, SpikeStatsTakesTheLeastSpikyAnchor) {
  const SysTime m = t0() - 3min;
  // dns_google: 1 of 4 over 100 ms; dns_cf: 1 of 10; dns_quad9: none sent.
  for (int i = 0; i < 4; ++i) ping("dns_google", m + i * 1s, i == 0 ? 250ms : 20ms);
  // One microsecond over the threshold must count as a spike, so the comparison may not round to
  // whole milliseconds first.
  for (int i = 0; i < 10; ++i) ping("dns_cf", m + i * 1s, i == 0 ? 100001us : 20ms);
  ping("dns_cf", m + 20s, std::nullopt);  // lost probes are not samples
  ping("dns_cf", m + 21s, 100ms);         // exactly the threshold is no spike
  auto s = must(SpikeStats(*st_, m, 100));
  // dns_cf has 10 + 1 answered probes with one spike, about 9.1 %, against 25 % for dns_google.
  // The anchor without samples must not win with an empty 0 %. The maximum also comes from the
  // chosen anchor, hence 100.001 and not 250.
  EXPECT_EQ(s.Samples, 11);
  EXPECT_DOUBLE_EQ(s.Pct, 100.0 / 11);
  EXPECT_DOUBLE_EQ(s.MaxMS, 100.001);
}

TEST_F(Stats, QuietRTTTakesTheQuantileOfMinuteMeans) {
  struct Case {
    int minutes;
    double q;
    double want;  // minute k has a mean of (k + 1) ms, written in reverse order
  } cases[] = {
      {25, 0.1, 3},  // index (25 − 1) × 0.1 = 2.4 → 2
      {5, 0.1, 1},   // index 0.4 → 0
      {5, 1.0, 5},
      {5, 2.0, 5},  // clamped to the last
  };
  for (const auto& c : cases) {
    raw().exec("DELETE FROM ping_raw");
    const SysTime m = t0() - 30min;
    for (int k = c.minutes - 1; k >= 0; --k) {
      // The two answers lie 0.2 ms either side of the minute's mean. A quantile over single probes
      // would give 5.2 and not 5 for the five-minute case with q = 1.0. A q of 2.0 asks for index
      // 8 and gets index 4.
      ping("gateway", m + k * 1min + 1s, (k + 1) * 1ms - 200us);
      ping("gateway", m + k * 1min + 2s, (k + 1) * 1ms + 200us);
      ping("gateway", m + k * 1min + 3s, std::nullopt);
    }
    EXPECT_DOUBLE_EQ(must(PingQuietMS(*st_, "gateway", m, c.q)), c.want)
        << c.minutes << " minutes, q " << c.q;
  }
}

TEST_F(Stats, WifiLeavesOutMissingReadings) {
  at(t0() - 50s, [&] { ASSERT_FALSE(st_->WriteWifi(true, "home", "b", -60, -90, 6, "2.4", 100)); });
  // A reading of 0 stands for "no value" here: the row still counts as a sample, but its zeros
  // stay out of the averages.
  at(t0() - 40s, [&] { ASSERT_FALSE(st_->WriteWifi(true, "home", "b", 0, 0, 6, "2.4", 100)); });
  at(t0() - 30s, [&] { ASSERT_FALSE(st_->WriteWifi(true, "home", "b", -71, 0, 6, "2.4", 100)); });
  // The newest row is a disconnected one, with readings strong enough to shift both averages if
  // they were used.
  at(t0() - 20s, [&] { ASSERT_FALSE(st_->WriteWifi(false, "", "", -30, -20, 0, "", 0)); });
  auto w = must(WifiStats(*st_, t0() - 1min));
  EXPECT_EQ(w.Samples, 4);
  EXPECT_TRUE(w.Connected);  // 3 of 4
  EXPECT_EQ(w.AvgRSSI,
            -65);  // −65.5 truncated toward zero; the 0 and the disconnected row left out
  // Only the first row contributes. Averaging in the zeros of the other connected rows would give
  // −30.
  EXPECT_EQ(w.AvgNoise, -90);
}

TEST_F(Stats, UDPOutageWindowsStayOutOfLoss) {
  at(t0() - 40s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 100, 0, 0ms, 0ms, 0ms)); });
  at(t0() - 25s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 100, 98, 20ms, 30ms, 4ms)); });
  at(t0() - 10s, [&] { ASSERT_FALSE(st_->WriteUDPStats("iad", 50, 51, 40ms, 50ms, 1ms)); });
  // The first window got no reply at all, so it raises Unreachable by one and its 100 requests
  // stay out of Sent. Region comes from the newest window.
  auto u = must(UDPStats(*st_, t0() - 1min));
  EXPECT_EQ(u.Sent, 150);
  EXPECT_EQ(u.Recv, 149);
  EXPECT_EQ(u.Unreachable, 1);
  EXPECT_EQ(u.Region, "iad");
  // Windows are weighted by replies received, not by requests: (1960 + 2040) / 149 is about 26.8
  // ms.
  EXPECT_DOUBLE_EQ(u.AvgMS, (98 * 20.0 + 51 * 40.0) / 149);
  EXPECT_DOUBLE_EQ(u.JitterMS, (98 * 4.0 + 51 * 1.0) / 149);

  // This start leaves just the window with 50 sent and 51 received, which would come to −2 %
  // without the floor at 0.
  auto late = must(UDPStats(*st_, t0() - 15s));  // replies outnumber requests
  EXPECT_EQ(late.LossPct(), 0);
}

TEST_F(Stats, CapacityIsTheNewestPositiveMeasurement) {
  at(t0() - 2h, [&] { ASSERT_FALSE(st_->WriteBWTest("sjc", "down", 1, 1s, 300, 5, 50)); });
  // Newer but smaller than the 300 before it, so taking the maximum would fail.
  at(t0() - 1h, [&] { ASSERT_FALSE(st_->WriteBWTest("sjc", "down", 1, 1s, 120, 5, 50)); });
  // A measured 0 is not taken as a capacity; with no other "up" row the answer is empty.
  at(t0() - 1h, [&] { ASSERT_FALSE(st_->WriteBWTest("sjc", "up", 1, 1s, 0, 5, 50)); });
  EXPECT_EQ(BWCapacity(*st_, "down"), std::optional<double>(120));
  EXPECT_EQ(BWCapacity(*st_, "up"), std::nullopt);
}

TEST_F(Stats, AppStatsAverageSuccessfulChecks) {
  const int64_t app = target("app_a");
  at(t0() - 50s, [&] {
    ASSERT_FALSE(st_->WriteAppHTTP(app, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 200, true));
  });
  at(t0() - 40s, [&] {
    // The two −1 values mark a check whose body was not read. Its other timings still count, so
    // DNS averages (1000 + 3000) / 2 µs = 2 ms.
    ASSERT_FALSE(st_->WriteAppHTTP(app, 3000, 4000, 5000, 6000, -1, 8000, -1, 200, true));
  });
  at(t0() - 30s, [&] {
    // The failed check carries nine seconds in each timing, so including it would upset every
    // average below.
    ASSERT_FALSE(st_->WriteAppHTTP(app, 9'000'000, 9'000'000, 9'000'000, 9'000'000, 9'000'000,
                                   9'000'000, 9'000'000, 0, false));
  });
  auto h = must(AppHTTPStats(*st_, "app_a", t0() - 1min));
  EXPECT_EQ(h.Samples, 2);
  EXPECT_DOUBLE_EQ(h.DNSMS, 2);
  EXPECT_DOUBLE_EQ(h.LatMS, 5);
  EXPECT_DOUBLE_EQ(h.XferMS, 5);  // only the check that read the body
  EXPECT_DOUBLE_EQ(h.TTFBMS, 7);
  EXPECT_DOUBLE_EQ(h.TTLBMS, 7);
  auto p = must(AppPageStats(*st_, "app_a", t0() - 1min));
  // The page statistics need a last-byte time, which only one of the two successful checks has.
  EXPECT_EQ(p.Samples, 1);
  EXPECT_DOUBLE_EQ(p.TTLBMS, 7);
}

// A speed test that ended half an hour ago: its samples stay out of what judges the network,
// but not out of the Wi-Fi, machine-load, quiet-RTT and application statistics.
TEST_F(Stats, SelfLoadIsLeftOutOnlyWhereItWouldMislead) {
  const SysTime before = t0() - 5min, test = t0();
  auto write = [&](SysTime t, bool duringTest) {
    const Duration rtt = duringTest ? 300ms : 10ms;
    at(t, [&] {
      for (const char* kind : {"gateway", "tcp_google", "dns_google", "dns_cf", "dns_quad9"})
        ping(kind, t, rtt);
      ASSERT_FALSE(st_->WriteDNS(true, duringTest ? 900 : 10));
      ASSERT_FALSE(st_->WriteNet(duringTest ? 400 : 1, 1));
      ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 50, rtt, rtt, 1ms));
      ASSERT_FALSE(st_->WriteWifi(true, "s", "b", -50, 0, 1, "5", 1));
      ASSERT_FALSE(st_->WriteSys(duringTest ? 99 : 5, 5));
      ASSERT_FALSE(st_->WriteAppHTTP(target("app_a"), 1, 1, 1, 1, 1, 1, 1, 200, true));
    });
  };
  write(before, false);
  write(before + 1min, false);
  clock_.set(test);
  // Marks the start of the self-made load at the clock's present time and returns the call that
  // ends it. The clock is therefore set before both calls, and the sample at test + 10 s falls
  // between them.
  auto end = st_->BeginSelfLoad();
  write(test + 10s, true);
  clock_.set(test + 30s);
  end();
  clock_.set(test + 45s + 30min);

  const SysTime start = t0() - 10min;
  // Each reading is reduced to one double so that different result types fit one table. Where load
  // samples are skipped the two earlier writes remain: 2 probes, or 2 × 50 = 100 UDP requests.
  // Where they are kept, the count is 3 or the loaded value, 99 or 300, comes through. The jitter
  // would be (0 + 290) / 2 = 145 if the loaded probe were included.
  struct Case {
    const char* name;
    std::function<double()> value;
    double want;
  } cases[] = {
      {"loss", [&] { return double(must(PingStats(*st_, "gateway", start)).Sent); }, 2},
      {"tcp", [&] { return double(must(PingStatsKinds(*st_, {"tcp_google"}, start)).Sent); }, 2},
      {"internet", [&] { return double(must(InetStats(*st_, start)).Sent); }, 2},
      {"jitter", [&] { return must(PingJitterMS(*st_, "dns_google", start)); }, 0},
      {"spikes", [&] { return double(must(SpikeStats(*st_, start, 100)).Samples); }, 2},
      {"dns", [&] { return double(must(DNSStats(*st_, start)).Sent); }, 2},
      {"network peak", [&] { return must(NetPeak(*st_, start)).RxMbps; }, 1},
      {"udp", [&] { return double(must(UDPStats(*st_, start)).Sent); }, 100},
      {"wifi", [&] { return double(must(WifiStats(*st_, start)).Samples); }, 3},
      {"machine load", [&] { return must(SysStats(*st_, start)).MaxCPU; }, 99},
      {"quiet rtt", [&] { return must(PingQuietMS(*st_, "gateway", start, 1.0)); }, 300},
      {"app checks", [&] { return double(must(AppHTTPStats(*st_, "app_a", start)).Samples); }, 3},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.value(), c.want) << c.name;
}

}  // namespace
}  // namespace velora::store::testing
