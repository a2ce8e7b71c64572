#include "netinfo/path.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/text.h"

namespace velora::netinfo {
namespace {

constexpr Duration kPathFresh = std::chrono::seconds(15);

// Names that VPN products give their adapters.
constexpr std::string_view kTunnelPrefixes[] = {
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "gpd", "cscotun", "nordlynx", "zt", "tailscale"};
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
  PathAnswer a = compute_(key);
  std::lock_guard lk(mu_);
  entries_[key] = {a.iface, a.tunnel, clock_.now()};
  return a;
}

PathAnswer PathCache::fresh(std::string_view addr) {
  std::string key = addrKey(addr);
  PathAnswer a = compute_(key);
  std::lock_guard lk(mu_);
  entries_[key] = {a.iface, a.tunnel, clock_.now()};
  return a;
}

std::string addrKey(std::string_view addr) {
  size_t pct = addr.find('%');
  std::string bare(addr.substr(0, pct));
  std::string zone = pct == std::string_view::npos ? "" : std::string(addr.substr(pct));
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  in6_addr a6{};
  if (zone.empty() && inet_pton(AF_INET, bare.c_str(), &a4) == 1)
    return inet_ntop(AF_INET, &a4, buf, sizeof buf);
  if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1)
    return inet_ntop(AF_INET6, &a6, buf, sizeof buf) + zone;
  return std::string(addr);
}

void VerdictLog::note(std::string_view name, bool tunnel, std::string_view reason) {
  std::string key = std::string(name) + "|" + std::string(reason);
  {
    std::lock_guard lk(mu_);
    if (key == last_) return;
    last_ = key;
  }
  logf("path: internet leaves via {} — VPN={} ({})", quote(name), boolText(tunnel), reason);
}

bool tunnelVerdict(const Adapter& a, const std::optional<TunnelAnswer>& os, VerdictLog& log) {
  TunnelAnswer v = os ? *os
                      : TunnelAnswer{IsTunnel(a.name, a.flags),
                                     "adapter name/flags (the system gave no adapter details)"};
  log.note(a.name, v.tunnel, v.reason);
  return v.tunnel;
}

bool IsTunnel(std::string_view name, unsigned flags) {
  if (flags & kFlagPointToPoint) return true;
  std::string lower(name);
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
