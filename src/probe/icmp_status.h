#pragma once

#include <cstdint>
#include <span>

#include "base/time.h"
#include "probe/icmp.h"

// The status words of the IP Helper ICMP functions and the reply records they fill. The
// reply kinds are defined by these statuses on every platform: the Linux backend turns the
// ICMP type and code it receives into the same status first, so both classify alike.
namespace velora::probe {

inline constexpr uint32_t kIPSuccess = 0;
inline constexpr uint32_t kIPDestNetUnreachable = 11002;
inline constexpr uint32_t kIPDestHostUnreachable = 11003;
inline constexpr uint32_t kIPDestProhibited = 11004;  // also "protocol unreachable" for IPv4
inline constexpr uint32_t kIPDestPortUnreachable = 11005;
inline constexpr uint32_t kIPPacketTooBig = 11009;
inline constexpr uint32_t kIPReqTimedOut = 11010;
inline constexpr uint32_t kIPBadRoute = 11012;
inline constexpr uint32_t kIPTTLExpiredTransit = 11013;
inline constexpr uint32_t kIPTTLExpiredReassem = 11014;
inline constexpr uint32_t kIPParamProblem = 11015;
inline constexpr uint32_t kIPDestScopeMismatch = 11045;
inline constexpr uint32_t kIPGeneralFailure = 11050;

// 0 → reply; net, host or port unreachable → unreachable; TTL expired in transit →
// ttl-exceeded; every other status (timed out included) → timeout.
ReplyKind kindOfStatus(uint32_t status);

// The wait in whole milliseconds, truncated, at least 1.
uint32_t timeoutMillis(Duration timeout);

// The status of an IPv6 echo reply record (ICMPV6_ECHO_REPLY): the word at byte 28, else
// the one at byte 26, when it is a non-zero status (11000–11050); otherwise success. A
// record shorter than 32 bytes cannot hold a status: general failure.
uint32_t icmp6Status(std::span<const uint8_t> reply);

// The Result of an IPv4 echo from what the send function returned: the number of
// replies, the 120-byte ICMP_ECHO_REPLY record and the time the call took (used when the
// record's round trip reads 0, an answer in under a millisecond).
Result fromEchoReply4(int seq, uint32_t replies, std::span<const uint8_t> record,
                      Duration measured);

// The same for IPv6 (the 116-byte ICMPV6_ECHO_REPLY record); the round trip is always the
// measured time.
Result fromEchoReply6(int seq, uint32_t replies, std::span<const uint8_t> record,
                      Duration measured);

}  // namespace velora::probe
