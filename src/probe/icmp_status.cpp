/*
 * Turns IP Helper status words and echo reply records into probe Results: each record reader
 * starts from a lost Result and fills in kind, sender and round trip only when the status
 * classifies as something other than Timeout.
 */
#include "probe/icmp_status.h"

#include <algorithm>
#include <limits>

namespace velora::probe {
namespace {

// No bounds check: the caller must have made sure that at + 4 bytes exist.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

bool isStatus(uint32_t w) {
  return w != 0 && w >= 11000 && w <= 11050;
}

}  // namespace

ReplyKind kindOfStatus(uint32_t status) {
  switch (status) {
    case kIPSuccess:
      return ReplyKind::Reply;
    case kIPDestNetUnreachable:
    case kIPDestHostUnreachable:
    case kIPDestPortUnreachable:
      return ReplyKind::Unreachable;
    case kIPTTLExpiredTransit:
      return ReplyKind::TTLExceeded;
    default:
      return ReplyKind::Timeout;
  }
}

uint32_t timeoutMillis(Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A timeout of 400 µs truncates to 0 and becomes 1 here.
  if (ms <= 0) return 1;
  return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

uint32_t icmp6Status(std::span<const uint8_t> reply) {
  if (reply.size() < 32) return kIPGeneralFailure;
  if (auto w = le32(reply, 28); isStatus(w)) return w;
  // A status of 11013 at byte 26 leaves bytes 28 and 29 zero, so the word at 28 is a multiple of
  // 65536 and fails the range test.
  if (auto w = le32(reply, 26); isStatus(w)) return w;
  return kIPSuccess;
}

Result fromEchoReply4(int seq, uint32_t replies, std::span<const uint8_t> record,
                      Duration measured) {
  Result r{.Seq = seq};
  if (record.size() < 12) return r;
  uint32_t status = le32(record, 4);
  // Without replies a zero status would pass for a Reply; a non-zero one is still classified.
  if (replies == 0 && status == kIPSuccess) return r;
  auto kind = kindOfStatus(status);
  if (kind == ReplyKind::Timeout) return r;
  r.Kind = kind;
  r.From = IPAddr(record.subspan(0, 4)).to16();
  uint32_t ms = le32(record, 8);
  r.RTT = ms != 0 ? Duration(std::chrono::milliseconds(ms)) : measured;
  return r;
}

Result fromEchoReply6(int seq, uint32_t replies, std::span<const uint8_t> record,
                      Duration measured) {
  Result r{.Seq = seq};
  // Unlike IPv4, no replies means lost whatever status the record holds.
  if (replies == 0 || record.size() < 32) return r;
  auto kind = kindOfStatus(icmp6Status(record));
  if (kind == ReplyKind::Timeout) return r;
  r.Kind = kind;
  r.From = IPAddr(record.subspan(6, 16));
  r.RTT = measured;
  return r;
}

}  // namespace velora::probe
