// The IP Helper backends on the machine the suite runs on. What the tables hold depends
// on the machine (under Wine: the host's own routes), so these check the shape of the
// answers and that every path ends in a usable one, never the routes themselves. Nothing
// here sends a packet.
#include <gtest/gtest.h>

#include <iostream>

#include "../base/log_capture.h"

#include "base/ip.h"
#include "netinfo/gateway.h"
#include "netinfo/netinfo.h"
#include "netinfo/path.h"

namespace velora::netinfo {
namespace {

TEST(WindowsRoutes, DefaultGatewaysAreAddresses) {
  for (const auto& c : defaultRoutes4()) {
    std::cout << "IPv4 default gateway " << c.gw << " metric " << c.metric << "\n";
    auto ip = IPAddr::parse(c.gw);
    ASSERT_TRUE(ip) << c.gw;
    EXPECT_TRUE(ip->to4()) << c.gw;
    EXPECT_NE(c.gw, "0.0.0.0") << "an on-link route names no gateway";
    EXPECT_GE(c.metric, 0);
  }
  std::string gw6 = defaultGateway6();
  std::cout << "IPv6 default gateway \"" << gw6 << "\"\n";
  if (!gw6.empty()) {
    auto ip = IPAddr::parse(gw6);
    ASSERT_TRUE(ip) << gw6;
    EXPECT_TRUE(ip->is6()) << gw6;
    if (ip->isLinkLocalUnicast()) {
      EXPECT_FALSE(ip->zone().empty()) << gw6;
    }
  }
  auto cands = DefaultGatewayCandidates();
  if (!cands.empty()) {
    EXPECT_EQ(DefaultGateway(), cands.front());
  }
}

TEST(WindowsRoutes, LoopbackLeavesThroughAnAdapterWithDetails) {
  // The adapter holding 127.0.0.1 ("Loopback Pseudo-Interface 1"; "lo" under Wine) is
  // found in the adapter list, and its interface row is read: the verdict's reason is the
  // row's, not the name-only fallback. (Whether loopback counts as a tunnel follows the
  // rows: a virtual adapter beside a hardware one with a default route does.)
  testing::LogCapture log;
  PathAnswer a = PathViaNow("127.0.0.1");
  EXPECT_FALSE(a.iface.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].find("the system gave no adapter details"), std::string::npos)
      << log.lines()[0];
  std::cout << log.lines()[0] << "\n";
}

TEST(WindowsRoutes, GatewaysAreReachedThroughANamedAdapter) {
  // Only the system's route choice is asked (a datagram socket is connected, nothing is
  // sent).
  for (const auto& gw : DefaultGatewayCandidates()) {
    PathAnswer a = PathViaNow(gw);
    EXPECT_FALSE(a.iface.empty()) << gw;
    std::cout << gw << " leaves via \"" << a.iface << "\" tunnel=" << a.tunnel << "\n";
  }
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
