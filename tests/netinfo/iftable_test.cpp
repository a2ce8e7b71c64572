/*
 * Tests the decisions taken from Windows route and interface tables when they are read as
 * structured rows and not as command output. Route rows become gateway candidates, a single IPv6
 * gateway or a list of interfaces that hold a default route. ifRowTunnel() then judges whether an
 * adapter is a tunnel, and gets the other adapters through callbacks so that it can be tested with
 * invented tables.
 */
#include "netinfo/iftable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace velora::netinfo {
namespace {

using ::testing::ElementsAre;

// A Windows route table as GetIpForwardTable2 gives it, metrics already summed with the
// interfaces'.
const std::vector<RouteRow> kRoutes4 = {
    {12, 0, "192.168.1.1", 35},  // Ethernet
    {7, 0, "0.0.0.0", 5},        // a VPN's on-link default route: no router to ping
    {9, 0, "192.168.1.1", 50},   // the same router seen from a second adapter
    {15, 0, "10.0.0.1", 25},     // Wi-Fi
    {12, 24, "0.0.0.0", 291},    // the local subnet
    {1, 8, "0.0.0.0", 331},      // loopback
};

TEST(IfTable, DefaultRoutesThroughARouter) {
  EXPECT_EQ(defaultCands4(kRoutes4),
            (std::vector<cand>{{"192.168.1.1", 35}, {"192.168.1.1", 50}, {"10.0.0.1", 25}}));
  EXPECT_EQ(bestGateway(defaultCands4(kRoutes4)), "10.0.0.1");
  EXPECT_THAT(orderCandidates(defaultCands4(kRoutes4)), ElementsAre("10.0.0.1", "192.168.1.1"));
  EXPECT_TRUE(defaultCands4({}).empty());
  // An address that is not IPv4 is no IPv4 gateway.
  EXPECT_TRUE(defaultCands4({{3, 0, "fe80::1", 1}, {3, 0, "", 1}}).empty());
}

TEST(IfTable, IPv6GatewayZonedWithItsInterfaceIndex) {
  EXPECT_EQ(defaultGateway6From({{12, 0, "fe80::1", 20}, {15, 0, "2001:db8::1", 10}}),
            "2001:db8::1");
  // "::" as next hop means on-link, so that row is passed over despite its better metric (10
  // against 20).
  EXPECT_EQ(defaultGateway6From({{12, 0, "fe80::1", 20}, {15, 0, "::", 10}}), "fe80::1%12");
  EXPECT_EQ(defaultGateway6From({{12, 0, "FE80:0::1", 20}}), "fe80::1%12");
  EXPECT_EQ(defaultGateway6From({{12, 64, "fe80::1", 20}}), "");
  EXPECT_EQ(defaultGateway6From({{12, 0, "192.168.1.1", 20}}), "");
  EXPECT_EQ(defaultGateway6From({}), "");
}

TEST(IfTable, DefaultRouteInterfacesInTableOrder) {
  // Unlike the candidate list, this one keeps interface 7: an on-link default route still carries
  // traffic out, and the tunnel verdict needs to know about it.
  EXPECT_THAT(defaultIfIndexes(kRoutes4), ElementsAre(12, 7, 9, 15));
}

TEST(IfTable, TunnelVerdictFromTheInterfaceRow) {
  // Adapter 2 is a hardware NIC, adapter 3 a virtual switch.
  std::map<int, IfRow> others = {{2, {2, 6, true}}, {3, {3, 6, false}}};
  // An index with no row, such as 42 below, gives nullopt, as for an adapter that can't be looked
  // up.
  auto rowOf = [&](int i) -> std::optional<IfRow> {
    auto it = others.find(i);
    if (it == others.end()) return std::nullopt;
    return it->second;
  };
  // The adapter type is judged first: 53 is a tunnel even with the hardware flag set. Next, a
  // hardware adapter is never one. A virtual adapter counts as a tunnel only if another default
  // route leaves through hardware: with {9, 3, 2}, 3 is virtual and 2 decides it. In the last case
  // index 2 is the adapter itself, so it is no evidence although its looked-up row says hardware.
  struct Case {
    IfRow row;
    std::vector<int> defaults;
    TunnelAnswer want;
  } cases[] = {
      {{9, kIfTypePPP, false}, {9}, {true, "adapter type 23 (tunnel/virtual)"}},
      {{9, kIfTypePropVirtual, true}, {9}, {true, "adapter type 53 (tunnel/virtual)"}},
      {{9, kIfTypeTunnel, false}, {9}, {true, "adapter type 131 (tunnel/virtual)"}},
      {{2, 6, true}, {2}, {false, "hardware network adapter"}},
      {{2, 71, true}, {2}, {false, "hardware network adapter"}},
      {{9, 6, false},
       {9, 3, 2},
       {true, "virtual adapter while hardware adapter #2 has its own default route"}},
      {{9, 6, false},
       {9, 3, 42},
       {false, "virtual adapter that is the only way out (e.g. Hyper-V switch)"}},
      {{2, 6, false},
       {2},
       {false, "virtual adapter that is the only way out (e.g. Hyper-V switch)"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(ifRowTunnel(
                  c.row, [&] { return c.defaults; }, rowOf),
              c.want)
        << c.row.index << "/" << c.row.type;
}

// Listing the default routes is put off until the answer depends on it. The tunnel type and the
// hardware flag each settle the verdict alone, so just the third call has to ask.
TEST(IfTable, DefaultRoutesAskedOnlyForVirtualAdapters) {
  int asked = 0;
  auto defaults = [&] {
    ++asked;
    return std::vector<int>{};
  };
  auto none = [](int) -> std::optional<IfRow> { return std::nullopt; };
  ifRowTunnel({1, kIfTypeTunnel, false}, defaults, none);
  ifRowTunnel({2, 6, true}, defaults, none);
  EXPECT_EQ(asked, 0);
  ifRowTunnel({3, 6, false}, defaults, none);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace velora::netinfo
