#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velora::udpprobe {

// A probe datagram: "VLA1", the sequence number and the send time in nanoseconds since
// the Unix epoch, integers big-endian. The echo server returns it unchanged.
inline constexpr size_t kPacketSize = 16;
inline constexpr std::array<uint8_t, 4> kMagic = {'V', 'L', 'A', '1'};

using Packet = std::array<uint8_t, kPacketSize>;

Packet encodeProbe(uint32_t seq, int64_t sentNs);

// The sequence number of a reply that is at least minLen bytes long and begins with the
// magic; nothing for any other datagram.
std::optional<uint32_t> replySeq(const uint8_t* data, size_t len, size_t minLen = kPacketSize);

// True for a datagram an echo server should answer: exactly one probe, nothing more.
bool isProbe(const uint8_t* data, size_t len);

}  // namespace velora::udpprobe
