#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "bandwidth/client.h"
#include "bandwidth/regions.h"
#include "base/clock.h"
#include "base/context.h"
#include "scheduler/state.h"
#include "udpprobe/pick.h"

namespace velora::scheduler {

inline constexpr Duration kRegionHTTPSLimit = 30s;
inline constexpr Duration kRegionUDPLimit = 15s;
inline constexpr int kRegionUDPProbes = 5;
inline constexpr Duration kRegionRetryFirst = 120s;
inline constexpr Duration kRegionRetryMax = 30min;
inline constexpr Duration kRegionRefresh = 6h;

// What the region selection measures with and where it keeps its answers; the defaults
// are the real ones.
struct RegionSelection {
  std::function<std::pair<bandwidth::Region, Duration>(const Context&)> pickHTTPS =
      bandwidth::PickRegion;
  std::function<udpprobe::NearestResult(const Context&, const std::vector<udpprobe::Candidate>&,
                                        int)>
      nearestUDP = udpprobe::Nearest;
  std::vector<bandwidth::Region> regions = bandwidth::Regions();
  const Clock* clock = &Clock::real();
  State* state = &scheduler::state();
};

// The UDP echo candidates of a region list: slug and host on the echo port.
std::vector<udpprobe::Candidate> udpCandidates(const std::vector<bandwidth::Region>& regions);

// The start-up task that picks the nearest region for speed tests (HTTPS) and for the
// real-time echo (UDP), and picks again six hours later, or sooner (120 s doubling to
// 30 min) while nothing answered. setRegion receives each HTTPS pick. Ends with ctx.
void RunRegionSelection(const Context& ctx,
                        const std::function<void(const bandwidth::Region&)>& setRegion,
                        RegionSelection sel = {});

}  // namespace velora::scheduler
