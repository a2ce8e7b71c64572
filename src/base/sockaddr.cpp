/*
 * Converts between IPAddr with a port and the sockaddr structures of the socket calls. toSockAddr
 * sets the length along with the family, since the system expects the size of the structure
 * actually used, not of the whole storage. ipOf and portOf go the other way and answer null or
 * another family with an empty address or port 0.
 */
#include <cstring>

#include "base/sockaddr.h"

namespace velora {

std::optional<SockAddr> toSockAddr(const IPAddr& ip, uint16_t port) {
  if (ip.empty()) return std::nullopt;
  SockAddr sa;
  if (auto v4 = ip.to4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa.ss);
    a->sin_family = AF_INET;
    // The port is stored in network byte order: 443 (0x01BB) becomes the bytes 01 BB.
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, v4->data(), 4);
    sa.len = sizeof *a;
    return sa;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&sa.ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, ip.bytes().data(), 16);
  a->sin6_scope_id = scopeOfZone(ip.zone()).value_or(0);
  sa.len = sizeof *a;
  return sa;
}

IPAddr ipOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    // Copies a whole sockaddr_in, so the caller's buffer must hold that much once its family says
    // AF_INET.
    std::memcpy(&a, sa, sizeof a);
    return IPAddr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a.sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    return IPAddr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a.sin6_addr), 16));
  }
  return {};
}

uint16_t portOf(const sockaddr* sa) {
  if (!sa) return 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    return ntohs(a.sin_port);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    return ntohs(a.sin6_port);
  }
  return 0;
}

}  // namespace velora
