#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netinfo/netinfo.h"
#include "probe/icmp.h"
#include "probe/tcp.h"
#include "probe/trace.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"
#include "wifi/wifi.h"

namespace velora::scheduler {

// Everything the loops ask of the network and the machine. The system's probes and
// readers by default; tests hand in their own to drive the loops without a network.
struct Probes {
  std::function<probe::Result(const Context&, const IPAddr&, int ttl, int seq, Duration timeout)>
      ping;
  std::function<probe::TCPResult(const Context&, const IPAddr&, int port, Duration timeout)>
      tcpConnect;
  std::function<probe::Round(const Context&, const IPAddr&, int maxHops, Duration timeout)>
      traceRound;
  std::function<probe::Round(const Context&, const IPAddr&, std::string_view proto, int port,
                             int maxHops)>
      traceRoundSystem;
  std::function<int()> internetFamily;
  std::function<std::vector<std::string>()> gatewayCandidates;
  std::function<netinfo::PathAnswer(std::string_view addr)> pathViaNow;
  std::function<netinfo::PathAnswer(std::string_view addr)> pathVia;
  std::function<Result<wifi::Link>()> wifiRead;
  std::function<Result<sysstat::Sample>()> sysRead;
  std::function<std::optional<sysstat::NetRate>()> netRead;
  // One lookup of host through the system resolver; an error when it fails or ctx ends.
  std::function<Error(const Context&, const std::string& host)> lookup;

  static Probes system();
};

// Resolves host with the system resolver, giving up when ctx ends (the lookup itself
// may finish later on its own thread).
Error systemLookup(const Context& ctx, const std::string& host);

}  // namespace velora::scheduler
