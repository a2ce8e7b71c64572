/*
 * Checks how typed text becomes an address, how an address is written back as text, and which zone
 * and family are reported for it. Many cases go through ParseAddr, whose optional result has to
 * hold a value before it is dereferenced; Zone, Is6 and the text form then work on that value. The
 * tests share no state and send no probes.
 */
#include <gtest/gtest.h>

#include "probe/icmp.h"

namespace velora::probe {
namespace {

TEST(ParseAddr, LiteralsOnly) {
  struct Case {
    const char* in;
    const char* want;  // text form; nullptr: not a literal
  };
  const Case cases[] = {
      {"8.8.8.8", "8.8.8.8"},
      {"  192.168.1.1\t", "192.168.1.1"},
      {"2001:4860:4860::8888", "2001:4860:4860::8888"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"example.com", nullptr},
      {"", nullptr},
      {"%eth0", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4:80", nullptr},
  };
  for (auto c : cases) {
    auto ip = ParseAddr(c.in);
    // A null want marks input that must be refused, so there is no value to inspect and the loop
    // moves on.
    if (!c.want) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->size(), 16u) << c.in;
    EXPECT_EQ(ip->text(), c.want);
  }
}

TEST(ParseAddr, KeepsZoneWithTheAddress) {
  auto ip = ParseAddr("  fe80::1%7 ");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->size(), 16u);
  EXPECT_EQ(ip->addrText(), "fe80::1");
  EXPECT_EQ(Zone(*ip), "7");
  EXPECT_EQ(Zone(*ParseAddr("fe80::1%eth0")), "eth0");
  // The zone belongs to the value: the same address typed without one has none.
  EXPECT_EQ(Zone(*ParseAddr("fe80::1")), "");
  EXPECT_FALSE(ParseAddr("router.local%eth0"));
}

// fe80::/10 fixes the first ten bits: 0xfebf still begins 1111 1110 10, while 0xfec0 begins 1111
// 1110 11 and so reports no zone.
TEST(Zone, OnlyLinkLocalUnicast) {
  EXPECT_EQ(Zone(*ParseAddr("2001:db8::5%eth0")), "");
  EXPECT_EQ(Zone(*ParseAddr("10.0.0.1%eth0")), "");
  EXPECT_EQ(Zone(IPAddr()), "");
  EXPECT_EQ(Zone(*ParseAddr("fe80::99")), "");
  EXPECT_EQ(Zone(*ParseAddr("febf::1%3")), "3");  // the top of fe80::/10
  EXPECT_EQ(Zone(*ParseAddr("fec0::1%3")), "");   // just above it
}

TEST(Is6, Table) {
  const uint8_t v4[4] = {1, 2, 3, 4};
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(Is6(IPAddr(v4)));
  EXPECT_FALSE(Is6(IPAddr(v4).to16())) << "IPv4-mapped";
  EXPECT_TRUE(Is6(*ParseAddr("2001:db8::1")));
  EXPECT_TRUE(Is6(*ParseAddr("::1")));
  EXPECT_FALSE(Is6(IPAddr(odd)));
  EXPECT_FALSE(Is6(IPAddr()));
}

TEST(IPAddr, TextForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In 1:0:0:2:0:0:0:3 the run of three zero groups is shortened, not the earlier run of two.
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run of zeros
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"fe80::a:b", "fe80::a:b"},
  };
  // The result is dereferenced unchecked, so an entry added to this table must parse.
  for (auto c : cases) EXPECT_EQ(ParseAddr(c.in)->text(), c.want) << c.in;
  EXPECT_EQ(IPAddr().text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", IPAddr::v4(9, 9, 9, 9)), "9.9.9.9");
  EXPECT_EQ(IPAddr::v4(1, 2, 3, 4), *ParseAddr("::ffff:1.2.3.4"));
}

TEST(ReplyKind, Text) {
  EXPECT_EQ(String(ReplyKind::Timeout), "timeout");
  EXPECT_EQ(String(ReplyKind::Reply), "reply");
  EXPECT_EQ(String(ReplyKind::TTLExceeded), "ttl-exceeded");
  EXPECT_EQ(String(ReplyKind::Unreachable), "unreachable");
  // A value outside the enumerators reads as a timeout.
  EXPECT_EQ(String(static_cast<ReplyKind>(7)), "timeout");
  EXPECT_EQ(fmt::format("{}", ReplyKind::TTLExceeded), "ttl-exceeded");
}

}  // namespace
}  // namespace velora::probe
