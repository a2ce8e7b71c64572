#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace velora::udpprobe {

// An echo server to choose from: the region's slug and host:port.
struct Candidate {
  std::string Name;
  std::string Addr;
};

struct NearestResult {
  std::string Name;
  std::string Addr;
  Duration RTT{};
  bool found = false;
};

// Echoes every candidate at once (n probes each) and picks the one with the smallest
// median; on a tie the earlier candidate wins.
NearestResult Nearest(const Context& ctx, const std::vector<Candidate>& candidates, int n);

// The choice itself, given each candidate's median (0 = no answer).
NearestResult pickNearest(const std::vector<Candidate>& candidates,
                          const std::vector<Duration>& rtts);

}  // namespace velora::udpprobe
