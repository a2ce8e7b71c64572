#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the agent needs to know about the computer's own connection: the IP family the
// internet is measured over, the default gateway, the adapter that traffic to an
// address leaves through (and whether it is a VPN tunnel), and how a test server is
// dialled for the measured family. Everything here reads the system's routing state and
// sends no packets. No operation fails: a system call that fails yields the neutral
// answer (family 4, no gateway, no adapter) and the caller carries on.
namespace velora::netinfo {

// The adapter that traffic to an address leaves through.
struct PathAnswer {
  std::string iface;  // the adapter's name; empty when none was found
  bool tunnel = false;

  bool operator==(const PathAnswer&) const = default;
};

// How to dial a test server: network ("tcp4", "udp6" …) and "host:port".
struct Dial {
  std::string network;
  std::string address;

  bool operator==(const Dial&) const = default;
};

// The point-to-point bit of an adapter's flags (the value of IFF_POINTOPOINT).
inline constexpr unsigned kFlagPointToPoint = 0x10;

// 4 or 6. VL_IP_FAMILY set to exactly "4" or "6" decides; otherwise the family is
// detected from the routes (IPv4 when it has a route, else IPv6 when that has one, else 4)
// and the answer is kept for 15 s.
int InternetFamily();

// The default gateway of the measured family: DefaultGateway6 for 6, else the IPv4
// gateway with the lowest metric. Empty when there is none.
std::string DefaultGateway();

// Distinct default gateways, best (lowest metric) first. In family 6 at most one: the
// IPv6 gateway.
std::vector<std::string> DefaultGatewayCandidates();

// The IPv6 default gateway with the lowest metric. A link-local gateway carries its
// adapter as zone ("fe80::1%eth0"), so that it can be dialled. Empty when there is none.
std::string DefaultGateway6();

// The adapter that traffic to addr (an IPv4 or IPv6 address text) leaves through and its
// tunnel verdict. PathVia answers from a cache up to 15 s old; PathViaNow always asks the
// system and refreshes the cache. An empty or unusable address yields an empty answer.
PathAnswer PathVia(std::string_view addr);
PathAnswer PathViaNow(std::string_view addr);

// Whether an adapter carries a link: true while it is up with a carrier (or a Wi-Fi
// association), false when it is not; none when the system does not say (no such adapter,
// or a system that is not asked).
std::optional<bool> LinkUp(std::string_view iface);

// The tunnel verdict from an adapter's name and flags alone: point-to-point adapters and
// names that VPN products give their adapters.
bool IsTunnel(std::string_view name, unsigned flags);

// The network and address to dial a test server at in the measured family: "tcp"/"udp"
// (any trailing 4 or 6 is dropped) gains the family's digit; in family 6 a test-server
// host "agent-…" becomes its IPv6-only twin "agent6-…". An address that is not
// "host:port" comes back unchanged.
Dial ServerDial(std::string_view network, std::string_view address);

}  // namespace velora::netinfo
