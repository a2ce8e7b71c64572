/*
 * Answers which adapter traffic to an address leaves through and whether that adapter is a tunnel.
 * Both public calls go through one shared cache, keyed by the address's normal text form, whose
 * misses run pathVia. That finds the adapter, asks the system about it, falls back on name and
 * flags, and logs the verdict. Cached answers therefore log nothing.
 */
#include "netinfo/path.h"

#include <algorithm>
#include <cctype>

#include "base/ip.h"
#include "base/log.h"
#include "base/text.h"

namespace velora::netinfo {
namespace {

constexpr Duration kPathFresh = std::chrono::seconds(15);

// Names that VPN products give their adapters.
constexpr std::string_view kTunnelPrefixes[] = {
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "gpd", "cscotun", "nordlynx", "zt", "tailscale"};
// Compared with a lower-cased adapter name, so entries must be written in lower case.
constexpr std::string_view kTunnelSubstrings[] = {
    "vpn",           "wireguard", "wintun",  "openvpn",  "tap-windows",  "anyconnect",
    "globalprotect", "forti",     "zscaler", "nordlynx", "proton",       "mullvad",
    "expressvpn",    "surfshark", "pangp",   "juniper",  "pulse secure", "versa"};

VerdictLog& verdictLog() {
  static VerdictLog log;
  return log;
}

PathCache& pathCache() {
  static PathCache cache(Clock::real(), pathVia);
  return cache;
}

}  // namespace

PathAnswer PathCache::get(std::string_view addr) {
  std::string key = addrKey(addr);
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && clock_.now() - it->second.at < kPathFresh)
      return {it->second.iface, it->second.tunnel};
  }
  // The lock is released here, so two callers missing the same address may both compute it; the
  // later one to finish overwrites the entry.
  PathAnswer a = compute_(key);
  std::lock_guard lk(mu_);
  // The age counts from the end of the computation. Empty answers are stored too, so a failed
  // look-up is also repeated from the cache for 15 s.
  entries_[key] = {a.iface, a.tunnel, clock_.now()};
  return a;
}

// Skips reading the cache but still writes it, so a following get sees the new answer.
PathAnswer PathCache::fresh(std::string_view addr) {
  std::string key = addrKey(addr);
  PathAnswer a = compute_(key);
  std::lock_guard lk(mu_);
  entries_[key] = {a.iface, a.tunnel, clock_.now()};
  return a;
}

std::string addrKey(std::string_view addr) {
  auto ip = IPAddr::parse(addr);
  // An IPv4 address with a zone is not an address text of ours; keep it as given.
  if (!ip || (ip->size() == 4 && addr.find('%') != std::string_view::npos))
    return std::string(addr);
  return ip->text();
}

void VerdictLog::note(std::string_view name, bool tunnel, std::string_view reason) {
  std::string key = std::string(name) + "|" + std::string(reason);
  {
    std::lock_guard lk(mu_);
    // Only the latest key is remembered: paths alternating between two adapters write a line at
    // each change.
    if (key == last_) return;
    last_ = key;
  }
  logf("path: internet leaves via {} — VPN={} ({})", quote(name), boolText(tunnel), reason);
}

bool tunnelVerdict(const Adapter& a, const std::optional<TunnelAnswer>& os, VerdictLog& log) {
  // The system's answer wins even when it says no tunnel, so an adapter called "tun0" can still be
  // judged an ordinary one.
  TunnelAnswer v = os ? *os
                      : TunnelAnswer{IsTunnel(a.name, a.flags),
                                     "adapter name/flags (the system gave no adapter details)"};
  log.note(a.name, v.tunnel, v.reason);
  return v.tunnel;
}

bool IsTunnel(std::string_view name, unsigned flags) {
  if (flags & kFlagPointToPoint) return true;
  std::string lower(name);
  // The unsigned char parameter matters: passing tolower a negative char, as bytes of non-ASCII
  // names can be, is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (auto p : kTunnelPrefixes)
    if (startsWith(lower, p)) return true;
  for (auto s : kTunnelSubstrings)
    if (lower.find(s) != std::string::npos) return true;
  return false;
}

PathAnswer pathVia(const std::string& addr) {
  if (addr.empty()) return {};
  auto r = routeAdapter(addr);
  if (!r) return {};
  return {r->adapter.name, tunnelVerdict(r->adapter, osTunnel(r->adapter, r->v6), verdictLog())};
}

PathAnswer PathVia(std::string_view addr) {
  return pathCache().get(addr);
}
PathAnswer PathViaNow(std::string_view addr) {
  return pathCache().fresh(addr);
}

}  // namespace velora::netinfo
