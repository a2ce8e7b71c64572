#include "diagnose/route.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "probe/trace.h"

namespace velora::diagnose {

namespace {

constexpr int kMaxHops = 24;
// Rounds whose probes may still be waiting for an answer at once: a lost probe holds its
// round for the whole timeout, so without overlap every lossy round would cost 1.5 s.
constexpr size_t kRoundsInFlight = 8;

}  // namespace

RouteResult traceRoute(const Context& ctx, const Network& net, const IPAddr& dst, int rounds) {
  RouteResult r;
  std::mutex mu;  // guards stats and r
  std::map<int, probe::HopStat> stats;
  std::atomic<int> maxTTL = kMaxHops;
  const auto dstAddr = dst.withoutZone();

  // One round: every distance up to the destination at once, then walked from distance 1.
  auto round = [&](int n) {
    const int upTo = maxTTL.load();
    std::vector<Task<probe::Result>> slots;
    slots.reserve(upTo);
    for (int ttl = 1; ttl <= upTo; ttl++)
      slots.emplace_back("ts-hop", [&, ttl, n] {
        return net.probeTTL(ctx, dst, ttl, ttl + 64 * n + 2000, 1500ms);
      });
    std::vector<probe::Hop> hops;
    for (int ttl = 1; ttl <= int(slots.size()); ttl++) {
      auto res = slots[ttl - 1].get();
      hops.push_back({ttl, res.From, res.RTT, res.Kind});
    }
    std::lock_guard lk(mu);
    // Stop at the destination's own reply; answers beyond it are dropped.
    std::vector<probe::Hop> walked;
    for (const auto& h : hops) {
      if (h.TTL > maxTTL.load()) break;
      walked.push_back(h);
      if (h.Kind == probe::ReplyKind::Reply && !h.Addr.empty() && h.Addr == dstAddr) {
        r.Reached = true;
        if (h.TTL < maxTTL.load()) maxTTL = h.TTL;
        break;
      }
    }
    probe::Accumulate(stats, walked);
    r.Rounds++;
  };

  // Rounds start at a steady pace, each without waiting for the last one's timeouts, so
  // that many rounds — enough to tell a tenth of the packets lost from chance — still end
  // in about rounds × pace + one timeout.
  std::deque<Task<void>> inFlight;
  const auto begin = std::chrono::steady_clock::now();
  for (int n = 0; n < rounds && !ctx.done(); n++) {
    if (n > 0 && ctx.sleepUntil(begin + n * net.roundPace)) break;
    if (inFlight.size() >= kRoundsInFlight) {
      inFlight.front().get();
      inFlight.pop_front();
    }
    inFlight.emplace_back("ts-round", [&round, n] { round(n); });
  }
  for (auto& f : inFlight) f.get();

  int last = 0;
  for (const auto& [ttl, s] : stats)
    if (ttl <= maxTTL.load() && s.Recv > 0) last = std::max(last, ttl);
  if (last == 0) {
    r.Unavailable = !r.Reached;
    return r;
  }
  for (int ttl = 1; ttl <= last; ttl++) {
    Hop h;
    h.HopNo = ttl;
    h.Addr = "*";
    h.LossPct = 100;
    if (auto it = stats.find(ttl); it != stats.end()) {
      const auto& s = it->second;
      if (s.Sent > 0) {
        h.Sent = s.Sent;
        h.Lost = s.Sent - s.Recv;
        h.LossPct = round1(100.0 * h.Lost / h.Sent);
      }
      if (!s.Addrs.empty()) {
        h.Addr = s.Addrs.front();
        h.AvgMS = round1(
            double(std::chrono::duration_cast<std::chrono::microseconds>(s.Avg()).count()) / 1000);
      }
    }
    r.Hops.push_back(h);
  }
  return r;
}

void labelHops(RouteResult& r, const std::string& gateway, const IPAddr& dst, bool viaVPN) {
  bool dstPrivate = Private(dst);
  std::string gw = gateway;
  bool gwLinkLocal = false;
  auto pct = gateway.find('%');
  if (auto ip = IPAddr::parse(gateway.substr(0, pct));
      ip && ip->is6() && ip->isLinkLocalUnicast()) {
    gw = gateway.substr(0, pct);
    gwLinkLocal = true;
  }
  bool publicLabelled = false;
  const char* edge = viaVPN ? "your VPN" : "your ISP";
  for (auto& h : r.Hops) {
    auto ip = IPAddr::parse(h.Addr);
    if (!ip) continue;
    if (*ip == dst.withoutZone() || *ip == dst) {
      h.Where = "destination";
    } else if (h.Addr == gw || ((gw.empty() || gwLinkLocal) && h.HopNo == 1 && !viaVPN)) {
      h.Where = "your router";
    } else if (!dstPrivate) {
      if (Private(*ip)) {
        h.Where = edge;
      } else if (!publicLabelled) {
        h.Where = edge;
        publicLabelled = true;
      }
    }
  }
}

void findLossStart(RouteResult& r) {
  auto& hops = r.Hops;
  if (hops.size() < 2) return;
  const auto& lastHop = hops.back();
  if (lastHop.Addr == "*" || lastHop.Lost <= 1 || lastHop.LossPct < 5) return;
  for (size_t i = 0; i + 1 < hops.size(); i++) {
    const auto& c = hops[i];
    if (c.Addr == "*" || c.Lost <= 2 || c.LossPct < 10) continue;
    bool continues = true;
    int passed = 0;
    for (size_t j = i + 1; j < hops.size(); j++) {
      if (hops[j].Addr == "*") continue;
      if (hops[j].Lost <= 1 || hops[j].LossPct < 5) {
        continues = false;
        break;
      }
      passed++;
    }
    if (!continues || passed == 0) continue;
    r.LossFrom = c.HopNo;
    r.LossPct = c.LossPct;
    for (size_t j = i; j < hops.size(); j++)
      if (hops[j].Addr != "*") hops[j].Hot = true;
    return;
  }
}

}  // namespace velora::diagnose
