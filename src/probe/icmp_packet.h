#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "probe/icmp.h"

// ICMP echo packets as they travel: building the request and reading whatever a socket
// hands back. Pure functions of bytes, so that the parser can be tested on recorded
// packets and never sees a socket.
namespace velora::probe {

// The 16 bytes every echo request carries; echo replies bring them back.
inline constexpr std::string_view kEchoPayload = "VeloraMonitor/v1";
static_assert(kEchoPayload.size() == 16);

// An ICMPv4 echo request, checksum filled in. (Datagram sockets replace the identifier and
// the checksum themselves.)
std::vector<uint8_t> buildEcho4(uint16_t id, uint16_t seq);
// An ICMPv6 echo request; the kernel computes the checksum over the pseudo-header.
std::vector<uint8_t> buildEcho6(uint16_t id, uint16_t seq);

// The Internet checksum (RFC 1071).
uint16_t inetChecksum(std::span<const uint8_t> bytes);

// Which probe a received packet must belong to.
struct EchoMatch {
  std::optional<uint16_t> id;  // nothing: the socket already sorts by identifier
  uint16_t seq = 0;
  IPAddr dst;                 // where the probe went (reports quote it)
  bool checkPayload = false;  // echo replies must bring back kEchoPayload
};

// What a packet says about the probe it belongs to.
struct EchoAnswer {
  ReplyKind kind = ReplyKind::Timeout;  // timeout: a report that ends the probe as lost
  IPAddr from;                          // the answering host, 16-byte form
};

// An ICMPv4 packet from a socket: with its IP header (raw sockets) or without
// (datagram sockets, where `from` is the sender the socket reported). Nothing when the
// packet is not about this probe (another identifier or sequence, our own request,
// another type, too short).
std::optional<EchoAnswer> parseIcmp4(std::span<const uint8_t> packet, bool withIPHeader,
                                     const IPAddr& from, const EchoMatch& m);

// An ICMPv6 message from a socket (never with the IPv6 header); `from` is its sender.
std::optional<EchoAnswer> parseIcmp6(std::span<const uint8_t> msg, const IPAddr& from,
                                     const EchoMatch& m);

// The IP Helper status an ICMP type and code stand for (see icmp_status.h).
uint32_t statusOfIcmp4(uint8_t type, uint8_t code);
uint32_t statusOfIcmp6(uint8_t type, uint8_t code);

}  // namespace velora::probe
