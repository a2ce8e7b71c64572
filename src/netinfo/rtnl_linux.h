#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

// Route, link and address records from rtnetlink. The parsers take the bytes the kernel
// sent (whole messages, as many buffers as a dump took, back to back) and never touch a
// socket; the socket side only sends requests and collects those bytes.
namespace velora::netinfo::rtnl {

struct Route {
  uint8_t family = 0;  // AF_INET, AF_INET6
  uint8_t dstLen = 0;  // 0 for a default route
  uint8_t type = 0;    // RTN_UNICAST …
  uint32_t table = 0;
  std::string dst;      // destination text; empty for a default route
  std::string gateway;  // gateway text; empty for a route without one
  int oif = 0;          // outgoing interface index
  uint32_t metric = 0;  // RTA_PRIORITY
};

struct Link {
  int index = 0;
  std::string name;
  unsigned type = 0;   // ARPHRD_*
  unsigned flags = 0;  // IFF_*
  std::string kind;    // IFLA_INFO_KIND: "tun", "wireguard", "veth" …; empty when none
};

// One record per route, and one per next hop of a multipath route.
Result<std::vector<Route>> parseRoutes(std::span<const uint8_t> bytes);
Result<std::vector<Link>> parseLinks(std::span<const uint8_t> bytes);

// The kernel's full answer to a dump request (RTM_GETROUTE, RTM_GETLINK) for one family
// (AF_UNSPEC for links).
Result<std::vector<uint8_t>> dump(uint16_t type, uint8_t family);
// The kernel's answer for one link.
Result<std::vector<uint8_t>> getLink(int index);
// The route the kernel would use for a packet to dst (4 or 16 bytes); oif pins the
// interface, as the zone of a link-local destination does (0: any).
Result<std::vector<uint8_t>> getRoute(std::span<const uint8_t> dst, int oif);

}  // namespace velora::netinfo::rtnl
