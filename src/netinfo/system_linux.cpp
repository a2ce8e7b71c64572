// The routing state as rtnetlink and the socket layer report it.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "base/ip.h"
#include "base/sockaddr.h"
#include "netinfo/gateway.h"
#include "netinfo/local.h"
#include "netinfo/path.h"
#include "netinfo/routes_linux.h"
#include "netinfo/rtnl_linux.h"
#include "netinfo/tunnel_linux.h"

namespace velora::netinfo {
namespace {

std::vector<rtnl::Route> routes(uint8_t family) {
  auto bytes = rtnl::dump(RTM_GETROUTE, family);
  if (!bytes) return {};
  auto r = rtnl::parseRoutes(*bytes);
  return r ? std::move(*r) : std::vector<rtnl::Route>{};
}

std::vector<rtnl::Link> links() {
  auto bytes = rtnl::dump(RTM_GETLINK, AF_UNSPEC);
  if (!bytes) return {};
  auto r = rtnl::parseLinks(*bytes);
  return r ? std::move(*r) : std::vector<rtnl::Link>{};
}

bool hardware(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  std::error_code ec;
  return std::filesystem::exists("/sys/class/net/" + name + "/device", ec);
}

std::optional<LinkRow> ifRow(int index) {
  auto bytes = rtnl::getLink(index);
  if (!bytes) return std::nullopt;
  auto ls = rtnl::parseLinks(*bytes);
  if (!ls || ls->empty() || ls->front().index != index) return std::nullopt;
  auto& l = ls->front();
  return LinkRow{l.index, l.name, l.type, l.flags, l.kind, hardware(l.name)};
}

std::vector<int> defaultRouteIfIndexes(bool v6) {
  return defaultRouteIfIndexesFrom(routes(v6 ? AF_INET6 : AF_INET));
}

}  // namespace

std::optional<bool> LinkUp(std::string_view iface) {
  if (iface.empty()) return std::nullopt;
  for (const auto& l : links()) {
    if (l.name != iface) continue;
    // A carrier (or a Wi-Fi association) sets the lower layer up; an adapter whose driver
    // reports no carrier state is running all the same.
    constexpr unsigned kLowerUp = 1u << 16;  // IFF_LOWER_UP of linux/if.h
    return (l.flags & IFF_UP) != 0 && (l.flags & (kLowerUp | IFF_RUNNING)) != 0;
  }
  return std::nullopt;
}

std::vector<cand> defaultRoutes4() {
  return gatewayCands(routes(AF_INET));
}

std::string defaultGateway6() {
  auto rs = routes(AF_INET6);
  if (gatewayCands(rs).empty()) return {};
  return zonedGateway6(rs, links());
}

std::optional<Route> routeAdapter(const std::string& addr) {
  auto dst = sockAddr(addr, 53, 0);
  if (!dst) return std::nullopt;
  if (!localFor(*dst)) return std::nullopt;
  // The adapter is the one the route leaves through. Linux may pick a source address
  // that belongs to another adapter, so the source alone would not tell.
  int zone = dst->family() == AF_INET6
                 ? static_cast<int>(reinterpret_cast<const sockaddr_in6*>(&dst->ss)->sin6_scope_id)
                 : 0;
  auto bytes = rtnl::getRoute(addrBytes(*dst), zone);
  if (!bytes) return std::nullopt;
  auto rs = rtnl::parseRoutes(*bytes);
  if (!rs || rs->empty() || rs->front().oif <= 0) return std::nullopt;
  int oif = rs->front().oif;
  auto ls = rtnl::getLink(oif);
  if (!ls) return std::nullopt;
  auto l = rtnl::parseLinks(*ls);
  if (!l || l->empty() || l->front().index != oif) return std::nullopt;
  return Route{{oif, l->front().name, l->front().flags}, dst->family() == AF_INET6};
}

std::optional<TunnelAnswer> osTunnel(const Adapter& a, bool v6) {
  auto row = ifRow(a.index);
  if (!row) return std::nullopt;
  return linkTunnel(
      *row, [v6] { return defaultRouteIfIndexes(v6); }, ifRow);
}

}  // namespace velora::netinfo
