#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora::bandwidth {

// One region of the maker's test network.
struct Region {
  std::string Slug;  // region code, shown upper-cased
  std::string Host;  // the test host name, optionally with a port
  std::string Addr;  // a fixed address to dial instead of Host; empty in every row

  bool operator==(const Region&) const = default;
};

// The speed-test list, in the order the region choice walks it: sjc, iad, hyd, eu.
const std::vector<Region>& Regions();

// A region as the troubleshooter lists it.
struct RegionEntry {
  std::string Slug;
  std::string Name;  // "US West" …
  std::string Host;
};
// The troubleshooter's list: sjc, iad, eu, hyd.
const std::vector<RegionEntry>& TroubleshooterRegions();

// The display name of a region ("US West"), empty for an unknown slug.
std::string RegionName(std::string_view slug);

// The port of the test hosts' UDP echo.
inline constexpr int kEchoPort = 8447;

// The host part of a Host ("agent-sjc.example", "[2001:db8::1]" → "2001:db8::1").
std::string hostOnly(std::string_view host);

// The deployment's settings, fixed when the agent was built.
struct Deployment {
  std::vector<RegionEntry> regions;  // speed-test order
  std::string testServerDomain;
  std::string dnsProbeHost;
};
Deployment deployment();

}  // namespace velora::bandwidth
