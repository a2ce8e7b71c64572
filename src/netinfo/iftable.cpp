/*
 * Picks default gateways and judges tunnels from interface and route rows already fetched. Only
 * rows with prefix length 0 count as default routes, and the gateway functions also demand a next
 * hop that is a router.
 */
#include "netinfo/iftable.h"

#include "base/ip.h"

namespace velora::netinfo {
namespace {

// A route onto the link itself names no router to ping.
bool viaRouter(const RouteRow& r) {
  auto ip = IPAddr::parse(r.nextHop);
  if (!ip) return false;
  for (uint8_t b : ip->bytes())
    if (b != 0) return true;
  return false;
}

}  // namespace

std::vector<cand> defaultCands4(const std::vector<RouteRow>& rows) {
  std::vector<cand> out;
  for (const auto& r : rows) {
    if (r.prefixLength != 0 || !viaRouter(r)) continue;
    // Parsed without a check because viaRouter has already parsed the same text successfully.
    auto ip = IPAddr::parse(r.nextHop);
    if (!ip->to4()) continue;
    out.push_back({ip->addrText(), r.metric});
  }
  return out;
}

std::string defaultGateway6From(const std::vector<RouteRow>& rows) {
  std::vector<cand> out;
  for (const auto& r : rows) {
    if (r.prefixLength != 0 || !viaRouter(r)) continue;
    // Index 0 becomes an empty zone, which withZone takes as none to add.
    std::string gw = withZone(r.nextHop, r.ifIndex ? std::to_string(r.ifIndex) : "");
    if (!gw.empty()) out.push_back({std::move(gw), r.metric});
  }
  return bestGateway(out);
}

std::vector<int> defaultIfIndexes(const std::vector<RouteRow>& rows) {
  std::vector<int> out;
  for (const auto& r : rows)
    if (r.prefixLength == 0) out.push_back(static_cast<int>(r.ifIndex));
  return out;
}

TunnelAnswer ifRowTunnel(const IfRow& row,
                         const std::function<std::vector<int>()>& defaultRouteIfIndexes,
                         const std::function<std::optional<IfRow>(int)>& rowOf) {
  // Tested before the hardware flag, so a PPP adapter counts as a tunnel even when its row is
  // flagged as hardware.
  if (row.type == kIfTypePPP || row.type == kIfTypePropVirtual || row.type == kIfTypeTunnel)
    return {true, "adapter type " + std::to_string(row.type) + " (tunnel/virtual)"};
  if (row.hardware) return {false, "hardware network adapter"};
  // For virtual adapter 7, a default route on hardware adapter 3 makes it a tunnel; if 7 holds the
  // only default route, it is not.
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
