#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "netinfo/netinfo.h"

namespace velora::netinfo {

// An adapter as the route lookup found it.
struct Adapter {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // kFlagPointToPoint and the system's other interface flags
};

// A tunnel verdict with the reason the log gives for it.
struct TunnelAnswer {
  bool tunnel = false;
  std::string reason;

  bool operator==(const TunnelAnswer&) const = default;
};

// Answers for addresses, each reused for 15 s. The computation runs outside the lock, so
// a slow system call holds up no other address.
class PathCache {
 public:
  PathCache(const Clock& clock, std::function<PathAnswer(const std::string& addr)> compute)
      : clock_(clock), compute_(std::move(compute)) {}
  PathAnswer get(std::string_view addr);
  PathAnswer fresh(std::string_view addr);

 private:
  struct pathEntry {
    std::string iface;
    bool tunnel = false;
    SysTime at;
  };
  const Clock& clock_;
  std::function<PathAnswer(const std::string&)> compute_;
  std::mutex mu_;
  std::map<std::string, pathEntry> entries_;
};

// The one text form of an address literal ("2001:db8:0::1" and "2001:db8::1" share
// one); text that is not an address comes back as it is.
std::string addrKey(std::string_view addr);

// Writes the path line only when the adapter or the reason changes, so a path asked for
// every few seconds does not fill the log.
class VerdictLog {
 public:
  void note(std::string_view name, bool tunnel, std::string_view reason);

 private:
  std::mutex mu_;
  std::string last_;
};

// The verdict for the adapter traffic leaves through: the system's own answer (os) when
// it has one, else the name and flags. Logged through log.
bool tunnelVerdict(const Adapter& a, const std::optional<TunnelAnswer>& os, VerdictLog& log);

// The adapter and verdict for traffic to addr, asked of the system now.
PathAnswer pathVia(const std::string& addr);

// Platform: the adapter holding the local address the system picks for a datagram to addr
// (port 53), and whether addr is IPv6.
struct Route {
  Adapter adapter;
  bool v6 = false;
};
std::optional<Route> routeAdapter(const std::string& addr);

// Platform: what the system tells about the adapter; nothing when it cannot be read.
std::optional<TunnelAnswer> osTunnel(const Adapter& a, bool v6);

}  // namespace velora::netinfo
