/*
 * Chooses the servers for speed tests and for the call-quality echo, then keeps the choice fresh
 * until the context ends. Each round runs the HTTPS pick first and the UDP pick second, because
 * the HTTPS result stands in when no echo server answers. The speed-test server goes out through a
 * callback and the echo target into the shared state. A round in which either pick failed is
 * repeated sooner than a complete one.
 */
#include "scheduler/region_select.h"

#include "base/log.h"
#include "netinfo/servers.h"
#include "scheduler/udp_runner.h"

namespace velora::scheduler {

std::vector<udpprobe::Candidate> udpCandidates(const std::vector<bandwidth::Region>& regions) {
  std::vector<udpprobe::Candidate> out;
  for (const auto& r : regions)
    out.push_back({r.Slug, netinfo::joinHostPort(bandwidth::hostOnly(r.Host),
                                                 std::to_string(bandwidth::kEchoPort))});
  return out;
}

namespace {

std::string msText(Duration d) {
  return durationText(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

void RunRegionSelection(const Context& ctx,
                        const std::function<void(const bandwidth::Region&)>& setRegion,
                        RegionSelection sel) {
  Duration retry = kRegionRetryFirst;
  while (!ctx.done()) {
    bandwidth::Region https;
    Duration httpsRTT{};
    {
      auto [c, cancel] = withTimeout(ctx, kRegionHTTPSLimit);
      std::tie(https, httpsRTT) = sel.pickHTTPS(c);
      cancel();
    }
    if (ctx.done()) return;
    // A round-trip time of zero is how the HTTPS pick reports that no server answered; https then
    // holds no usable region.
    bool httpsOK = httpsRTT > Duration::zero();
    if (!httpsOK)
      log::line("region: no test server answered over HTTPS — speed tests keep their last server");
    else if (setRegion)
      setRegion(https);

    udpprobe::NearestResult udp;
    {
      auto [c, cancel] = withTimeout(ctx, kRegionUDPLimit);
      udp = sel.nearestUDP(c, udpCandidates(sel.regions), kRegionUDPProbes);
      cancel();
    }
    if (ctx.done()) return;

    if (udp.found) {
      SetUDPTarget(*sel.state, udp.Name, udp.Addr);
      logf("region: call quality → {} (UDP {}); speed tests → {} (HTTPS {})", udp.Name,
           msText(udp.RTT), https.Slug, msText(httpsRTT));
    } else if (!httpsOK) {
      // The echo target in the state is left as it was.
      log::line("region: no test server reachable over UDP or HTTPS — retrying soon");
    } else {
      SetUDPTarget(*sel.state, https.Slug,
                   netinfo::joinHostPort(bandwidth::hostOnly(https.Host),
                                         std::to_string(bandwidth::kEchoPort)));
      logf("region: no echo server answered over UDP — call quality follows HTTPS pick {}",
           https.Slug);
    }

    Duration wait;
    if (udp.found && httpsOK) {
      wait = kRegionRefresh;
      retry = kRegionRetryFirst;
    } else {
      // The waits grow 2, 4, 8, 16 and then 30 minutes, where the cap cuts off 32. One working
      // pick is not enough to leave this branch; only a round with both resets the delay.
      wait = retry;
      retry = std::min(retry * 2, kRegionRetryMax);
    }
    const Clock& clock = *sel.clock;
    if (!clock.sleepUntil(ctx, clock.now() + std::chrono::duration_cast<SysTime::duration>(wait)))
      return;
  }
}

}  // namespace velora::scheduler
