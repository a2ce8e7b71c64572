/*
 * Builds ICMP echo requests and decides whether a received message answers one of them. The
 * parsers check lengths first, then match an echo reply directly, or a report through the request
 * it quotes. A match has its type and code turned into a status, and the status into a ReplyKind.
 * An empty result means the message belongs to something else and the caller may keep reading,
 * while an answer of kind Timeout ends the probe.
 */
#include "probe/icmp_packet.h"

#include <algorithm>

#include "probe/icmp_status.h"

namespace velora::probe {
namespace {

constexpr uint8_t kEchoReply4 = 0, kUnreachable4 = 3, kEchoRequest4 = 8, kTimeExceeded4 = 11,
                  kParamProblem4 = 12;
constexpr uint8_t kUnreachable6 = 1, kTooBig6 = 2, kTimeExceeded6 = 3, kParamProblem6 = 4,
                  kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr uint8_t kProtoICMP = 1, kProtoICMPv6 = 58;

// Reads two bytes in network order, so 0x12 0x34 gives 0x1234. There is no bounds check: callers
// make sure that at + 1 is inside the span.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

std::vector<uint8_t> buildEcho(uint8_t type, uint16_t id, uint16_t seq) {
  // The vector starts zeroed, which leaves the code at 0 and the checksum field at 0, as
  // inetChecksum needs when it sums the packet.
  std::vector<uint8_t> p(8 + kEchoPayload.size());
  p[0] = type;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(seq >> 8);
  p[7] = static_cast<uint8_t>(seq);
  std::copy(kEchoPayload.begin(), kEchoPayload.end(), p.begin() + 8);
  return p;
}

// An echo header (type, code, checksum, id, seq) is ours when it is a request with our
// identifier and sequence number.
bool ourRequest(std::span<const uint8_t> icmp, uint8_t requestType, const EchoMatch& m) {
  // The payload is not compared, because a report may quote no more than these 8 header bytes.
  if (icmp.size() < 8 || icmp[0] != requestType) return false;
  if (m.id && be16(icmp, 4) != *m.id) return false;
  return be16(icmp, 6) == m.seq;
}

bool ourReply(std::span<const uint8_t> icmp, uint8_t replyType, const EchoMatch& m) {
  if (icmp.size() < 8 || icmp[0] != replyType || icmp[1] != 0) return false;
  // Without an identifier in the match this test is skipped: a datagram socket receives replies
  // for its own identifier only, and the kernel chooses that one.
  if (m.id && be16(icmp, 4) != *m.id) return false;
  if (be16(icmp, 6) != m.seq) return false;
  // On a raw socket, replies to other programs arrive too, and one could share both numbers; the
  // payload tells them apart.
  if (!m.checkPayload) return true;
  auto data = icmp.subspan(8);
  return data.size() >= kEchoPayload.size() &&
         std::equal(kEchoPayload.begin(), kEchoPayload.end(), data.begin());
}

EchoAnswer answer(uint32_t status, const IPAddr& from) {
  auto kind = kindOfStatus(status);
  // A status that reads as a timeout drops the sender but is still an answer, unlike the nullopt
  // the parsers return for a foreign message.
  if (kind == ReplyKind::Timeout) return {};
  return {kind, from.to16()};
}

}  // namespace

// One's-complement sum of 16-bit words, with carries folded back in until none is left: 0xffff +
// 0x0002 = 0x10001 folds to 0x0002, and the result is its complement, 0xfffd.
uint16_t inetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += be16(bytes, i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> buildEcho4(uint16_t id, uint16_t seq) {
  auto p = buildEcho(kEchoRequest4, id, seq);
  uint16_t c = inetChecksum(p);
  p[2] = static_cast<uint8_t>(c >> 8);
  p[3] = static_cast<uint8_t>(c);
  return p;
}

std::vector<uint8_t> buildEcho6(uint16_t id, uint16_t seq) {
  // The ICMPv6 checksum also covers the source and destination addresses, which are not known
  // here, so the field stays zero and the kernel fills it in on sending.
  return buildEcho(kEchoRequest6, id, seq);
}

uint32_t statusOfIcmp4(uint8_t type, uint8_t code) {
  switch (type) {
    case kEchoReply4:
      return kIPSuccess;
    case kTimeExceeded4:
      return code == 0 ? kIPTTLExpiredTransit : kIPTTLExpiredReassem;
    case kParamProblem4:
      return kIPParamProblem;
    case kUnreachable4:
      switch (code) {
        case 0:
        case 6:
        case 11:
          return kIPDestNetUnreachable;  // net, net unknown, net for TOS
        case 1:
        case 7:
        case 8:
        case 12:
          return kIPDestHostUnreachable;  // host, host unknown, isolated, host for TOS
        case 3:
          return kIPDestPortUnreachable;
        case 4:
          return kIPPacketTooBig;
        case 5:
          return kIPBadRoute;
        // Protocol unreachable and the "administratively prohibited" family: a filter
        // refused the probe; no net, host or port was found unreachable.
        default:
          return kIPDestProhibited;
      }
    default:
      return kIPGeneralFailure;
  }
}

// Kept apart from the IPv4 table because the same numbers differ in meaning: unreachable code 3 is
// an address here, but a port in IPv4.
uint32_t statusOfIcmp6(uint8_t type, uint8_t code) {
  switch (type) {
    case kEchoReply6:
      return kIPSuccess;
    case kTimeExceeded6:
      return code == 0 ? kIPTTLExpiredTransit : kIPTTLExpiredReassem;
    case kTooBig6:
      return kIPPacketTooBig;
    case kParamProblem6:
      return kIPParamProblem;
    case kUnreachable6:
      switch (code) {
        case 0:
          return kIPDestNetUnreachable;  // no route
        case 2:
          return kIPDestScopeMismatch;
        case 3:
          return kIPDestHostUnreachable;  // address unreachable
        case 4:
          return kIPDestPortUnreachable;
        default:
          return kIPDestProhibited;  // prohibited, source policy, reject route
      }
    default:
      return kIPGeneralFailure;
  }
}

std::optional<EchoAnswer> parseIcmp4(std::span<const uint8_t> packet, bool withIPHeader,
                                     const IPAddr& from, const EchoMatch& m) {
  IPAddr sender = from;
  auto icmp = packet;
  if (withIPHeader) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24 with
    // options.
    size_t ihl = size_t(packet[0] & 0x0f) * 4;
    if (ihl < 20 || packet.size() < ihl || packet[9] != kProtoICMP) return std::nullopt;
    sender = IPAddr(packet.subspan(12, 4));
    icmp = packet.subspan(ihl);
  }
  // Removing the IP header may leave fewer than 8 bytes, and the reads and subspan(8) below rely
  // on them.
  if (icmp.size() < 8) return std::nullopt;
  uint8_t type = icmp[0];
  if (type == kEchoReply4) {
    if (!ourReply(icmp, kEchoReply4, m)) return std::nullopt;
    return answer(kIPSuccess, sender);
  }
  if (type != kUnreachable4 && type != kTimeExceeded4 && type != kParamProblem4)
    return std::nullopt;
  // A report quotes the IP header of our request and at least the first 8 bytes of it.
  auto quoted = icmp.subspan(8);
  if (quoted.size() < 20 || (quoted[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(quoted[0] & 0x0f) * 4;
  // The extra 8 bytes guarantee that a whole echo header follows the quoted IP header, whatever
  // its options.
  if (ihl < 20 || quoted.size() < ihl + 8 || quoted[9] != kProtoICMP) return std::nullopt;
  // Bytes 16 to 19 of the quoted header hold the destination our request was sent to; the report
  // itself usually comes from a router with another address.
  if (!m.dst.empty() && IPAddr(quoted.subspan(16, 4)) != m.dst.withoutZone()) return std::nullopt;
  if (!ourRequest(quoted.subspan(ihl), kEchoRequest4, m)) return std::nullopt;
  return answer(statusOfIcmp4(type, icmp[1]), sender);
}

std::optional<EchoAnswer> parseIcmp6(std::span<const uint8_t> msg, const IPAddr& from,
                                     const EchoMatch& m) {
  if (msg.size() < 8) return std::nullopt;
  uint8_t type = msg[0];
  if (type == kEchoReply6) {
    if (!ourReply(msg, kEchoReply6, m)) return std::nullopt;
    return answer(kIPSuccess, from);
  }
  if (type != kUnreachable6 && type != kTooBig6 && type != kTimeExceeded6 && type != kParamProblem6)
    return std::nullopt;
  // A report quotes our request from its IPv6 header on.
  auto quoted = msg.subspan(8);
  // The echo header must follow the fixed 40-byte IPv6 header directly, so a quote with extension
  // headers in between is not matched.
  if (quoted.size() < 40 + 8 || (quoted[0] >> 4) != 6 || quoted[6] != kProtoICMPv6)
    return std::nullopt;
  if (!m.dst.empty() && IPAddr(quoted.subspan(24, 16)) != m.dst.withoutZone()) return std::nullopt;
  if (!ourRequest(quoted.subspan(40), kEchoRequest6, m)) return std::nullopt;
  return answer(statusOfIcmp6(type, msg[1]), from);
}

}  // namespace velora::probe
