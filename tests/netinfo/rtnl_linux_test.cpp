/*
 * Feeds fixed netlink answers to the route and link parsers, then hands the parsed rows to the
 * functions that pick gateways and adapters. The parser tests pin down what a dump turns into,
 * damaged input included. The later tests build on those rows and check table filtering, metric
 * order and IPv6 zones. Routes and links meet through the interface index, which is how a route's
 * outgoing interface gets a name.
 */
#include "netinfo/rtnl_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <tuple>

#include "netinfo/routes_linux.h"
#include "rtnl_fixtures.h"

namespace velora::netinfo {
namespace {

using ::testing::ElementsAre;

// (table, gateway, outgoing interface, metric) of each default route, in dump order.
std::vector<std::tuple<uint32_t, std::string, int, uint32_t>> defaults(
    const std::vector<rtnl::Route>& rs) {
  std::vector<std::tuple<uint32_t, std::string, int, uint32_t>> out;
  // A zero prefix length also fits unreachable or blackhole defaults, so the type has to be
  // unicast as well.
  for (auto& r : rs)
    if (r.dstLen == 0 && r.type == RTN_UNICAST)
      out.emplace_back(r.table, r.gateway, r.oif, r.metric);
  return out;
}

// Parsing does not filter by table, so the table 100 route is still here; gatewayCands drops it
// later. The metric 40 route names two hops and becomes two rows with the same table and metric,
// leaving through interfaces 3 and 2.
TEST(RtnlParse, IPv4RouteDumpYieldsEveryDefaultRouteAndEachNextHop) {
  auto rs = rtnl::parseRoutes(fixtures::kRouteDump4);
  ASSERT_TRUE(rs.ok()) << rs.error().text();
  EXPECT_THAT(defaults(*rs),
              ElementsAre(std::tuple(100u, "192.168.1.9", 3, 0u),  //
                          std::tuple(254u, "192.168.1.254", 3, 25u),
                          std::tuple(254u, "192.168.1.1", 3, 35u),
                          std::tuple(254u, "192.168.1.2", 3, 40u),  // multipath: one per hop
                          std::tuple(254u, "192.168.1.3", 2, 40u),
                          std::tuple(254u, "", 4, 50u),  // straight onto tun0
                          std::tuple(254u, "192.168.1.1", 2, 60u)));
}

TEST(RtnlParse, IPv6RouteDumpKeepsLinkLocalGateways) {
  auto rs = rtnl::parseRoutes(fixtures::kRouteDump6);
  ASSERT_TRUE(rs.ok()) << rs.error().text();
  EXPECT_THAT(defaults(*rs),
              ElementsAre(std::tuple(254u, "", 4, 100u), std::tuple(254u, "fe80::1", 3, 1024u),
                          std::tuple(254u, "2001:db8::1", 2, 2048u)));
}

TEST(RtnlParse, LinkDumpGivesNamesTypesFlagsAndKinds) {
  auto ls = rtnl::parseLinks(fixtures::kLinkDump);
  ASSERT_TRUE(ls.ok()) << ls.error().text();
  // Flags are reduced to the point-to-point bit, so the other bits do not affect the comparison.
  std::vector<std::tuple<int, std::string, unsigned, std::string, bool>> got;
  for (auto& l : *ls)
    got.emplace_back(l.index, l.name, l.type, l.kind, (l.flags & IFF_POINTOPOINT) != 0);
  EXPECT_THAT(got, ElementsAre(std::tuple(1, "lo", ARPHRD_LOOPBACK, "", false),
                               std::tuple(2, "eth1", ARPHRD_ETHER, "veth", false),
                               std::tuple(3, "eth0", ARPHRD_ETHER, "veth", false),
                               std::tuple(4, "tun0", ARPHRD_NONE, "tun", true)));
}

TEST(RtnlParse, SingleAnswers) {
  auto route = rtnl::parseRoutes(fixtures::kRouteGet4);
  ASSERT_TRUE(route.ok()) << route.error().text();
  ASSERT_EQ(route->size(), 1u);
  EXPECT_EQ(route->front().oif, 3);
  EXPECT_EQ(route->front().dst, "8.8.8.8");

  auto tun = rtnl::parseLinks(fixtures::kLinkGetTun);
  ASSERT_TRUE(tun.ok()) << tun.error().text();
  ASSERT_EQ(tun->size(), 1u);
  EXPECT_EQ(tun->front().name, "tun0");
  EXPECT_EQ(tun->front().kind, "tun");

  // A netlink error reply becomes a failed result with the system's error text, not an empty list.
  auto missing = rtnl::parseLinks(fixtures::kLinkGetMissing);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "netlink: No such device");
}

TEST(RtnlParse, DamagedAnswersFailOrStopCleanly) {
  // Every cut through the dump: a cut inside a message is an error, never a read past the
  // end (the sanitizer build checks that) and never a made-up route.
  const auto& full = fixtures::kRouteDump4;
  size_t complete = rtnl::parseRoutes(full)->size();
  // A cut that falls exactly between two messages can parse with fewer routes, so success is
  // allowed and only the count is bounded.
  for (size_t n = 0; n < full.size(); ++n) {
    auto rs = rtnl::parseRoutes(std::span(full.data(), n));
    if (rs.ok()) {
      EXPECT_LE(rs->size(), complete) << "cut at " << n;
    }
  }
  // 30 bytes hold the 16-byte message header, the 12-byte rtmsg and 2 bytes of the first
  // attribute, which is less than the header announces.
  auto cut = rtnl::parseRoutes(std::span(full.data(), 30));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "netlink: truncated message");

