#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip.h"
#include "base/net.h"

namespace velora {

// A socket address as the system's socket calls take it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

// The socket address of ip and port: IPv4 (4-byte or IPv4-mapped) as an IPv4 address,
// anything else as IPv6 with the zone as scope id (see scopeOfZone; a zone that names
// nothing gives scope 0, so the system routes the packet). Nothing for the empty address.
std::optional<SockAddr> toSockAddr(const IPAddr& ip, uint16_t port = 0);

// The address in a socket address, IPv4 in the 4-byte form, IPv6 without a zone (an
// answering host's address is stored and shown as it prints, never with our interface).
// Empty for any other family.
IPAddr ipOf(const sockaddr* sa);
uint16_t portOf(const sockaddr* sa);

// The interface index a zone stands for: an interface of that name, else a decimal
// number. Nothing when it is neither (or empty).
std::optional<uint32_t> scopeOfZone(std::string_view zone);

}  // namespace velora
