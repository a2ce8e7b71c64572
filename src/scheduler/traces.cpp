// The trace loop: once a period, a hop-by-hop round toward two anchors and every traced
// destination; the round toward the primary anchor also finds the ISP's first hop.
#include "base/text.h"
#include "scheduler/run_state.h"

namespace velora::scheduler {
namespace {

constexpr int kMaxHops = 20;
constexpr Duration kHopTimeout = 1200ms;

}  // namespace

void Scheduler::writeHops(int64_t id, const std::vector<probe::Hop>& hops) {
  for (const auto& h : hops) {
    bool ok = h.Kind == probe::ReplyKind::Reply || h.Kind == probe::ReplyKind::TTLExceeded;
    (void)db_.WriteTraceHop(id, h.TTL, h.Addr.empty() ? std::string() : h.Addr.text(), h.RTT, ok);
  }
}

void Scheduler::traceTick(SysTime) {
  std::optional<Target> google, cf;
  for (const auto& tg : registry_.snapshot()) {
    if (tg.kind == TargetKind::Class::DNSGoogle) google = tg;
    if (tg.kind == TargetKind::Class::DNSCF) cf = tg;
    if (!tg.kind.isPath()) continue;
    tasks_.go([this, tg] {
      auto ip = probe::ParseAddr(tg.ip);
      if (!ip) return;
      std::string proto(traceProto(tg.ptype));
      auto round = proto == "udp" || proto == "tcp"
                       ? probes_.traceRoundSystem(ctx_, *ip, proto, tg.port, kMaxHops)
                       : probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout);
      if (!round.err) writeHops(tg.id, round.hops);
    });
  }
  if (cf) {
    tasks_.go([this, tg = *cf] {
      auto ip = probe::ParseAddr(tg.ip);
      if (!ip) return;
      auto round = probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout);
      if (!round.err) writeHops(tg.id, round.hops);
    });
  }
  if (!google) return;
  // Inside the tick, so that the ISP hop learning sees a whole round.
  auto ip = probe::ParseAddr(google->ip);
  if (!ip) return;
  auto round = probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout);
  if (round.err) return;
  writeHops(google->id, round.hops);
  learnISPHop(round.hops);
}

}  // namespace velora::scheduler
