#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
