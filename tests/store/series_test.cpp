/*
 * Plants samples at chosen offsets and checks the series that charts would be drawn from: points
 * in time buckets, the phases of app checks and the table of trace hops. Writes stamp rows with
 * the clock, so they run inside the fixture's at helper, while pings and roll-ups take their time
 * directly. The expected values are chosen so that a plausible but wrong way of combining samples,
 * such as a plain mean in place of a weighted one, gives a different number.
 */
#include "store/series.h"

#include <gmock/gmock.h>

#include <functional>

#include "reads_fixture.h"

namespace velora::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class SeriesTest : public ReadsTest {
 protected:
  // A whole hour, so a multiple of every bucket length used here.
  const SysTime base_ = t0() - 1h;
  // Points carry Unix time in whole seconds, although the tables store milliseconds; this gives
  // the expected time for an offset from base_.
  int64_t sec(Duration after) const {
    return std::chrono::duration_cast<std::chrono::seconds>((base_ + after).time_since_epoch())
        .count();
  }
};

TEST_F(SeriesTest, BucketsAlignToTheEpochAndSkipEmptyOnes) {
  // Planting and querying are held as functions because they must run later, after the loop has
  // emptied the tables for their case.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<Result<Series>()> query;
    Series want;
  } cases[] = {
      {"30 s buckets from an unaligned start",
       [&] {
         // Memory is the second figure, and the highest in a bucket wins: 30 and 35 give 35. The
         // start at + 5 s does not shift the buckets, which stay at 0, 30 and 120 s, and the empty
         // ones at 60 and 90 s yield no points.
         at(base_ + 10s, [&] { ASSERT_FALSE(st_->WriteSys(10, 40)); });
         at(base_ + 40s, [&] { ASSERT_FALSE(st_->WriteSys(20, 30)); });
         at(base_ + 50s, [&] { ASSERT_FALSE(st_->WriteSys(30, 35)); });
         at(base_ + 130s, [&] { ASSERT_FALSE(st_->WriteSys(5, 5)); });
       },
       [&] { return MemSeries(*st_, base_ + 5s, 30s); },
       {{sec(0s), 40}, {sec(30s), 35}, {sec(120s), 5}}},
      {"peak CPU",
       [&] {
         at(base_ + 10s, [&] { ASSERT_FALSE(st_->WriteSys(10, 40)); });
         at(base_ + 20s, [&] { ASSERT_FALSE(st_->WriteSys(70, 40)); });
       },
       [&] { return SysSeries(*st_, base_, 5min); },
       {{sec(0s), 70}}},
      {"every ping lost: no round trip",
       [&] {
         // The first bucket holds only a lost ping, so it has no round trip to report and is left
         // out, not drawn as 0. The second is the mean of 4 and 6 ms.
         ping("gateway", base_ + 10s, std::nullopt);
         ping("gateway", base_ + 40s, 4ms);
         ping("gateway", base_ + 50s, 6ms);
       },
       [&] { return PingSeries(*st_, "gateway", base_, 30s); },
       {{sec(30s), 5}}},
      {"every ping lost: 100 % loss",
       [&] {
         // For loss the same kind of bucket does count: a lost ping is a sample, so the point
         // exists and reads 100.
         ping("gateway", base_ + 10s, std::nullopt);
         ping("gateway", base_ + 40s, 4ms);
       },
       [&] { return LossSeries(*st_, "gateway", base_, 30s); },
       {{sec(0s), 100}, {sec(30s), 0}}},
      {"roll-ups for older minutes, raw rows after",
       [&] {
         // The first minute has only a roll-up, 15 lost of 60, and the second only raw pings, 1
         // lost of 4. Both give 25, so the two sources must be joined into one series.
         rollup("gateway", base_, 60, 15, 8'000);
         for (int i = 0; i < 4; ++i)
           ping("gateway", base_ + 1min + i * 1s, i == 0 ? std::nullopt : std::optional(2ms));
       },
       [&] { return LossSeries(*st_, "gateway", base_, 1min); },
       {{sec(0s), 25}, {sec(1min), 25}}},
      {"internet loss of the best anchor per bucket",
       [&] {
         // In the first bucket one anchor lost 1 of 2 but the other lost nothing, so the best is
         // 0. In the second only one anchor has samples, and its 3 lost of 4 stand as 75.
         ping("dns_google", base_ + 1s, std::nullopt);
         ping("dns_google", base_ + 2s, 5ms);
         ping("dns_cf", base_ + 3s, 5ms);
         ping("dns_quad9", base_ + 31s, std::nullopt);
         ping("dns_quad9", base_ + 32s, std::nullopt);
         ping("dns_quad9", base_ + 33s, std::nullopt);
         ping("dns_quad9", base_ + 34s, 5ms);
       },
       [&] { return LossSeriesInet(*st_, base_, 30s); },
       {{sec(0s), 0}, {sec(30s), 75}}},
      {"UDP loss leaves out windows where nothing came back",
       [&] {
         // Nothing came back from these 50 packets, so the window is left out and the first bucket
         // gets no point.
         at(base_ + 5s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 0, 0ms, 0ms, 0ms)); });
         at(base_ + 35s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 45, 9ms, 9ms, 2ms)); });
         // More replies than packets can arrive. Together with the window before, 97 of 100 came
         // back, a loss of 3; treating this window as 0 on its own would give 5. In the last
         // bucket 11 of 10 would be negative and is held at 0.
         at(base_ + 50s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 52, 9ms, 9ms, 2ms)); });
         at(base_ + 65s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 10, 11, 9ms, 9ms, 2ms)); });
       },
       [&] { return UDPSeries(*st_, "loss", base_, 30s); },
       {{sec(30s), 3}, {sec(60s), 0}}},
      {"UDP jitter weighted by replies",
       [&] {
         // Weighted by replies, (30 × 2 + 10 × 6) / 40 is 3 ms; a plain mean of the two windows
         // would be 4.
         at(base_ + 35s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 30, 9ms, 9ms, 2ms)); });
         at(base_ + 50s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 50, 10, 9ms, 9ms, 6ms)); });
       },
       [&] { return UDPSeries(*st_, "jitter", base_, 30s); },
       {{sec(30s), 3}}},
      {"signal of connected samples that reported one",
       [&] {
         at(base_ + 10s, [&] { ASSERT_FALSE(st_->WriteWifi(true, "s", "b", -60, 0, 1, "5", 1)); });
         // A signal of 0 stands for no reading and must not pull the mean up from -60. The
         // disconnected samples are ignored even though they carry a figure, so the second bucket
         // has no point.
         at(base_ + 20s, [&] { ASSERT_FALSE(st_->WriteWifi(true, "s", "b", 0, 0, 1, "5", 1)); });
         at(base_ + 25s, [&] { ASSERT_FALSE(st_->WriteWifi(false, "", "", -20, 0, 0, "", 0)); });
         at(base_ + 40s, [&] { ASSERT_FALSE(st_->WriteWifi(false, "", "", -20, 0, 0, "", 0)); });
       },
       [&] { return WifiSeries(*st_, base_, 30s); },
       {{sec(0s), -60}}},
  };
  for (const auto& c : cases) {
    // The cases share one store and the same base time, so rows left by one would fall into the
    // buckets of the next. Targets are kept, as their rows hold no samples.
    for (const char* table : {"ping_raw", "rollup_1m", "sys_samples", "udp_stats", "wifi_samples"})
      raw().exec(std::string("DELETE FROM ") + table);
    c.plant();
    auto got = c.query();
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SeriesTest, OnlyTxReadsTheTransmitRate) {
  at(base_ + 10s, [&] { ASSERT_FALSE(st_->WriteNet(8, 2)); });
  at(base_ + 20s, [&] { ASSERT_FALSE(st_->WriteNet(4, 4)); });
  // Receive averages (8 + 4) / 2 = 6 and transmit (2 + 4) / 2 = 3. Only the exact lower-case "tx"
  // selects transmit; the other spellings here, "TX" among them, read receive.
  struct Case {
    const char* dir;
    double want;
  } cases[] = {{"rx", 6}, {"RX", 6}, {"", 6}, {"tx", 3}, {"TX", 6}};
  for (const auto& c : cases) {
    auto got = NetSeries(*st_, c.dir, base_, 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Series{{sec(0s), c.want}})) << '"' << c.dir << '"';
  }
}

