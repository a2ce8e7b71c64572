#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "probe/icmp.h"
#include "probe/loop.h"

// Trace rounds: the path to a destination walked one TTL at a time with the ICMP probe,
// and the per-hop statistics of several rounds.
namespace velora::probe {

// One probe of a round.
struct Hop {
  int TTL = 0;
  IPAddr Addr;  // who answered; empty for a timeout
  Duration RTT{0};
  ReplyKind Kind = ReplyKind::Timeout;
};

// What one TTL did over several rounds.
struct HopStat {
  int TTL = 0;
  std::vector<std::string> Addrs;  // distinct answering addresses, in order of first answer
  int Sent = 0;
  int Recv = 0;      // replies and ttl-exceeded reports
  Duration Best{0};  // 0 until the first answer
  Duration Worst{0};

  Duration Avg() const;    // 0 without answers
  double LossPct() const;  // 0 when nothing was sent

 private:
  friend void Accumulate(std::map<int, HopStat>& stats, const std::vector<Hop>& hops);
  Duration sum_{0};
};

// A round's hops, and the error that ended it early (none for a whole round).
struct Round {
  std::vector<Hop> hops;
  Error err;
};

// Probes TTL 1, 2, … up to maxHops one after another (sequence number = TTL), stopping at
// the first reply. Unreachable answers and timeouts do not stop the round. Fails with
// "probe: need an IP destination" for an address that is neither 4 nor 16 bytes; when ctx
// ends, returns the hops so far with the context's error (a probe cut short by that end is
// left out: it was not lost).
Round TraceRound(const Context& ctx, const IPAddr& dst, int maxHops, Duration timeout);

// The same round on the probe loop, one probe after the previous one's answer; done gets
// the round on the loop's thread.
void TraceRoundAsync(Loop& loop, const Context& ctx, const IPAddr& dst, int maxHops,
                     Duration timeout, std::function<void(Round)> done);

// Folds one round into the per-TTL statistics. Not for concurrent use on one map.
void Accumulate(std::map<int, HopStat>& stats, const std::vector<Hop>& hops);

// A round over "udp" or "tcp" with ordinary sockets, one TTL after another, each probe
// waiting up to timeout: UDP datagrams to port (33434 upward from TTL 1 when 0), TCP SYNs
// to port (443 when 0). Routers answer "time exceeded"; the destination answers with a
// port unreachable or a datagram (UDP), a SYN-ACK or a reset (TCP), each a Reply, which
// ends the round. Fails for another protocol, an address that is not 4 or 16 bytes, or
// a socket the system refuses; when ctx ends, returns the hops so far with its error.
Round TraceRoundSystem(const Context& ctx, const IPAddr& dst, std::string_view protocol, int port,
                       int maxHops, Duration timeout = std::chrono::milliseconds(1200));

}  // namespace velora::probe
