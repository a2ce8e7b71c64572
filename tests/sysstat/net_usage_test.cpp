#include "sysstat/net_usage.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace velora::sysstat {
namespace {

// Recorded /proc/net/dev; the last line shows an old kernel's layout where a large
// counter runs into the colon.
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo "
    "colls carrier compressed\n"
    "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0  "
    "  0     "
    "0       0          0\n"
    "  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0  "
    "  0     "
    "0       0          0\n"
    "  eth0: 19358654     753    0    0    0     0          0         0    44659     583    0    0 "
    "   0     "
    "0       0          0\n"
    " wlan0:12345678901   9000    0    0    0     0          0         0 987654321    8000    0    "
    "0    0     "
    "0       0          0\n";

TEST(ParseNetDev, SumsEveryInterfaceButLoopback) {
  auto c = parseNetDev(kNetDev);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->rx, 19358654u + 12345678901u);
  EXPECT_EQ(c->tx, 44659u + 987654321u);
}

TEST(ParseNetDev, Errors) {
  const char* head =
      "Inter-|   Receive |  Transmit\n"
      " face |bytes    packets|bytes    packets\n";
  for (std::string tail :
       {std::string(""),  // nothing to measure
        std::string("    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"),
        std::string("  eth0: 1 2 3\n"), std::string("  eth0: 1 2 x 4 5 6 7 8 9 10\n")}) {
    EXPECT_FALSE(parseNetDev(head + tail)) << tail;
  }
}

TEST(SumInterfaces, EveryInterfaceButLoopbackAndFilters) {
  std::vector<IfOctets> rows = {
      {24, false, 1000, 1000},  // software loopback
      {6, false, 500, 70},      // Ethernet
      {6, true, 500, 70},       // a filter module over the same Ethernet adapter
      {71, false, 30, 9},       // Wi-Fi
  };
  auto c = sumInterfaces(rows);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->rx, 530u);
  EXPECT_EQ(c->tx, 79u);
  EXPECT_FALSE(sumInterfaces({}));
  EXPECT_FALSE(sumInterfaces({{24, false, 1, 1}}));
}

TEST(NetCounters, ReadsThisMachine) {
  // A machine with loopback alone has nothing to measure; any other gives totals that
  // only grow.
  auto a = readNetCounters();
  std::cout << "byte counters: "
            << (a ? std::to_string(a->rx) + " received, " + std::to_string(a->tx) + " sent"
                  : a.error().text())
            << "\n";
  if (!a) {
    EXPECT_NE(a.error().text().find("no interfaces"), std::string::npos) << a.error().text();
    return;
  }
  auto b = readNetCounters();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_GE(b->rx, a->rx);
  EXPECT_GE(b->tx, a->tx);
}

TEST(NetUsage, Rates) {
  const SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  netUsage u;

  EXPECT_FALSE(u.update(NetCounters{1'000'000, 500'000}, t0)) << "the first reading yields nothing";

  auto r = u.update(NetCounters{1'000'000 + 12'500'000, 500'000 + 1'250'000},
                    t0 + std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->RxMbps, 10.0);
  EXPECT_DOUBLE_EQ(r->TxMbps, 1.0);

  // An adapter reset sends a counter back: skip one reading, then carry on from it.
  EXPECT_FALSE(u.update(NetCounters{100, 600'000'000}, t0 + std::chrono::seconds(20)));
  r = u.update(NetCounters{100 + 2'500'000, 600'000'000}, t0 + std::chrono::milliseconds(22'500));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->RxMbps, 8.0);
  EXPECT_DOUBLE_EQ(r->TxMbps, 0.0);

  // No time between two readings: nothing, but the reading is kept.
  EXPECT_FALSE(
      u.update(NetCounters{200'000'000, 600'000'000}, t0 + std::chrono::milliseconds(22'500)));
  EXPECT_EQ(u.lastRx, 200'000'000u);

  // A failed reading yields nothing and leaves the previous one in place.
  EXPECT_FALSE(u.update(Error("net/dev: no interfaces"), t0 + std::chrono::seconds(30)));
  EXPECT_EQ(u.lastAt, t0 + std::chrono::milliseconds(22'500));
}

}  // namespace
}  // namespace velora::sysstat
