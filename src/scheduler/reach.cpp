// The reachability loops: gateway resolution and refresh, family and path changes, the
// once-a-second echoes and the TCP fallback checks, and the ISP first-hop learning.
#include <algorithm>
#include <map>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "scheduler/anchors.h"
#include "scheduler/apps.h"
#include "scheduler/run_state.h"

namespace velora::scheduler {
namespace {

using K = TargetKind::Class;

constexpr Duration kGatewayEchoTimeout = 1200ms;
constexpr Duration kEchoTimeout = 1500ms;
constexpr Duration kTCPProbeTimeout = 1500ms;
constexpr Duration kTCPCheckTimeout = 2500ms;
constexpr Duration kTCPCheckSpacing = 700ms;
// Well under the 2.5 s connect timeout, so a connect of 1.2 s still finishes and has its real time
// stored, but as a failed check.
constexpr Duration kTCPCheckSlow = 900ms;

// "[a b c]", as a list prints in log lines.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

// Turns the asynchronous ping into a blocking call: the probe's callback puts the result into the
// handoff and take() waits for it. The callback shares ownership of the handoff, so it stays valid
// for whichever side finishes last.
probe::Result Scheduler::pingNow(const IPAddr& ip, int seq, Duration timeout) {
  auto p = std::make_shared<Handoff<probe::Result>>();
  probes_.ping(ctx_, cfg_.clock->now(), ip, 64, seq, timeout,
               [p](probe::Result r) { p->put(std::move(r)); });
  return p->take();
}

// False can also mean that ctx_ ended between attempts, so it is not proof that the address is
// silent.
bool Scheduler::answersEcho(const IPAddr& ip, int firstSeq, Duration timeout) {
  for (int i = 0; i < 3 && !ctx_.done(); ++i)
    if (pingNow(ip, firstSeq + i, timeout).Kind == probe::ReplyKind::Reply) return true;
  return false;
}

// Each silent candidate costs up to three timeouts of 1.2 s, 3.6 s in all, and the calling thread
// waits through them. An empty string means there were no candidates. The first candidate is still
// returned when none replies, since a router may forward traffic while ignoring pings.
std::string Scheduler::resolveGateway() {
  auto candidates = probes_.gatewayCandidates();
  for (const auto& c : candidates) {
    auto ip = probe::ParseAddr(c);
    if (ip && answersEcho(*ip, 800, kGatewayEchoTimeout)) return c;
  }
  if (candidates.empty()) return "";
  logf("gateway: no candidate answered pings, using {} (of {})", candidates.front(),
       listText(candidates));
  return candidates.front();
}

void Scheduler::gatewayStartup() {
  if (auto gw = resolveGateway(); !gw.empty()) registry_.add(K::Gateway, gw);
}

// An empty answer keeps the registered gateway. The event and the path change need an earlier
// gateway to compare with, so a first gateway is registered silently.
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
  // pathTick and tcpcheckTick choose their anchors by this value, so from here on they use the new
  // family's table.
  family_ = fam;
  for (const auto& a : anchorsFor(fam)) registry_.add(a.kind, a.addr);
  // Both entries were found over the old family. They go before the echoes of resolveGateway,
  // which can take seconds, so the old gateway is not probed meanwhile. If no candidate turns up,
  // a later gatewayRefreshTick registers one.
  registry_.remove(K::ISPHop);
  registry_.remove(K::Gateway);
  if (auto gw = resolveGateway(); !gw.empty()) registry_.add(K::Gateway, gw);
}

// The path is remembered as interface and tunnel flag, such as "en0|false". The first answer is
// only stored, and an answer without an interface leaves the memory alone, so losing the
// connection and regaining it on the same path is no change.
void Scheduler::pathTick(SysTime t) {
  auto ans = probes_.pathViaNow(anchorsFor(family_)[0].addr);
  if (ans.iface.empty()) return;
  std::string text = ans.iface + "|" + (ans.tunnel ? "true" : "false");
  if (!lastPath_.empty() && lastPath_ != text) {
    st_.MarkPathChanged(t);
    // The new state is tested before the old one: "en0|false" to "utun3|true" reads as going
    // through a VPN, the reverse as no longer doing so, and "en0|false" to "en1|false" just names
    // the new interface.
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
  // Beside the tick: a new application's host may take a while to resolve.
  if (registry_.mayNeedReconcile(st_)) {
    // Runs on the worker, so the snapshot below may still lack a new application; a later tick
    // then picks it up.
    worker_.submit(tasks_.tracked([this] { registry_.reconcile(st_); }));
    if (!appLoopsStarted_ && startAppLoops_ && !st_.customTargets().empty()) startAppLoops_();
  }

  // Echo targets grouped by address: one echo serves every kind at that address.
  std::map<std::string, std::pair<IPAddr, std::vector<int64_t>>> byAddr;
  // The watched applications among them, whose cards say why a check failed.
  std::map<std::string, std::vector<std::string>> appsAt;
  for (const auto& tg : registry_.snapshot()) {
    // Traced paths and HTTP checks get no echo from this loop.
    if (tg.kind.isPath() || isProbeType(tg.ptype, ProbeType::HTTP)) continue;
    auto ip = probe::ParseAddr(tg.ip);
    if (!ip) continue;
    const std::string app = tg.kind.isApp() ? tg.kind.name() : "";
    // TCP checks are not grouped by address, because each has its own port and needs its own
    // connect.
    if (isProbeType(tg.ptype, ProbeType::TCP)) {
      probes_.tcpConnect(ctx_, t, *ip, tg.port, kTCPProbeTimeout,
                         tasks_.tracked([this, id = tg.id, app](probe::TCPResult r) {
                           if (ctx_.done()) return;
                           if (auto err = db_.WritePing(id, r.connectTime, r.ok))
                             logf("store tcp probe: {}", err.text());
                           if (!r.ok && !app.empty())
                             st_.noteCheckFailure(app, {cfg_.clock->now(), failureWords(r)});
                         }));
      continue;
    }
    auto& slot = byAddr[ip->text()];
    slot.first = *ip;
    slot.second.push_back(tg.id);
    if (!app.empty()) appsAt[ip->text()].push_back(app);
  }
  if (byAddr.empty()) return;

  // Dividing by one more than the count leaves a gap before the next tick: with four addresses and
  // a 1 s period, echoes leave at 0, 200, 400 and 600 ms.
  const Duration spacing = cfg_.PingEvery / static_cast<int64_t>(byAddr.size() + 1);
  // The ICMP sequence field has 16 bits, so the Unix second is wrapped at 65536, about every 18
  // hours. All echoes of one tick share the number.
  const int seq = static_cast<int>((unixMs(t) / 1000) % 65536);
  int k = 0;
  for (auto& [text, slot] : byAddr) {
    SysTime at = t + std::chrono::duration_cast<SysTime::duration>(k++ * spacing);
    // The loop's timer spaces the echoes; no thread waits for them.
    probes_.ping(ctx_, at, slot.first, 64, seq, kEchoTimeout,
                 tasks_.tracked([this, ids = slot.second, apps = appsAt[text]](probe::Result r) {
                   if (ctx_.done()) return;  // ended before it could be measured
                   // Only a real echo reply counts; an answer such as TTL exceeded is stored as a
                   // failure.
                   bool ok = r.Kind == probe::ReplyKind::Reply;
                   for (int64_t id : ids)
                     if (auto err = db_.WritePing(id, r.RTT, ok))
                       logf("store ping: {}", err.text());
                   if (ok) return;
                   for (const auto& app : apps)
                     st_.noteCheckFailure(app, {cfg_.clock->now(), failureWords(r)});
                 }));
  }
}

void Scheduler::tcpcheckTick(SysTime t) {
  auto kinds = tcpAnchors();
  // A fixed order by name gives each check the same place in every round.
  std::sort(kinds.begin(), kinds.end(),
            [](const auto& a, const auto& b) { return a.kind.name() < b.kind.name(); });
  auto table = anchorsFor(family_);
  int j = 0;
  for (const auto& k : kinds) {
    std::string addr;
    for (const auto& a : table)
      if (a.kind == k.dnsKind) addr = a.addr;
    auto ip = probe::ParseAddr(addr);
    // The slot is used up even when the address is missing and the check is skipped, so the others
    // keep their times: the third starts at 1400 ms either way.
    Duration delay = j++ * kTCPCheckSpacing;
    if (!ip) continue;
    // The address is part of the key, so a change of family leads to a separate target id instead
    // of reusing the old one.
    std::string cacheKey = k.kind.name() + "|" + addr;
    auto it = tcpIDs_.find(cacheKey);
    if (it == tcpIDs_.end()) {
      bool v6 = addr.find(':') != std::string::npos;
      auto id = db_.TargetID(k.kind.name(), "tcp://" + (v6 ? "[" + addr + "]" : addr) + ":443");
      // A failed id lookup is not cached, so the next tick tries again.
      if (!id) continue;
      it = tcpIDs_.emplace(cacheKey, *id).first;
    }
    SysTime at = t + std::chrono::duration_cast<SysTime::duration>(delay);
    probes_.tcpConnect(ctx_, at, *ip, 443, kTCPCheckTimeout,
                       tasks_.tracked([this, id = it->second](probe::TCPResult r) {
                         if (ctx_.done()) return;
                         // A connect that takes this long is as good as lost for anything
                         // interactive.
                         bool ok = r.ok && r.connectTime < kTCPCheckSlow;
                         if (auto err = db_.WritePing(id, r.connectTime, ok))
                           logf("store tcpcheck: {}", err.text());
                       }));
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
    // The set is filled from echo callbacks, hence the lock. It is released before the echo
    // starts, because the callback takes it too.
    std::lock_guard lk(ispMu_);
    if (ispNoAnswer_.count(addr)) return;
  }
  echoISPHop(addr, first->Addr, 0);
}

// The retries are chained through the callback instead of looping over pingNow, which would block
// the probe loop that has to deliver the reply. Sequence numbers run from 900 to 902, apart from
// the gateway's 800 to 802.
void Scheduler::echoISPHop(const std::string& addr, const IPAddr& ip, int i) {
  probes_.ping(ctx_, cfg_.clock->now(), ip, 64, 900 + i, kEchoTimeout,
               tasks_.tracked([this, addr, ip, i](probe::Result r) {
                 if (r.Kind == probe::ReplyKind::Reply) {
                   // Registration may write the target's row: off the probe loop.
                   worker_.submit(tasks_.tracked([this, addr] { registry_.add(K::ISPHop, addr); }));
                   return;
                 }
                 // Without this check, an echo cut short by shutdown would count as silence.
                 if (ctx_.done()) return;
                 if (i < 2) return echoISPHop(addr, ip, i + 1);
                 // Reached after the third silence. learnISPHop starts the echoes only when addr
                 // differs from the registered hop, so the entry removed is normally an earlier
                 // hop that the trace no longer shows first. The registry's lock is taken inside
                 // ispMu_, so no code may nest them the other way round.
                 std::lock_guard lk(ispMu_);
                 ispNoAnswer_.insert(addr);
                 registry_.remove(K::ISPHop);
               }));
}

}  // namespace velora::scheduler
