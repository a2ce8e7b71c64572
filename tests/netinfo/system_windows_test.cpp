// The IP Helper backends on the machine the suite runs on. What the tables hold depends
// on the machine (under Wine: the host's own routes), so these check the shape of the
// answers and that every path ends in a usable one, never the routes themselves. Nothing
// here sends a packet.
#include <gtest/gtest.h>

#include "base/ip.h"
#include "netinfo/gateway.h"
#include "netinfo/netinfo.h"
#include "netinfo/path.h"

namespace velora::netinfo {
namespace {

TEST(WindowsRoutes, DefaultGatewaysAreAddresses) {
  for (const auto& c : defaultRoutes4()) {
    auto ip = IPAddr::parse(c.gw);
    ASSERT_TRUE(ip) << c.gw;
    EXPECT_TRUE(ip->to4()) << c.gw;
    EXPECT_NE(c.gw, "0.0.0.0") << "an on-link route names no gateway";
    EXPECT_GE(c.metric, 0);
  }
  std::string gw6 = defaultGateway6();
  if (!gw6.empty()) {
    auto ip = IPAddr::parse(gw6);
    ASSERT_TRUE(ip) << gw6;
    EXPECT_TRUE(ip->is6()) << gw6;
    if (ip->isLinkLocalUnicast()) EXPECT_FALSE(ip->zone().empty()) << gw6;
  }
  auto cands = DefaultGatewayCandidates();
  if (!cands.empty()) EXPECT_EQ(DefaultGateway(), cands.front());
}

TEST(WindowsRoutes, LoopbackLeavesThroughTheLoopbackAdapter) {
  // The adapter holding 127.0.0.1 (Windows names it "Loopback Pseudo-Interface 1") is no
  // tunnel; an adapter list without it gives the empty answer.
  PathAnswer a = PathViaNow("127.0.0.1");
  EXPECT_FALSE(a.tunnel) << a.iface;
}

TEST(WindowsRoutes, UnusableAddressesGiveTheEmptyAnswer) {
  for (const char* addr : {"", "not-an-address", "256.1.1.1", "fe80::1%no-such-adapter"})
    EXPECT_EQ(PathViaNow(addr), PathAnswer{}) << addr;
}

TEST(WindowsRoutes, OsTunnelOfAnAdapterThatDoesNotExist) {
  EXPECT_FALSE(osTunnel({999999, "ghost", 0}, false));
  EXPECT_FALSE(osTunnel({0, "", 0}, true));
}

}  // namespace
}  // namespace velora::netinfo
