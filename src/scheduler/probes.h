#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netinfo/netinfo.h"
#include "probe/http.h"
#include "probe/icmp.h"
#include "probe/loop.h"
#include "probe/tcp.h"
#include "probe/trace.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"
#include "wifi/wifi.h"

namespace velora::scheduler {

// Everything the loops ask of the network and the machine. The system's probes and
// readers by default; tests hand in their own to drive the loops without a network.
struct Probes {
  // One echo with the given TTL, sent at the given time of the scheduler's clock. The
  // completion gets the result once, also when ctx ends first (as lost); it runs on the
  // probe loop and must be short.
  std::function<void(const Context&, SysTime at, const IPAddr&, int ttl, int seq, Duration timeout,
                     probe::Loop::EchoDone)>
      ping;
  // One timed TCP connect, started at the given time; completes as ping does.
  std::function<void(const Context&, SysTime at, const IPAddr&, int port, Duration timeout,
                     probe::Loop::ConnectDone)>
      tcpConnect;
  // One trace round, one TTL after another; completes as ping does.
  std::function<void(const Context&, const IPAddr&, int maxHops, Duration timeout,
                     std::function<void(probe::Round)>)>
      traceRound;
  std::function<probe::Round(const Context&, const IPAddr&, std::string_view proto, int port,
                             int maxHops)>
      traceRoundSystem;
  // Timed web checks (blocking, each on a thread of its own): over a warm connection,
  // and over a fresh one, with the body read when asked.
  std::function<probe::HTTPResult(const Context&, const std::string& url, Duration timeout)>
      httpQuick;
  std::function<probe::HTTPResult(const Context&, const std::string& url, Duration timeout,
                                  bool readBody)>
      httpDetailed;
  std::function<int()> internetFamily;
  std::function<std::vector<std::string>()> gatewayCandidates;
  std::function<netinfo::PathAnswer(std::string_view addr)> pathViaNow;
  std::function<netinfo::PathAnswer(std::string_view addr)> pathVia;
  // Whether an adapter has its link (netinfo::LinkUp); unset, the link is not asked.
  std::function<std::optional<bool>(std::string_view iface)> linkUp;
  std::function<Result<wifi::Link>()> wifiRead;
  std::function<Result<sysstat::Sample>()> sysRead;
  std::function<std::optional<sysstat::NetRate>()> netRead;
  // One lookup of host through the system resolver; an error when it fails or ctx ends.
  std::function<Error(const Context&, const std::string& host)> lookup;

  // The system's probes on the process's probe loop; the times handed to ping and
  // tcpConnect are read on clock.
  static Probes system(const Clock& clock = Clock::real());
};

// Resolves host with the system resolver, giving up when ctx ends (the lookup itself
// then finishes later on the one look-up thread of the process).
Error systemLookup(const Context& ctx, const std::string& host);

}  // namespace velora::scheduler
