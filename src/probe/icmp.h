#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"

// ICMP echo probes: one echo request at a time, over IPv4 or IPv6, with a chosen
// time-to-live, classified as a reply from the destination, a time-exceeded report from a
// router on the way, an unreachable report, or nothing before the timeout. The probes
// report what happened as data: they have no error result.
namespace velora::probe {

// An IP address: 4 bytes, 16 bytes, or empty (no address).
class IP {
 public:
  IP() = default;
  // 4 or 16 bytes; any other length gives the empty address.
  explicit IP(std::span<const uint8_t> bytes);
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {b_.data(), size_}; }

  // The four IPv4 bytes of a 4-byte or an IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> to4() const;
  // The 16-byte form (IPv4 as IPv4-mapped); empty stays empty.
  IP to16() const;
  bool isLinkLocalUnicast() const;

  // The standard text form: dotted IPv4 for 4-byte and IPv4-mapped addresses, RFC 5952
  // IPv6 otherwise, "<nil>" for the empty address (as log lines print it).
  std::string text() const;

  // Equal when both are the same address, whatever their lengths (1.2.3.4 equals
  // ::ffff:1.2.3.4).
  bool operator==(const IP& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  size_t size_ = 0;
};

// How one probe ended.
enum class ReplyKind : int {
  Timeout = 0,      // nothing usable came back, or the probe was not sent
  Reply = 1,        // an echo reply: with a high TTL, the destination itself
  TTLExceeded = 2,  // a router on the path reported that the TTL ran out
  Unreachable = 3,  // a router or the destination reported net, host or port unreachable
};

// "timeout", "reply", "ttl-exceeded", "unreachable"; any other value is "timeout".
std::string_view String(ReplyKind k);

// The outcome of one probe. A timeout carries only Seq.
struct Result {
  int Seq = 0;      // the caller's sequence number, handed back unchanged
  IP From;          // who answered, in the 16-byte form; empty for a timeout
  Duration RTT{0};  // 0 for a timeout
  ReplyKind Kind = ReplyKind::Timeout;
};

// One echo with TTL 64.
Result Ping(const Context& ctx, const IP& dst, int seq, Duration timeout);

// One echo with the given TTL (hop limit for IPv6). The destination chooses the family
// (Is6). Waits at most about the timeout (whole milliseconds, at least 1 ms); when ctx
// ends first the wait stops and the probe reads as a timeout. Every failure — no address,
// no socket, a send that fails — is a timeout.
Result ProbeTTL(const Context& ctx, const IP& dst, int ttl, int seq, Duration timeout);

// Parses an IPv4 or IPv6 literal (no name look-up) after trimming white space. A zone
// after the first "%" is remembered for the address (see Zone), replacing any earlier
// one. Returns the address in the 16-byte form, or nothing when the text is not a literal
// (and then nothing is remembered).
std::optional<IP> ParseAddr(std::string_view text);

// The zone remembered for an IPv6 link-local unicast address (fe80::/10); empty for every
// other address and when none was remembered.
std::string Zone(const IP& ip);

// True for a 16-byte address that is not IPv4-mapped.
bool Is6(const IP& ip);

}  // namespace velora::probe

template <>
struct fmt::formatter<velora::probe::IP> : fmt::formatter<std::string_view> {
  auto format(const velora::probe::IP& ip, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.text(), ctx);
  }
};

template <>
struct fmt::formatter<velora::probe::ReplyKind> : fmt::formatter<std::string_view> {
  auto format(velora::probe::ReplyKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velora::probe::String(k), ctx);
  }
};
