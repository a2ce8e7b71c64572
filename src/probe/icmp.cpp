/*
 * Runs ICMP echo probes as blocking calls and supplies address helpers. A probe is passed to the
 * shared Loop, and the calling thread takes the Result from a Handoff that the loop's completion
 * fills. Parsed addresses take the 16-byte form, where IPv4 is mapped, so the family is told by
 * Is6 and not by length.
 */
#include "probe/icmp.h"

#include <memory>

#include "base/thread.h"
#include "probe/loop.h"

namespace velora::probe {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  // Text of white space alone ends here; going on would call substr with npos, which throws
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view String(ReplyKind k) {
  switch (k) {
    case ReplyKind::Reply:
      return "reply";
    case ReplyKind::TTLExceeded:
      return "ttl-exceeded";
    case ReplyKind::Unreachable:
      return "unreachable";
    default:
      return "timeout";
  }
}

std::optional<IPAddr> ParseAddr(std::string_view text) {
  auto ip = IPAddr::parse(trim(text));
  if (!ip) return std::nullopt;
  return ip->to16();
}

std::string Zone(const IPAddr& ip) {
  if (!Is6(ip) || !ip.isLinkLocalUnicast()) return {};
  return ip.zone();
}

bool Is6(const IPAddr& ip) {
  return ip.is6();
}

Result ProbeTTL(const Context& ctx, const IPAddr& dst, int ttl, int seq, Duration timeout) {
  // The promise lives with the completion, which may still be returning on the loop's
  // thread when this one has its answer.
  auto p = std::make_shared<Handoff<Result>>();
  Loop::shared().echo(ctx, Duration::zero(), dst, ttl, seq, timeout,
                      [p](Result r) { p->put(std::move(r)); });
  return p->take();
}

Result Ping(const Context& ctx, const IPAddr& dst, int seq, Duration timeout) {
  return ProbeTTL(ctx, dst, 64, seq, timeout);
}

}  // namespace velora::probe
