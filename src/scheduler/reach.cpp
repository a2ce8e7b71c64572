// The reachability loops: gateway resolution and refresh, family and path changes, the
// once-a-second echoes and the TCP fallback checks, and the ISP first-hop learning.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "scheduler/anchors.h"
#include "scheduler/run_state.h"

namespace velora::scheduler {
namespace {

using K = TargetKind::Class;

constexpr Duration kGatewayEchoTimeout = 1200ms;
constexpr Duration kEchoTimeout = 1500ms;
constexpr Duration kTCPProbeTimeout = 1500ms;
constexpr Duration kTCPCheckTimeout = 2500ms;
constexpr Duration kTCPCheckSpacing = 700ms;
constexpr Duration kTCPCheckSlow = 900ms;

// "[a b c]", as a list prints in log lines.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Sends up to three echoes with the given sequence numbers; true at the first reply.
bool answersEcho(const Probes& p, const Context& ctx, const IPAddr& ip, int firstSeq,
                 Duration timeout) {
  for (int i = 0; i < 3 && !ctx.done(); ++i)
    if (p.ping(ctx, ip, 64, firstSeq + i, timeout).Kind == probe::ReplyKind::Reply) return true;
  return false;
}

}  // namespace

std::string Scheduler::resolveGateway() {
  auto candidates = probes_.gatewayCandidates();
  for (const auto& c : candidates) {
    auto ip = probe::ParseAddr(c);
    if (ip && answersEcho(probes_, ctx_, *ip, 800, kGatewayEchoTimeout)) return c;
  }
  if (candidates.empty()) return "";
  logf("gateway: no candidate answered pings, using {} (of {})", candidates.front(),
       listText(candidates));
  return candidates.front();
}

void Scheduler::gatewayStartup() {
  if (auto gw = resolveGateway(); !gw.empty()) registry_.add(K::Gateway, gw);
}

void Scheduler::gatewayRefreshTick(SysTime t) {
  std::string gw = resolveGateway();
  if (gw.empty()) return;
  auto cur = registry_.get(K::Gateway);
  if (cur && cur->addr == gw) return;
  if (cur) {
    (void)db_.LogEvent("gateway_changed", "info", "Network gateway changed",
                       cur->addr + " → " + gw + " (new network or router restart)");
    st_.MarkPathChanged(t);
  }
  registry_.add(K::Gateway, gw);
}

void Scheduler::familyTick(SysTime t) {
  int fam = probes_.internetFamily();
  int old = family_;
  if (fam == old) return;
  logf("family: internet now measured over IPv{} (was IPv{})", fam, old);
  st_.MarkPathChanged(t);
  (void)db_.LogEvent(
      "ip_family_changed", "info", fmt::format("Now measuring over IPv{}", fam),
      fam == 6 ? "this network has no IPv4 route to the internet — IPv6 is measured instead"
               : "IPv4 is available again — measuring over IPv4");
  family_ = fam;
  for (const auto& a : anchorsFor(fam)) registry_.add(a.kind, a.addr);
  registry_.remove(K::ISPHop);
  registry_.remove(K::Gateway);
  if (auto gw = resolveGateway(); !gw.empty()) registry_.add(K::Gateway, gw);
}

void Scheduler::pathTick(SysTime t) {
  auto ans = probes_.pathViaNow(anchorsFor(family_)[0].addr);
  if (ans.iface.empty()) return;
  std::string text = ans.iface + "|" + (ans.tunnel ? "true" : "false");
  if (!lastPath_.empty() && lastPath_ != text) {
    st_.MarkPathChanged(t);
    std::string phrase = ans.tunnel ? "now goes through a VPN (" + ans.iface + ")"
                         : lastPath_.ends_with("|true")
                             ? "no longer goes through the VPN (now " + ans.iface + ")"
                             : "now leaves through " + ans.iface;
    logf("path: changed ({} → {}) — verdicts wait for fresh data", lastPath_, text);
    (void)db_.LogEvent("path_changed", "info", "Internet connection path changed",
                       "Internet traffic " + phrase +
                           ". Measurements restarted so the earlier path isn't mixed in.");
  }
  lastPath_ = text;
}

void Scheduler::pingTick(SysTime t) {
  tasks_.go([this] { registry_.reconcile(st_); });

  // Echo targets grouped by address: one echo serves every kind at that address.
  std::map<std::string, std::pair<IPAddr, std::vector<int64_t>>> byAddr;
  for (const auto& tg : registry_.snapshot()) {
    if (tg.kind.isPath() || isProbeType(tg.ptype, ProbeType::HTTP)) continue;
    auto ip = probe::ParseAddr(tg.ip);
    if (!ip) continue;
    if (isProbeType(tg.ptype, ProbeType::TCP)) {
      tasks_.go([this, ip = *ip, port = tg.port, id = tg.id] {
        auto r = probes_.tcpConnect(ctx_, ip, port, kTCPProbeTimeout);
        if (auto err = db_.WritePing(id, r.connectTime, r.ok))
          logf("store tcp probe: {}", err.text());
      });
      continue;
    }
    auto& slot = byAddr[ip->text()];
    slot.first = *ip;
    slot.second.push_back(tg.id);
  }
  if (byAddr.empty()) return;

  const Duration spacing = cfg_.PingEvery / static_cast<int64_t>(byAddr.size() + 1);
  const int seq = static_cast<int>((unixMs(t) / 1000) % 65536);
  int k = 0;
  for (auto& [text, slot] : byAddr) {
    SysTime at = t + std::chrono::duration_cast<SysTime::duration>(k++ * spacing);
    tasks_.go([this, at, seq, ip = slot.first, ids = slot.second] {
      if (!cfg_.clock->sleepUntil(ctx_, at)) return;
      auto r = probes_.ping(ctx_, ip, 64, seq, kEchoTimeout);
      bool ok = r.Kind == probe::ReplyKind::Reply;
      for (int64_t id : ids)
        if (auto err = db_.WritePing(id, r.RTT, ok)) logf("store ping: {}", err.text());
    });
  }
}

void Scheduler::tcpcheckTick(SysTime t) {
  auto kinds = tcpAnchors();
  std::sort(kinds.begin(), kinds.end(),
            [](const auto& a, const auto& b) { return a.kind.name() < b.kind.name(); });
  auto table = anchorsFor(family_);
  int j = 0;
  for (const auto& k : kinds) {
    std::string addr;
    for (const auto& a : table)
      if (a.kind == k.dnsKind) addr = a.addr;
    auto ip = probe::ParseAddr(addr);
    Duration delay = j++ * kTCPCheckSpacing;
    if (!ip) continue;
    std::string cacheKey = k.kind.name() + "|" + addr;
    auto it = tcpIDs_.find(cacheKey);
    if (it == tcpIDs_.end()) {
      bool v6 = addr.find(':') != std::string::npos;
      auto id = db_.TargetID(k.kind.name(), "tcp://" + (v6 ? "[" + addr + "]" : addr) + ":443");
      if (!id) continue;
      it = tcpIDs_.emplace(cacheKey, *id).first;
    }
    SysTime at = t + std::chrono::duration_cast<SysTime::duration>(delay);
    tasks_.go([this, at, ip = *ip, id = it->second] {
      if (!cfg_.clock->sleepUntil(ctx_, at)) return;
      auto r = probes_.tcpConnect(ctx_, ip, 443, kTCPCheckTimeout);
      // A connect that takes this long is as good as lost for anything interactive.
      bool ok = r.ok && r.connectTime < kTCPCheckSlow;
      if (auto err = db_.WritePing(id, r.connectTime, ok)) logf("store tcpcheck: {}", err.text());
    });
  }
}

void Scheduler::learnISPHop(const std::vector<probe::Hop>& hops) {
  auto first = std::find_if(hops.begin(), hops.end(), [](const probe::Hop& h) {
    return h.TTL >= 2 && !h.Addr.empty() && h.Kind == probe::ReplyKind::TTLExceeded &&
           !isAnchorAddr(h.Addr.text());
  });
  if (first == hops.end()) return;
  std::string addr = first->Addr.text();
  if (auto cur = registry_.get(K::ISPHop); cur && cur->addr == addr) return;
  {
    std::lock_guard lk(ispMu_);
    if (ispNoAnswer_.count(addr)) return;
  }
  tasks_.go([this, addr, ip = first->Addr] {
    if (answersEcho(probes_, ctx_, ip, 900, kEchoTimeout)) {
      registry_.add(K::ISPHop, addr);
      return;
    }
    if (ctx_.done()) return;
    std::lock_guard lk(ispMu_);
    ispNoAnswer_.insert(addr);
    registry_.remove(K::ISPHop);
  });
}

}  // namespace velora::scheduler
