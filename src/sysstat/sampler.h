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
  // The part of CPUPct spent on low-priority (niced) work, which yields the processor to
  // everything else, the probes included; 0 where the system does not tell it apart.
  double LowPriorityPct = 0;
  double MemPct = 0;  // physical memory in use, percent
};

// Cumulative processor time from the aggregate "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  uint64_t lowPriority = 0;  // the niced part of busy
};

// The aggregate "cpu" line of a /proc/stat text.
Result<CPUTimes> parseProcStat(std::string_view text);
// Busy percent between two readings; 0 when no time passed between them.
double cpuPercent(const CPUTimes& before, const CPUTimes& after);
// Low-priority percent between two readings, of all processor time; 0 as cpuPercent.
double lowPriorityPercent(const CPUTimes& before, const CPUTimes& after);
// (MemTotal − MemAvailable) / MemTotal of a /proc/meminfo text, percent.
Result<double> parseMemUsedPct(std::string_view text);

// Cumulative processor time from GetSystemTimes (any unit): idle time, kernel time (which
// includes the idle time) and user time, of all processors together.
CPUTimes cpuTimesFromSystem(uint64_t idle, uint64_t kernel, uint64_t user);
// Physical memory in use, percent, from the total and the available amounts; an error
// when the total is 0.
Result<double> memUsedPct(uint64_t total, uint64_t available);

// Where the sampler gets its readings and how it waits; tests hand in their own. Each
// platform reads its own facility (the kernel's /proc texts, the Windows system calls).
struct LoadSource {
  std::function<Result<CPUTimes>()> readCPU;
  std::function<Result<double>()> readMemPct;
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
