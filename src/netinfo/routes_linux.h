#pragma once

#include <string>
#include <vector>

#include "netinfo/gateway.h"
#include "netinfo/rtnl_linux.h"

// Choices made on parsed route and link tables; no system calls.
namespace velora::netinfo {

// The main table's default routes that name a gateway, in table order. A route straight
// onto a link (a tunnel, say) names no router to ping; other tables serve policy
// routing (a VPN's own table), not the home router.
std::vector<cand> gatewayCands(const std::vector<rtnl::Route>& routes);

// The best IPv6 default gateway, a link-local one zoned with its adapter's name.
std::string zonedGateway6(const std::vector<rtnl::Route>& routes,
                          const std::vector<rtnl::Link>& links);

// The adapters that carry a default route, in any table, in table order.
std::vector<int> defaultRouteIfIndexesFrom(const std::vector<rtnl::Route>& routes);

}  // namespace velora::netinfo
