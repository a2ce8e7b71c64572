#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netinfo/gateway.h"
#include "netinfo/path.h"

// Choices made on the rows of the Windows IP Helper's route and interface tables, kept
// apart from the calls that fetch them so that they are tested on every platform.
namespace velora::netinfo {

// One row of the route table (GetIpForwardTable2) of one family.
struct RouteRow {
  uint32_t ifIndex = 0;
  int prefixLength = 0;  // of the destination prefix; 0 for a default route
  std::string nextHop;   // the gateway's address text; unspecified for an on-link route
  // The route's metric plus its interface's: the figure `route print` shows, which is
  // the one the system ranks default routes by (the route's own is mostly 0).
  int64_t metric = 0;
};

// The IPv4 default routes through a router, in table order.
std::vector<cand> defaultCands4(const std::vector<RouteRow>& rows);

// The best IPv6 default gateway; a link-local one carries its interface index as zone.
// Empty when there is none.
std::string defaultGateway6From(const std::vector<RouteRow>& rows);

// The interfaces of every default route, in table order.
std::vector<int> defaultIfIndexes(const std::vector<RouteRow>& rows);

// Interface types (IF_TYPE_*) that the tunnel verdict knows.
inline constexpr uint32_t kIfTypePPP = 23;
inline constexpr uint32_t kIfTypePropVirtual = 53;
inline constexpr uint32_t kIfTypeTunnel = 131;

// What an interface row (GetIfEntry2Ex) tells about an adapter.
struct IfRow {
  int index = 0;
  uint32_t type = 0;      // IF_TYPE_*
  bool hardware = false;  // the row's hardware-interface flag
};

// The verdict from the adapter's interface row. defaultRouteIfIndexes lists the adapters
// that carry a default route of the destination's family; rowOf reads another adapter's
// row (nothing when it cannot be read). Both are asked only when needed.
TunnelAnswer ifRowTunnel(const IfRow& row,
                         const std::function<std::vector<int>()>& defaultRouteIfIndexes,
                         const std::function<std::optional<IfRow>(int)>& rowOf);

}  // namespace velora::netinfo
