/*
 * Measures the candidates in parallel, a thread for each, then chooses among the collected medians
 * in a separate step that does no network work.
 */
#include "udpprobe/pick.h"

#include <thread>

#include "base/thread.h"
#include "udpprobe/client.h"

namespace velora::udpprobe {

NearestResult pickNearest(const std::vector<Candidate>& candidates,
                          const std::vector<Duration>& rtts) {
  NearestResult best;
  for (size_t i = 0; i < candidates.size() && i < rtts.size(); ++i) {
    // Echo reports 0 when nothing came back, and that would otherwise beat every real round trip.
    if (rtts[i] <= Duration::zero()) continue;
    if (!best.found || rtts[i] < best.RTT)
      best = {candidates[i].Name, candidates[i].Addr, rtts[i], true};
  }
  return best;
}

NearestResult Nearest(const Context& ctx, const std::vector<Candidate>& candidates, int n) {
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<Duration> rtts(candidates.size());
  {
    // The inner scope ends by joining every jthread, so rtts is complete when it is read.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < candidates.size(); ++i)
      tasks.emplace_back(
          guardedTask("vl-nearest", [&, i] { rtts[i] = Echo(ctx, candidates[i].Addr, n); }));
  }
  return pickNearest(candidates, rtts);
}

}  // namespace velora::udpprobe
