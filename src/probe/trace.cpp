#include "probe/trace.h"

#include <algorithm>

#include <fmt/format.h>

namespace velora::probe {

Duration HopStat::Avg() const {
  return Recv == 0 ? Duration(0) : sum_ / Recv;
}

double HopStat::LossPct() const {
  return Sent == 0 ? 0.0 : 100.0 * (Sent - Recv) / Sent;
}

Round TraceRound(const Context& ctx, const IPAddr& dst, int maxHops, Duration timeout) {
  Round round;
  if (dst.size() != 4 && dst.size() != 16) {
    round.err = Error("probe: need an IP destination");
    return round;
  }
  for (int ttl = 1; ttl <= maxHops; ++ttl) {
    if (ctx.done()) {
      round.err = ctx.err();
      return round;
    }
    auto r = ProbeTTL(ctx, dst, ttl, ttl, timeout);
    if (r.Kind == ReplyKind::Timeout && ctx.done()) {
      round.err = ctx.err();
      return round;
    }
    round.hops.push_back(Hop{ttl, r.From, r.RTT, r.Kind});
    if (r.Kind == ReplyKind::Reply) break;
  }
  return round;
}

void Accumulate(std::map<int, HopStat>& stats, const std::vector<Hop>& hops) {
  for (const auto& h : hops) {
    auto [it, fresh] = stats.try_emplace(h.TTL);
    auto& s = it->second;
    if (fresh) s.TTL = h.TTL;
    ++s.Sent;
    if (h.Kind != ReplyKind::Reply && h.Kind != ReplyKind::TTLExceeded) continue;
    ++s.Recv;
    s.sum_ += h.RTT;
    if (s.Best == Duration(0) || h.RTT < s.Best) s.Best = h.RTT;
    if (h.RTT > s.Worst) s.Worst = h.RTT;
    auto addr = h.Addr.text();
    if (std::find(s.Addrs.begin(), s.Addrs.end(), addr) == s.Addrs.end()) s.Addrs.push_back(addr);
  }
}

Round TraceRoundSystem(const Context&, const IPAddr&, std::string_view protocol, int, int) {
  return Round{
      {}, Error(fmt::format("probe: {} tracing not supported on this platform yet", protocol))};
}

}  // namespace velora::probe
