/*
 * Writes and recognises the echo datagram, shifting integers byte by byte so that the layout does
 * not depend on the machine's byte order.
 */
#include "udpprobe/wire.h"

#include <algorithm>

namespace velora::udpprobe {

Packet encodeProbe(uint32_t seq, int64_t sentNs) {
  Packet p{};
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  // Sequence number 0x01020304 puts 01 02 03 04 at offsets 4 to 7.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  auto t = static_cast<uint64_t>(sentNs);
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  return p;
}

std::optional<uint32_t> replySeq(const uint8_t* data, size_t len, size_t minLen) {
  // Eight bytes is the least that still carries the magic and the sequence number.
  if (len < minLen || len < 8 || !std::equal(kMagic.begin(), kMagic.end(), data))
    return std::nullopt;
  return (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) |
         uint32_t{data[7]};
}

bool isProbe(const uint8_t* data, size_t len) {
  // The length is compared first, so the magic is not read from a shorter datagram.
  return len == kPacketSize && std::equal(kMagic.begin(), kMagic.end(), data);
}

}  // namespace velora::udpprobe
