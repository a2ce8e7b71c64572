#pragma once

// The measurements of one troubleshoot run against its target, and the seam through which
// a run reaches the network: every check a run makes goes through Network, so that tests
// hand a run fakes and never leave loopback.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "diagnose/input.h"
#include "diagnose/records.h"
#include "probe/icmp.h"

namespace velora::diagnose {

// A test server that loads an address from its side of the internet.
struct RegionServer {
  std::string Slug;
  std::string Name;
  std::string Host;
};

struct Network {
  std::function<DNSAnswer(const Context&, const std::string& host)> lookupSystem;
  std::function<DNSAnswer(const Context&, const std::string& label, const std::string& resolver,
                          const std::string& host)>
      lookupPublic;
  std::function<TCPResult(const Context&, const IPAddr&, int port)> tcpCheck;
  std::function<PingResult(const Context&, const IPAddr&)> pingCheck;
  std::function<TLSResult(const Context&, const IPAddr&, int port, const std::string& serverName,
                          bool addressTyped)>
      tlsCheck;
  std::function<HTTPResult(const Context&, const IPAddr&, bool skipVerify, const Target&)>
      httpCheck;
  // One TTL-limited echo, as the route trace sends them.
  std::function<probe::Result(const Context&, const IPAddr&, int ttl, int seq, Duration timeout)>
      probeTTL;
  std::function<RegionResult(const Context&, const RegionServer&, const std::string& url)>
      askRegion;
  std::vector<RegionServer> regions;
  // 4 or 6: the family the internet is measured over.
  std::function<int()> internetFamily;
  // Whether traffic to the address leaves through a tunnel.
  std::function<bool(const std::string& addr)> viaTunnel;
  // The most one run may take, whatever fails; tests shorten it.
  Duration runBound = 75s;
  // How far apart the route trace starts its rounds; tests shorten it.
  Duration roundPace = 200ms;
};

// The computer's own network: the system resolver, c-ares to the public resolvers, the
// probe loop, OpenSSL and libcurl, and the deployment's test servers.
Network systemNetwork();

// ── The checks themselves ──

DNSAnswer lookupSystem(const Context& ctx, const std::string& host, int family);
// resolver: "1.1.1.1:53", "[2606:4700:4700::1111]:53".
DNSAnswer lookupPublic(const Context& ctx, const std::string& label, const std::string& resolver,
                       const std::string& host, int family);
TCPResult tcpCheck(const Context& ctx, const IPAddr& ip, int port);
PingResult pingCheck(const Context& ctx, const IPAddr& ip);
TLSResult tlsCheck(const Context& ctx, const IPAddr& ip, int port, const std::string& serverName,
                   bool addressTyped);
HTTPResult httpCheck(const Context& ctx, const IPAddr& ip, bool skipVerify, const Target& t);
RegionResult askRegion(const Context& ctx, const RegionServer& region, const std::string& url);

// Keeps the addresses of the measured family in the resolver's order, or the other
// family's when none of it came back; IPv4 in 4-byte form.
std::vector<IPAddr> keepFamily(const std::vector<IPAddr>& all, int family);

}  // namespace velora::diagnose
