#include "netinfo/tunnel_linux.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <map>

namespace velora::netinfo {
namespace {

TEST(LinkTunnel, Table) {
  // Adapters 2 (eth0, a hardware NIC) and 3 (br0, a bridge) exist besides the one judged.
  std::map<int, LinkRow> others = {{2, {2, "eth0", ARPHRD_ETHER, IFF_UP, "", true}},
                                   {3, {3, "br0", ARPHRD_ETHER, IFF_UP, "bridge", false}}};
  auto rowOf = [&](int i) -> std::optional<LinkRow> {
    auto it = others.find(i);
    if (it == others.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    LinkRow row;
    std::vector<int> defaults;  // adapters with a default route
    TunnelAnswer want;
  } cases[] = {
      {{9, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, "tun", false},
       {9},
       {true, "adapter type tun (tunnel/virtual)"}},
      {{9, "office", ARPHRD_NONE, IFF_POINTOPOINT, "wireguard", false},
       {9},
       {true, "adapter type wireguard (tunnel/virtual)"}},
      {{9, "tap0", ARPHRD_ETHER, 0, "tun", false},
       {9},
       {true, "adapter type tun (tunnel/virtual)"}},
      {{9, "gre1", ARPHRD_IPGRE, 0, "gre", false},
       {9},
       {true, "adapter type gre (tunnel/virtual)"}},
      {{9, "ppp0", ARPHRD_PPP, IFF_POINTOPOINT, "", false},
       {9},
       {true, "adapter type 512 (tunnel/virtual)"}},
      {{9, "link9", ARPHRD_ETHER, IFF_POINTOPOINT, "", false},
       {9},
       {true, "adapter type point-to-point (tunnel/virtual)"}},
      // A hardware adapter is never a tunnel, whatever its name.
      {{2, "vpn-uplink", ARPHRD_ETHER, 0, "", true}, {2}, {false, "hardware network adapter"}},
      // A virtual adapter while a hardware one has its own default route: a VPN's.
      {{9, "veth9", ARPHRD_ETHER, 0, "veth", false},
       {9, 3, 2},
       {true, "virtual adapter while hardware adapter #2 has its own default route"}},
      // Only virtual adapters (or unreadable ones) have default routes.
      {{9, "br1", ARPHRD_ETHER, 0, "bridge", false},
       {9, 3, 42},
       {false, "virtual adapter that is the only way out (e.g. Hyper-V switch)"}},
      {{2, "eth0x", ARPHRD_ETHER, 0, "", false},
       {2},
       {false, "virtual adapter that is the only way out (e.g. Hyper-V switch)"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(linkTunnel(
                  c.row, [&] { return c.defaults; }, rowOf),
              c.want)
        << c.row.name;
}

TEST(LinkTunnel, DefaultRoutesAskedOnlyForVirtualAdapters) {
  int asked = 0;
  auto defaults = [&] {
    ++asked;
    return std::vector<int>{};
  };
  auto none = [](int) -> std::optional<LinkRow> { return std::nullopt; };
  linkTunnel({1, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, "tun", false}, defaults, none);
  linkTunnel({2, "eth0", ARPHRD_ETHER, 0, "", true}, defaults, none);
  EXPECT_EQ(asked, 0);
  linkTunnel({3, "veth0", ARPHRD_ETHER, 0, "veth", false}, defaults, none);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace velora::netinfo
