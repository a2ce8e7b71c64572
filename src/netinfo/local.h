#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/sockaddr.h"

// The local address the system would send from: the socket layer's own route choice,
// shared by every platform.
namespace velora::netinfo {

// The socket address of an address literal (IPv6 with an optional zone: a name or a
// number) and a port. family 0 takes either; AF_INET or AF_INET6 only that one. A zone
// that names no interface gives nothing.
std::optional<SockAddr> sockAddr(std::string_view host, uint16_t port, int family);

// The local address the system picks for a datagram to dst. Connecting a datagram socket
// only chooses a route and a source; nothing is sent.
std::optional<SockAddr> localFor(const SockAddr& dst);

// The 4 or 16 address bytes of an IPv4 or IPv6 socket address.
std::span<const uint8_t> addrBytes(const SockAddr& a);

}  // namespace velora::netinfo
