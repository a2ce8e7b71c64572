/*
 * Finds the source address the system would use for a destination, and from it whether a usable
 * route exists. hasRoute parses the network and "host:port", builds a socket address, lets the
 * system pick the local end and has usableLocal judge it. A failure at any step counts as no
 * route.
 */
#include "netinfo/local.h"

#include <charconv>

#include "base/fd.h"
#include "base/net.h"
#include "netinfo/family.h"
#include "netinfo/servers.h"

namespace velora::netinfo {

std::optional<SockAddr> sockAddr(std::string_view host, uint16_t port, int family) {
  auto ip = IPAddr::parse(host);
  if (!ip) return std::nullopt;
  const bool v4 = ip->size() == 4;
  // An IPv4 literal may carry no zone, and a literal of the other family than the one asked for is
  // refused.
  if (v4 ? family == AF_INET6 || host.find('%') != std::string_view::npos : family == AF_INET)
    return std::nullopt;
  if (!ip->zone().empty() && scopeOfZone(ip->zone()).value_or(0) == 0) return std::nullopt;
  return toSockAddr(*ip, port);
}

std::optional<SockAddr> localFor(const SockAddr& dst) {
  Fd fd(net::socket(dst.family(), SOCK_DGRAM, 0));
  if (!fd.valid()) return std::nullopt;
  if (::connect(fd.get(), dst.get(), dst.len) != 0) return std::nullopt;
  SockAddr local;
  // getsockname reads len as the buffer's capacity and overwrites it with the address's real size,
  // so it must be set first.
  local.len = sizeof local.ss;
  if (::getsockname(fd.get(), local.get(), &local.len) != 0) return std::nullopt;
  if (local.family() != AF_INET && local.family() != AF_INET6) return std::nullopt;
  return local;
}

// The span points into a, so it must not outlive that address.
std::span<const uint8_t> addrBytes(const SockAddr& a) {
  if (a.family() == AF_INET)
    return {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr),
        4};
  return {
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr),
      16};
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
  // The whole port must be a number that fits 16 bits: "53x" and "70000" are both refused.
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return false;
  auto dst = sockAddr(hp->host, port, family);
  if (!dst) return false;
  auto local = localFor(*dst);
  if (!local) return false;
  auto b = addrBytes(*local);
  return usableLocal(b.data(), b.size());
}

}  // namespace velora::netinfo