  // An attribute claiming more bytes than its message holds ends that message's
  // attributes; the following messages still parse.
  auto bent = full;
  // 16 + 12 = 28 is where the first attribute's two-byte length starts; 0xff in both bytes reads
  // as 65535 in either byte order.
  size_t firstAttr = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  bent[firstAttr] = 0xff;
  bent[firstAttr + 1] = 0xff;
  auto rs = rtnl::parseRoutes(bent);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->size(), complete);
}

TEST(RtnlRoutes, GatewayCandidatesComeFromTheMainTableAndNameARouter) {
  auto rs = *rtnl::parseRoutes(fixtures::kRouteDump4);
  EXPECT_THAT(gatewayCands(rs), ElementsAre(cand{"192.168.1.254", 25}, cand{"192.168.1.1", 35},
                                            cand{"192.168.1.2", 40}, cand{"192.168.1.3", 40},
                                            cand{"192.168.1.1", 60}));
  EXPECT_EQ(bestGateway(gatewayCands(rs)), "192.168.1.254");
  EXPECT_THAT(orderCandidates(gatewayCands(rs)),
              ElementsAre("192.168.1.254", "192.168.1.1", "192.168.1.2", "192.168.1.3"));
}

TEST(RtnlRoutes, LinkLocalIPv6GatewayKeepsItsAdaptersName) {
  auto rs = *rtnl::parseRoutes(fixtures::kRouteDump6);
  auto ls = *rtnl::parseLinks(fixtures::kLinkDump);
  // The default through tun0 has the best metric, 100, but no gateway, so fe80::1 on interface 3
  // wins; the link dump names index 3 eth0.
  EXPECT_EQ(zonedGateway6(rs, ls), "fe80::1%eth0");
  // Without the link list the adapter's index is the zone.
  EXPECT_EQ(zonedGateway6(rs, {}), "fe80::1%3");
  EXPECT_EQ(zonedGateway6({}, ls), "");
}

TEST(RtnlRoutes, DefaultRouteAdaptersInTableOrder) {
  // One entry per default route, without merging repeats: table 100 and the gateway-less tun0
  // route count here too.
  EXPECT_THAT(defaultRouteIfIndexesFrom(*rtnl::parseRoutes(fixtures::kRouteDump4)),
              ElementsAre(3, 3, 3, 3, 2, 4, 2));
  EXPECT_THAT(defaultRouteIfIndexesFrom(*rtnl::parseRoutes(fixtures::kRouteDump6)),
              ElementsAre(4, 3, 2));
}

}  // namespace
}  // namespace velora::netinfo
