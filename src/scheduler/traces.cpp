// The trace loop: once a period, a hop-by-hop round toward two anchors and every traced
// destination; the round toward the primary anchor also finds the ISP's first hop.
#include <thread>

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
    auto ip = probe::ParseAddr(tg.ip);
    if (!ip) continue;
    std::string proto(traceProto(tg.ptype));
    if (proto == "udp" || proto == "tcp") {
      // A round of sockets waits for each hop in turn: on a thread of its own, so the
      // other rounds start now.
      std::thread(tasks_.tracked([this, ip = *ip, proto, port = tg.port, id = tg.id] {
        auto round = probes_.traceRoundSystem(ctx_, ip, proto, port, kMaxHops);
        if (!round.err) writeHops(id, round.hops);
      })).detach();
      continue;
    }
    probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout,
                       tasks_.tracked([this, id = tg.id](probe::Round round) {
                         if (!round.err) writeHops(id, round.hops);
                       }));
  }
  if (cf) {
    if (auto ip = probe::ParseAddr(cf->ip))
      probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout,
                         tasks_.tracked([this, id = cf->id](probe::Round round) {
                           if (!round.err) writeHops(id, round.hops);
                         }));
  }
  if (!google) return;
  auto ip = probe::ParseAddr(google->ip);
  // One round toward the primary anchor at a time: a round that outlasts the period is
  // not joined by a second one.
  if (!ip || googleTracing_.exchange(true)) return;
  probes_.traceRound(ctx_, *ip, kMaxHops, kHopTimeout,
                     tasks_.tracked([this, id = google->id](probe::Round round) {
                       googleTracing_ = false;
                       if (round.err) return;
                       writeHops(id, round.hops);
                       // After the whole round, so that the learning sees every hop.
                       learnISPHop(round.hops);
                     }));
}

}  // namespace velora::scheduler
