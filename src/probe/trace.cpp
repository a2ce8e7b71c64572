/*
 * Walks a path one TTL at a time on the probe loop and folds finished rounds into per-TTL
 * statistics. Each answer's callback records a hop and sends the next probe, so a round has one
 * probe out at a time. The blocking form waits on a handoff that the asynchronous form fills.
 */
#include "probe/trace.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/thread.h"

namespace velora::probe {

Duration HopStat::Avg() const {
  return Recv == 0 ? Duration(0) : sum_ / Recv;
}

double HopStat::LossPct() const {
  return Sent == 0 ? 0.0 : 100.0 * (Sent - Recv) / Sent;
}

namespace {

// One round in progress: each answer starts the next TTL until the round is whole.
struct RoundState : std::enable_shared_from_this<RoundState> {
  Loop& loop;
  Context ctx;
  IPAddr dst;
  int maxHops;
  Duration timeout;
  std::function<void(Round)> done;
  Round round;

  RoundState(Loop& l, const Context& c, const IPAddr& d, int m, Duration t,
             std::function<void(Round)> fn)
      : loop(l), ctx(c), dst(d), maxHops(m), timeout(t), done(std::move(fn)) {}

  void probe(int ttl) {
    if (ttl > maxHops) return finish();
    if (ctx.done()) {
      round.err = ctx.err();
      return finish();
    }
    // The callback's reference keeps this state alive while the probe is out; TraceRoundAsync
    // drops its own on returning.
    loop.echo(ctx, Duration::zero(), dst, ttl, ttl, timeout,
              [self = shared_from_this(), ttl](Result r) {
                if (r.Kind == ReplyKind::Timeout && self->ctx.done()) {
                  self->round.err = self->ctx.err();
                  return self->finish();
                }
                self->round.hops.push_back(Hop{ttl, r.From, r.RTT, r.Kind});
                if (r.Kind == ReplyKind::Reply) return self->finish();
                self->probe(ttl + 1);
              });
  }
  // Callers return right after this, because the round is moved out and done must run once.
  void finish() { done(std::move(round)); }
};

}  // namespace

void TraceRoundAsync(Loop& loop, const Context& ctx, const IPAddr& dst, int maxHops,
                     Duration timeout, std::function<void(Round)> done) {
  if (dst.size() != 4 && dst.size() != 16) {
    done(Round{{}, Error("probe: need an IP destination")});
    return;
  }
  std::make_shared<RoundState>(loop, ctx, dst, maxHops, timeout, std::move(done))->probe(1);
}

// Must not run on the loop's thread: it would block the thread that delivers the round.
Round TraceRound(const Context& ctx, const IPAddr& dst, int maxHops, Duration timeout) {
  auto p = std::make_shared<Handoff<Round>>();
  TraceRoundAsync(Loop::shared(), ctx, dst, maxHops, timeout,
                  [p](Round r) { p->put(std::move(r)); });
  return p->take();
}

void Accumulate(std::map<int, HopStat>& stats, const std::vector<Hop>& hops) {
  for (const auto& h : hops) {
    auto [it, fresh] = stats.try_emplace(h.TTL);
    auto& s = it->second;
    if (fresh) s.TTL = h.TTL;
    ++s.Sent;
    // Timeouts and unreachable answers count as sent but not received: 2 of them among 10 probes
    // make 20 % loss.
    if (h.Kind != ReplyKind::Reply && h.Kind != ReplyKind::TTLExceeded) continue;
    ++s.Recv;
    s.sum_ += h.RTT;
    // Zero means no answer yet, so the first RTT is taken as it is: 12 ms, then 9 ms, leaves 9.
    if (s.Best == Duration(0) || h.RTT < s.Best) s.Best = h.RTT;
    if (h.RTT > s.Worst) s.Worst = h.RTT;
    auto addr = h.Addr.text();
    if (std::find(s.Addrs.begin(), s.Addrs.end(), addr) == s.Addrs.end()) s.Addrs.push_back(addr);
  }
}

}  // namespace velora::probe
