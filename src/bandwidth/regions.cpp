/*
 * Keeps the test regions in one fixed table and serves them in the shapes the callers need. Host
 * names are set at build time; the two list functions build their vector on first call and return
 * references to it, while deployment returns a new copy each time.
 */
#include "bandwidth/regions.h"

#include "deployment_settings.h"
#include "netinfo/servers.h"

namespace velora::bandwidth {
namespace {

struct Row {
  const char* slug;
  const char* name;
  const char* host;
};
// Speed-test order; the troubleshooter swaps the last two.
constexpr Row kRows[] = {
    {"sjc", "US West", VELORA_REGION_HOST_SJC},
    {"iad", "US East", VELORA_REGION_HOST_IAD},
    {"hyd", "India", VELORA_REGION_HOST_HYD},
    {"eu", "Europe", VELORA_REGION_HOST_EU},
};

}  // namespace

const std::vector<Region>& Regions() {
  static const std::vector<Region> list = [] {
    std::vector<Region> out;
    for (const auto& r : kRows) out.push_back({r.slug, r.host, ""});
    return out;
  }();
  return list;
}

// Picks rows by index, so a change to the order of kRows must be carried over here.
const std::vector<RegionEntry>& TroubleshooterRegions() {
  static const std::vector<RegionEntry> list = {
      {kRows[0].slug, kRows[0].name, kRows[0].host},
      {kRows[1].slug, kRows[1].name, kRows[1].host},
      {kRows[3].slug, kRows[3].name, kRows[3].host},
      {kRows[2].slug, kRows[2].name, kRows[2].host},
  };
  return list;
}

std::string RegionName(std::string_view slug) {
  for (const auto& r : kRows)
    if (slug == r.slug) return r.name;
  return "";
}

std::string hostOnly(std::string_view host) {
  if (auto hp = netinfo::splitHostPort(host)) return hp->host;
  // Without a port the split fails, yet brackets may remain: "[::1]" gives "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

Deployment deployment() {
  Deployment d;
  for (const auto& r : kRows) d.regions.push_back({r.slug, r.name, r.host});
  d.testServerDomain = VELORA_TEST_SERVER_DOMAIN;
  d.dnsProbeHost = VELORA_DNS_PROBE_HOST;
  return d;
}

}  // namespace velora::bandwidth
