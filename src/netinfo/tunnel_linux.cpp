/*
 * Decides whether a link is a tunnel, going from the link's own details to the routing state.
 * Kind, link-layer type and the point-to-point flag each settle it as a tunnel, and only then does
 * hardware backing settle it as none. A remaining virtual link is judged by whether another,
 * hardware adapter also has a default route.
 */
#include "netinfo/tunnel_linux.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <string_view>

namespace velora::netinfo {
namespace {

// Link kinds that exist only to carry tunnelled or encrypted traffic.
constexpr std::string_view kTunnelKinds[] = {"tun",    "wireguard", "ppp",       "ipip", "gre",
                                             "gretap", "ip6gre",    "ip6gretap", "sit",  "vti",
                                             "vti6",   "ip6tnl",    "xfrm"};

constexpr unsigned kArphrdIp6Gre = 823;  // ARPHRD_IP6GRE, missing from the C library's list

// Link-layer types of tunnel devices that carry no kind of their own.
constexpr unsigned kTunnelTypes[] = {ARPHRD_PPP,   ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT,
                                     ARPHRD_IPGRE, kArphrdIp6Gre, ARPHRD_NONE};

bool contains(const auto& list, const auto& v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

}  // namespace

// Adapter flags are filled straight from the kernel's, so the shared constant must be the same
// bit.
static_assert(kFlagPointToPoint == IFF_POINTOPOINT);

TunnelAnswer linkTunnel(const LinkRow& row,
                        const std::function<std::vector<int>()>& defaultRouteIfIndexes,
                        const std::function<std::optional<LinkRow>(int)>& rowOf) {
  if (!row.kind.empty() && contains(kTunnelKinds, std::string_view(row.kind)))
    return {true, "adapter type " + row.kind + " (tunnel/virtual)"};
  if (contains(kTunnelTypes, row.type))
    return {true, "adapter type " + std::to_string(row.type) + " (tunnel/virtual)"};
  if (row.flags & IFF_POINTOPOINT) return {true, "adapter type point-to-point (tunnel/virtual)"};
  // Returning here spares hardware links the route dump behind the callback.
  if (row.hardware) return {false, "hardware network adapter"};
  // For link 7 with default routes on 7 and 2, 7 is skipped and a hardware-backed 2 makes it a
  // tunnel. An adapter that cannot be read is passed over.
  for (int idx : defaultRouteIfIndexes()) {
    if (idx == row.index) continue;
    auto other = rowOf(idx);
    if (other && other->hardware)
      return {true, "virtual adapter while hardware adapter #" + std::to_string(idx) +
                        " has its own default route"};
  }
  return {false, "virtual adapter that is the only way out (e.g. Hyper-V switch)"};
}

}  // namespace velora::netinfo
