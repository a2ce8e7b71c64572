// What an ICMP socket hands back while a probe waits: echo replies and error reports
// (unreachable, time exceeded, too big, parameter problem) that quote the request's IP
// header and first bytes, from anyone on the path, for IPv4 (with or without the IP
// header) and IPv6; and the reply records of the IP Helper echo functions.
//
// Input: a mode byte, the probe's identifier and sequence number (2 bytes each), then the
// packet.

#include <span>

#include "fuzz.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"

using namespace velora;

VELORA_FUZZ_TARGET(icmp) {
  if (size < 5) return;
  const uint8_t mode = data[0];
  probe::EchoMatch m;
  if (!(mode & 0x10)) m.id = static_cast<uint16_t>(data[1] << 8 | data[2]);
  m.seq = static_cast<uint16_t>(data[3] << 8 | data[4]);
  m.checkPayload = mode & 0x20;
  const std::span<const uint8_t> pkt(data + 5, size - 5);
  const bool v6 = mode & 0x01;
  if (!(mode & 0x40)) m.dst = *IPAddr::parse(v6 ? "2001:db8::1" : "192.0.2.1");
  const IPAddr from = *IPAddr::parse(v6 ? "2001:db8::9" : "198.51.100.9");

  std::optional<probe::EchoAnswer> a;
  switch (mode & 0x0f) {
    case 0:
      a = probe::parseIcmp4(pkt, true, from, m);
      break;
    case 1:
      a = probe::parseIcmp6(pkt, from, m);
      break;
    case 2:
      a = probe::parseIcmp4(pkt, false, from, m);
      break;
    case 3:
      (void)probe::icmp6Status(pkt);
      (void)probe::fromEchoReply6(1, mode >> 4, pkt, Duration(1));
      return;
    case 4:
      (void)probe::fromEchoReply4(1, mode >> 4, pkt, Duration(1));
      return;
    default:
      (void)probe::inetChecksum(pkt);
      return;
  }
  if (a) {
    fuzz::expect(a->kind != probe::ReplyKind::Timeout || a->from.empty());
    fuzz::expect(a->kind == probe::ReplyKind::Timeout || a->from.size() == 16);
  }
}
