#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velora::sysstat {

// One machine-load reading.
struct Sample {
  SysTime At;         // when the read began
  double CPUPct = 0;  // busy share of all processors together, percent
  double MemPct = 0;  // physical memory in use, percent
};

// Cumulative processor time from the aggregate "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The aggregate "cpu" line of a /proc/stat text.
Result<CPUTimes> parseProcStat(std::string_view text);
// Busy percent between two readings; 0 when no time passed between them.
double cpuPercent(const CPUTimes& before, const CPUTimes& after);
// (MemTotal − MemAvailable) / MemTotal of a /proc/meminfo text, percent.
Result<double> parseMemUsedPct(std::string_view text);

// Where the sampler gets its texts and how it waits; tests hand in their own.
struct LoadSource {
  std::function<Result<std::string>()> readStat;
  std::function<Result<std::string>()> readMeminfo;
  std::function<void(Duration)> sleep;

  static LoadSource system();
};

// Reads CPU and memory load. The first reading measures the processors over 250 ms;
// every later one covers the time since the previous reading, so it returns at once.
// Owned by one loop; not safe for concurrent use.
class Sampler {
 public:
  Sampler();
  explicit Sampler(LoadSource source);

  // A processor reading that fails leaves CPUPct at 0 without an error; a memory
  // reading that fails is the error.
  Result<Sample> Read();

  static constexpr Duration kFirstInterval = std::chrono::milliseconds(250);

 private:
  LoadSource source_;
  bool primed_ = false;
  std::optional<CPUTimes> last_;
};

}  // namespace velora::sysstat
