/*
 * Filters parsed kernel routes down to default gateways and default-route adapters. The gateway
 * functions take unicast routes of the main table only, while the adapter list takes default
 * routes of every table and type.
 */
#include "netinfo/routes_linux.h"

#include <linux/rtnetlink.h>

#include <map>

namespace velora::netinfo {

std::vector<cand> gatewayCands(const std::vector<rtnl::Route>& routes) {
  std::vector<cand> out;
  // The unicast test leaves out default routes that reject or drop traffic, such as unreachable
  // and blackhole ones.
  for (auto& r : routes)
    if (r.dstLen == 0 && r.type == RTN_UNICAST && r.table == RT_TABLE_MAIN && !r.gateway.empty())
      out.push_back({r.gateway, r.metric});
  return out;
}

std::string zonedGateway6(const std::vector<rtnl::Route>& routes,
                          const std::vector<rtnl::Link>& links) {
  std::map<int, std::string> names;
  for (auto& l : links) names[l.index] = l.name;
  std::vector<cand> out;
  for (auto& r : routes) {
    if (r.dstLen != 0 || r.type != RTN_UNICAST || r.table != RT_TABLE_MAIN || r.gateway.empty())
      continue;
    // With link 2 named eth0, gateway fe80::1 becomes fe80::1%eth0; without that link entry it
    // becomes fe80::1%2.
    auto it = names.find(r.oif);
    // An index is a zone too; it serves when the link list could not be read.
    std::string zone = it != names.end() ? it->second : r.oif > 0 ? std::to_string(r.oif) : "";
    std::string gw = withZone(r.gateway, zone);
    if (!gw.empty()) out.push_back({std::move(gw), r.metric});
  }
  return bestGateway(out);
}

std::vector<int> defaultRouteIfIndexesFrom(const std::vector<rtnl::Route>& routes) {
  std::vector<int> out;
  // An oif of 0 names no interface, so such a route is skipped.
  for (auto& r : routes)
    if (r.dstLen == 0 && r.oif > 0) out.push_back(r.oif);
  return out;
}

}  // namespace velora::netinfo
