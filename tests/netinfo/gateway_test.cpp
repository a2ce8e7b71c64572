/*
 * Tests how default gateways are read out of the text of the Windows "route print" command and how
 * one is chosen. parseWinRoute4() turns that text into candidates with metrics, which
 * bestGateway() and orderCandidates() then rank. parseWinRoute6() does the reading and choosing in
 * one step and returns a single address, with a zone added when it is link-local. withZone()
 * covers that last step by itself.
 */
#include "netinfo/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velora::netinfo {
namespace {

using ::testing::ElementsAre;

// `route print 0.0.0.0` on a machine with two routers on its LAN and a persistent route.
constexpr const char* kRoutePrint4 =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection (7) I219-V\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     35\r\n"
    "          0.0.0.0          0.0.0.0    192.168.1.254     192.168.1.20     25\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.21     50\r\n"
    "          0.0.0.0          0.0.0.0         On-link        10.8.0.2     5\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  Network Address          Netmask  Gateway Address  Metric\r\n"
    "          0.0.0.0          0.0.0.0        10.0.0.1  Default\r\n"
    "===========================================================================\r\n";

TEST(WinRoute4, ActiveDefaultRoutesInOutputOrder) {
  EXPECT_THAT(
      parseWinRoute4(kRoutePrint4),
      ElementsAre(cand{"192.168.1.1", 35}, cand{"192.168.1.254", 25}, cand{"192.168.1.1", 50}));
  // Metric 25 beats 35 and 50, although its row comes second in the output.
  EXPECT_EQ(bestGateway(parseWinRoute4(kRoutePrint4)), "192.168.1.254");
  EXPECT_THAT(orderCandidates(parseWinRoute4(kRoutePrint4)),
              ElementsAre("192.168.1.254", "192.168.1.1"));
}

TEST(WinRoute4, LineShapes) {
  // Each line is parsed without any heading around it, so a route is recognised by its fields
  // alone: exactly five, the first two all zeros, a full IPv4 gateway and a metric that is a
  // number in range. Tabs and spaces separate them equally well.
  struct Case {
    const char* line;
    std::vector<cand> want;
  } cases[] = {
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 25", {{"192.168.1.1", 25}}},
      {"\t0.0.0.0\t0.0.0.0\t10.0.0.1\t10.0.0.2\t1  ", {{"10.0.0.1", 1}}},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 25 extra", {}},
      {"0.0.0.0 0.0.0.0 192.168.1.1 25", {}},                  // persistent-route shape
      {"10.0.0.0 255.0.0.0 192.168.1.1 192.168.1.20 25", {}},  // not a default route
      {"0.0.0.0 0.0.0.0 192.168.1 192.168.1.20 25", {}},       // three parts
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 2x5", {}},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.20 99999999999999999999", {}},  // does not fit
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(parseWinRoute4(c.line), c.want) << c.line;
}

TEST(GatewayChoice, LowestMetricFirstTieKeepsOrder) {
  // No candidates gives an empty string, which callers have to treat as "no gateway".
  EXPECT_EQ(bestGateway({}), "");
  // "c" and "d" share the lowest metric, 5, and the one listed first wins.
  EXPECT_EQ(bestGateway({{"a", 10}, {"b", 10}, {"c", 5}, {"d", 5}}), "c");
  EXPECT_THAT(orderCandidates({{"a", 35}, {"b", 25}}), ElementsAre("b", "a"));
  // A gateway seen twice keeps its first metric.
  EXPECT_THAT(orderCandidates({{"a", 50}, {"b", 25}, {"a", 10}}), ElementsAre("b", "a"));
  EXPECT_TRUE(orderCandidates({}).empty());
}

// `route print -6 ::/0`: a link-local router, an on-link route, and a gateway the command
// wrapped onto the next line.
constexpr const char* kRoutePrint6 =
    "===========================================================================\r\n"
    "IPv6 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    " If Metric Network Destination      Gateway\r\n"
    " 15    291 ::/0                     On-link\r\n"
    " 12    281 ::/0                     fe80::1\r\n"
    " 18    266 ::/0\r\n"
    "                                    fe80::a00:27ff:fe4e:66a1\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

// The route through interface 18 has the lowest metric, 266 against 281 and 291, but its gateway
// stands on the following line. Missing the wrap would give fe80::1%12 instead. The zone is the
// number from the If column.
TEST(WinRoute6, BestGatewayWithZone) {
  EXPECT_EQ(parseWinRoute6(kRoutePrint6), "fe80::a00:27ff:fe4e:66a1%18");
  // A wrapped gateway counts only when it is alone on the next line. A row with no usable gateway,
  // a bad metric or a narrower destination than ::/0 is dropped. Between full rows the lower
  // metric wins (100 over 281), and at 100 each the first one stays.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" 12    281 ::/0                     fe80::1\n", "fe80::1%12"},
      {" 12    281 ::/0                     2001:db8::1\n", "2001:db8::1"},
      {" 15    291 ::/0                     On-link\n", ""},
      {" 12    281 ::/0\n                   fe80::1\n", "fe80::1%12"},
      {" 12    281 ::/0\n          fe80::1 extra\n", ""},  // the next line is no wrap
      {" 12    281 ::/0\n", ""},
      {" 12    x81 ::/0                     fe80::1\n", ""},  // metric not a number
      {" 12    281 ::/0                     192.168.1.1\n", ""},
      {" 12    281 ::/0    fe80::1\n 13    100 ::/0    fe80::2\n", "fe80::2%13"},
      {" 12    100 ::/0    fe80::1\n 13    100 ::/0    fe80::2\n", "fe80::1%12"},
      {" 12    281 2001:db8::/64    fe80::1\n", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(parseWinRoute6(c.text), c.want) << c.text;
}

// A link-local address can exist on every link, so it is of use only together with the interface
// it belongs to. Other IPv6 addresses need no zone and come back as written, even in upper case,
// whereas a link-local one is rewritten in its canonical form. Anything that isn't a real IPv6
// address, IPv4-mapped ones included, gives an empty string.
TEST(WithZone, Table) {
  struct Case {
    const char* addr;
    const char* zone;
    const char* want;
  } cases[] = {
      {"fe80::1", "12", "fe80::1%12"},
      {"fe80::1", "eth0", "fe80::1%eth0"},
      {"FE80:0:0:0::1", "eth0", "fe80::1%eth0"},  // canonical text
      {"fe80::1", "", "fe80::1"},
      {"fe80::1%7", "12", "fe80::1%7"},  // an existing zone stays
      {"2001:db8::1", "12", "2001:db8::1"},
      {"2001:DB8::1", "12", "2001:DB8::1"},  // not link-local: unchanged
      {"192.168.1.1", "12", ""},
      {"::ffff:192.168.1.1", "12", ""},
      {"On-link", "12", ""},
      {"", "12", ""},
  };
  for (auto& c : cases) EXPECT_EQ(withZone(c.addr, c.zone), c.want) << c.addr << " " << c.zone;
}

}  // namespace
}  // namespace velora::netinfo
