#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velora::sysstat {

// Byte totals of every interface but loopback.
struct NetCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// Sums the received and sent byte columns of a /proc/net/dev text, loopback left out.
// A text without any other interface is an error: there is nothing to measure.
Result<NetCounters> parseNetDev(std::string_view text);
// One row of the Windows interface table (GetIfTable2).
struct IfOctets {
  uint32_t type = 0;    // IF_TYPE_*; 24 is the software loopback
  bool filter = false;  // a filter module's view of another interface, counting its bytes again
  uint64_t in = 0;
  uint64_t out = 0;
};
// Sums the octet counters of the interface table, loopback and filter rows left out. A
// table without any other interface is an error, as for parseNetDev.
Result<NetCounters> sumInterfaces(const std::vector<IfOctets>& rows);

// The system's byte totals: /proc/net/dev on Linux, the interface table on Windows.
Result<NetCounters> readNetCounters();

struct NetRate {
  double RxMbps = 0;
  double TxMbps = 0;
};

// The computer's own throughput: the average rate since the previous reading. The first
// reading, a reading after a counter went backwards (adapter reset or wrap) and a reading
// that fails yield nothing.
class netUsage {
 public:
  std::optional<NetRate> Read();
  // The rate step on its own, with the reading and its time handed in.
  std::optional<NetRate> update(const Result<NetCounters>& reading, SteadyTime now);

  uint64_t lastRx = 0;
  uint64_t lastTx = 0;
  SteadyTime lastAt{};  // zero before the first reading
};

}  // namespace velora::sysstat