TEST_F(SeriesTest, AppPhasesMarkBucketsWithoutATransfer) {
  const int64_t app = target("app_a");
  // Phases go in as microseconds and come out as milliseconds: 1000 and 3000 for DNS average to 2.
  at(base_ + 5s,
     [&] { ASSERT_FALSE(st_->WriteAppHTTP(app, 1000, 2000, 3000, 4000, 6000, 1, 1, 200, true)); });
  // A transfer of -1 means that none was measured. It stays out of the mean, so the bucket reports
  // the 6 ms of the other check alone.
  at(base_ + 6s,
     [&] { ASSERT_FALSE(st_->WriteAppHTTP(app, 3000, 2000, 3000, 4000, -1, 1, -1, 200, true)); });
  at(base_ + 65s,
     [&] { ASSERT_FALSE(st_->WriteAppHTTP(app, 1000, 1000, 1000, 1000, -1, 1, -1, 200, true)); });
  // Were this failed check counted, TLS would average 5 ms, not 1, and the bucket would seem to
  // have a transfer.
  at(base_ + 66s,
     [&] { ASSERT_FALSE(st_->WriteAppHTTP(app, 9000, 9000, 9000, 9000, 9000, 1, 1, 0, false)); });
  auto got = AppPhaseSeries(*st_, "app_a", base_, 1min);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const PhasePoint& a = (*got)[0];
  EXPECT_EQ(a.T, sec(0s));
  EXPECT_DOUBLE_EQ(a.DNS, 2);
  EXPECT_DOUBLE_EQ(a.Lat, 4);
  EXPECT_DOUBLE_EQ(a.Xfer, 6);
  EXPECT_TRUE(a.XferOK);
  const PhasePoint& b = (*got)[1];
  EXPECT_EQ(b.T, sec(1min));
  EXPECT_DOUBLE_EQ(b.TLS, 1);  // the failed check is left out
  // The value is 0 when no transfer was measured, so a reader must look at XferOK to tell that
  // from a real figure.
  EXPECT_EQ(b.Xfer, 0);
  EXPECT_FALSE(b.XferOK);
}

