#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
    if (!c.want) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->size(), 16u);
    EXPECT_EQ(ip->text(), c.want);
  }
}

TEST(ParseAddr, RemembersZoneOfLinkLocal) {
  auto ip = ParseAddr("  fe80::1%7 ");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->text(), "fe80::1");
  EXPECT_EQ(Zone(*ip), "7");
  // A later zone replaces the earlier one; parsing without a zone leaves it.
  ParseAddr("fe80::1%eth0");
  EXPECT_EQ(Zone(*ParseAddr("fe80::1")), "eth0");
  // A name with a zone records nothing.
  EXPECT_FALSE(ParseAddr("router.local%eth0"));
}

TEST(Zone, OnlyLinkLocalUnicast) {
  ParseAddr("2001:db8::5%eth0");
  ParseAddr("10.0.0.1%eth0");
  EXPECT_EQ(Zone(*ParseAddr("2001:db8::5")), "");
  EXPECT_EQ(Zone(*ParseAddr("10.0.0.1")), "");
  EXPECT_EQ(Zone(IP()), "");
  EXPECT_EQ(Zone(*ParseAddr("fe80::99")), "") << "nothing recorded";
  ParseAddr("febf::1%3");  // the top of fe80::/10
  EXPECT_EQ(Zone(*ParseAddr("febf::1")), "3");
}

TEST(Zone, SafeFromManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        auto ip = ParseAddr(fmt::format("fe80::{:x}%{}", t * 1000 + i, t));
        EXPECT_EQ(Zone(*ip), std::to_string(t));
      }
    });
  for (auto& t : ts) t.join();
}

TEST(Is6, Table) {
  const uint8_t v4[4] = {1, 2, 3, 4};
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(Is6(IP(v4)));
  EXPECT_FALSE(Is6(IP(v4).to16())) << "IPv4-mapped";
  EXPECT_TRUE(Is6(*ParseAddr("2001:db8::1")));
  EXPECT_TRUE(Is6(*ParseAddr("::1")));
  EXPECT_FALSE(Is6(IP(odd)));
  EXPECT_FALSE(Is6(IP()));
}

TEST(IP, TextForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run of zeros
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"fe80::a:b", "fe80::a:b"},
  };
  for (auto c : cases) EXPECT_EQ(ParseAddr(c.in)->text(), c.want) << c.in;
  EXPECT_EQ(IP().text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", IP::v4(9, 9, 9, 9)), "9.9.9.9");
  EXPECT_EQ(IP::v4(1, 2, 3, 4), *ParseAddr("::ffff:1.2.3.4"));
}

TEST(ReplyKind, Text) {
  EXPECT_EQ(String(ReplyKind::Timeout), "timeout");
  EXPECT_EQ(String(ReplyKind::Reply), "reply");
  EXPECT_EQ(String(ReplyKind::TTLExceeded), "ttl-exceeded");
  EXPECT_EQ(String(ReplyKind::Unreachable), "unreachable");
  EXPECT_EQ(String(static_cast<ReplyKind>(7)), "timeout");
  EXPECT_EQ(fmt::format("{}", ReplyKind::TTLExceeded), "ttl-exceeded");
}

}  // namespace
}  // namespace velora::probe
