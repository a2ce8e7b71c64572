// The routing state as rtnetlink and the socket layer report it.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/ip.h"
#include "base/sockaddr.h"
#include "netinfo/family.h"
#include "netinfo/gateway.h"
#include "netinfo/path.h"
#include "netinfo/routes_linux.h"
#include "netinfo/rtnl_linux.h"
#include "netinfo/servers.h"
#include "netinfo/tunnel_linux.h"

namespace velora::netinfo {
namespace {

// An address literal (IPv6 with an optional zone: a name or a number) and a port.
// family 0 takes either. A zone that names no interface gives nothing.
std::optional<SockAddr> sockAddr(std::string_view host, uint16_t port, int family) {
  auto ip = IPAddr::parse(host);
  if (!ip) return std::nullopt;
  const bool v4 = ip->size() == 4;
  if (v4 ? family == AF_INET6 || host.find('%') != std::string_view::npos : family == AF_INET)
    return std::nullopt;
  if (!ip->zone().empty() && scopeOfZone(ip->zone()).value_or(0) == 0) return std::nullopt;
  return toSockAddr(*ip, port);
}

// The local address the system picks for a datagram to dst. Connecting a datagram socket
// only chooses a route and a source; nothing is sent.
std::optional<SockAddr> localFor(const SockAddr& dst) {
  Fd fd(::socket(dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dst.ss), dst.len) != 0)
    return std::nullopt;
  SockAddr local;
  local.len = sizeof local.ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0)
    return std::nullopt;
  return local;
}

std::span<const uint8_t> addrBytes(const SockAddr& a) {
  if (a.family() == AF_INET)
    return {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr),
        4};
  return {
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr),
      16};
}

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

std::vector<cand> defaultRoutes4() {
  return gatewayCands(routes(AF_INET));
}

std::string defaultGateway6() {
  auto rs = routes(AF_INET6);
  if (gatewayCands(rs).empty()) return {};
  return zonedGateway6(rs, links());
}

bool hasRoute(std::string_view network, std::string_view address) {
  int family = network == "udp4"   ? AF_INET
               : network == "udp6" ? AF_INET6
               : network == "udp"  ? 0
                                   : -1;
  auto hp = splitHostPort(address);
  if (family < 0 || !hp) return false;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return false;
  auto dst = sockAddr(hp->host, port, family);
  if (!dst) return false;
  auto local = localFor(*dst);
  if (!local) return false;
  auto b = addrBytes(*local);
  return usableLocal(b.data(), b.size());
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
