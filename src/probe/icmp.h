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
#include "base/ip.h"
#include "base/time.h"

// ICMP echo probes: one echo request at a time, over IPv4 or IPv6, with a chosen
// time-to-live, classified as a reply from the destination, a time-exceeded report from a
// router on the way, an unreachable report, or nothing before the timeout. The probes
// report what happened as data: they have no error result.
namespace velora::probe {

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
  IPAddr From;      // who answered, in the 16-byte form; empty for a timeout
  Duration RTT{0};  // 0 for a timeout
  ReplyKind Kind = ReplyKind::Timeout;
};

// One echo with TTL 64.
Result Ping(const Context& ctx, const IPAddr& dst, int seq, Duration timeout);

// One echo with the given TTL (hop limit for IPv6). The destination chooses the family
// (Is6). Waits at most about the timeout (whole milliseconds, at least 1 ms); when ctx
// ends first the wait stops and the probe reads as a timeout. Every failure — no address,
// no socket, a send that fails — is a timeout.
Result ProbeTTL(const Context& ctx, const IPAddr& dst, int ttl, int seq, Duration timeout);

// Parses an IPv4 or IPv6 literal (no name look-up) after trimming white space; a zone
// after the first "%" stays with the address. Returns the address in the 16-byte form,
// or nothing when the text is not a literal.
std::optional<IPAddr> ParseAddr(std::string_view text);

// The zone an IPv6 link-local unicast address (fe80::/10) carries; empty for every other
// address, whatever zone it carries, so that only link-local probes are bound to an
// interface.
std::string Zone(const IPAddr& ip);

// True for a 16-byte address that is not IPv4-mapped.
bool Is6(const IPAddr& ip);

}  // namespace velora::probe

template <>
struct fmt::formatter<velora::probe::ReplyKind> : fmt::formatter<std::string_view> {
  auto format(velora::probe::ReplyKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velora::probe::String(k), ctx);
  }
};
