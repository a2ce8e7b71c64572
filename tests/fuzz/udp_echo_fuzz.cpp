// UDP datagrams as both ends of the real-time probe see them: the echo server deciding
// whether a datagram from anyone is a probe it may answer, and the prober reading what
// comes back to its socket. Input: one byte of the reply's least length, then the datagram.

#include "fuzz.h"
#include "udpprobe/wire.h"

using namespace velora;

VELORA_FUZZ_TARGET(udp_echo) {
  if (size == 0) return;
  const size_t minLen = data[0] % 32;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  // The echo answers a probe with the same bytes: never more than it received.
  if (udpprobe::isProbe(d, n)) fuzz::expect(n == udpprobe::kPacketSize);
  if (auto seq = udpprobe::replySeq(d, n, minLen)) {
    fuzz::expect(n >= 8 && n >= minLen);
    auto p = udpprobe::encodeProbe(*seq, 0);
    fuzz::expect(udpprobe::replySeq(p.data(), p.size()) == seq);
  }
  (void)udpprobe::replySeq(d, n);
}