TEST_F(SeriesTest, HopTableListsEveryRouterOfAHop) {
  const int64_t google = target("dns_google");
  const int64_t cf = target("dns_cf");
  at(base_ + 10s, [&] {
    for (int round = 0; round < 4; ++round) {
      ASSERT_FALSE(st_->WriteTraceHop(google, 1, "192.168.1.1", 1ms, true));
      // Hop 2 answered alternately by two routers, once not at all.
      if (round == 3)
        ASSERT_FALSE(st_->WriteTraceHop(google, 2, "", 0ms, false));
      else
        ASSERT_FALSE(st_->WriteTraceHop(google, 2, round % 2 ? "10.0.0.2" : "10.0.0.1",
                                        (round + 1) * 1ms, true));
      ASSERT_FALSE(st_->WriteTraceHop(google, 3, "", 0ms, false));
      // Another target with a router at the same hop number; its address must not show up in the
      // table for dns_google.
      ASSERT_FALSE(st_->WriteTraceHop(cf, 2, "172.16.0.1", 1ms, true));
    }
  });
  // One second before the start of the query, so hop 4 must be absent and the table has three
  // rows.
  at(base_ - 1s, [&] { ASSERT_FALSE(st_->WriteTraceHop(google, 4, "203.0.113.9", 1ms, true)); });

  auto got = HopTable(*st_, "dns_google", base_);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  const auto& h1 = (*got)[0];
  const auto& h2 = (*got)[1];
  const auto& h3 = (*got)[2];
  EXPECT_EQ(h1.Hop, 1);
  EXPECT_THAT(h1.Addrs, ElementsAre("192.168.1.1"));
  EXPECT_EQ(h2.Hop, 2);
  // The matcher ignores order, so the test does not fix which router is listed first.
  EXPECT_THAT(h2.Addrs, UnorderedElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_EQ(h2.Sent, 4);
  EXPECT_DOUBLE_EQ(h2.LossPct, 25);
  // The unanswered round counts towards loss, 1 of 4, but not towards the time: (1 + 2 + 3) / 3 is
  // 2 ms.
  EXPECT_DOUBLE_EQ(h2.AvgMS, 2);
  EXPECT_EQ(h3.Hop, 3);
  // A hop that never answered keeps its row, so the gap in the path stays visible. The blank
  // address written with it is not listed as a router.
  EXPECT_TRUE(h3.Addrs.empty());
  EXPECT_DOUBLE_EQ(h3.LossPct, 100);
  EXPECT_EQ(h3.AvgMS, 0);
}

TEST_F(SeriesTest, ErrorsComeBackWithoutPoints) {
  struct Case {
    const char* name;
    std::function<Error()> query;
    const char* want;
  } cases[] = {
      {"bucket under a millisecond", [&] { return MemSeries(*st_, base_, 999us).error(); },
       "store: series bucket of 999µs is under a millisecond"},
      {"store closed",
       [&] {
         // Closes the shared store for good, and the hop table case after it relies on that, so
         // the order of the cases matters.
         EXPECT_FALSE(st_->Close());
         return LossSeriesInet(*st_, base_, 30s).error();
       },
       kErrClosed},
      {"hop table on a closed store", [&] { return HopTable(*st_, "dns_google", base_).error(); },
       kErrClosed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query().text(), c.want) << c.name;
}

}  // namespace
}  // namespace velora::store::testing
