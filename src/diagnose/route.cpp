#include "diagnose/route.h"

#include <future>
#include <map>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "probe/trace.h"

namespace velora::diagnose {

namespace {

constexpr int kMaxHops = 24;

}  // namespace

RouteResult traceRoute(const Context& ctx, const Network& net, const IPAddr& dst, int rounds) {
  RouteResult r;
  std::map<int, probe::HopStat> stats;
  int maxTTL = kMaxHops;
  for (int round = 0; round < rounds && !ctx.done(); round++) {
    // Every distance at once, so that a round lasts about one probe timeout.
    std::vector<std::future<probe::Result>> slots;
    for (int ttl = 1; ttl <= maxTTL; ttl++)
      slots.push_back(std::async(std::launch::async, [&, ttl, round] {
        nameThisThread("ts-hop");
        return net.probeTTL(ctx, dst, ttl, ttl + 64 * round + 2000, 1500ms);
      }));
    std::vector<probe::Hop> hops;
    for (int ttl = 1; ttl <= int(slots.size()); ttl++) {
      auto res = slots[ttl - 1].get();
      hops.push_back({ttl, res.From, res.RTT, res.Kind});
    }
    // Walk upward and stop at the destination's own reply; answers beyond it are dropped.
    std::vector<probe::Hop> walked;
    for (const auto& h : hops) {
      walked.push_back(h);
      if (h.Kind == probe::ReplyKind::Reply && !h.Addr.empty() && h.Addr == dst.withoutZone()) {
        r.Reached = true;
        maxTTL = h.TTL;
        break;
      }
    }
    probe::Accumulate(stats, walked);
    r.Rounds++;
  }
  int last = 0;
  for (const auto& [ttl, s] : stats)
    if (ttl <= maxTTL && s.Recv > 0) last = std::max(last, ttl);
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
