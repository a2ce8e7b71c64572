#include <windows.h>

#include <psapi.h>

#include "metrics/process.h"

namespace velora::metrics {
namespace {

// A FILETIME count of 100 ns ticks.
uint64_t ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// 1601-01-01 (where FILETIME counts from) to 1970-01-01, in 100 ns ticks.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

}  // namespace

std::optional<ProcessFigures> processFigures() {
  ProcessFigures f;
  FILETIME created{}, exited{}, kernel{}, user{};
  HANDLE self = GetCurrentProcess();
  if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return std::nullopt;
  f.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
  if (ticks(created) > kUnixEpochTicks)
    f.startSeconds = static_cast<double>(ticks(created) - kUnixEpochTicks) / 1e7;

  // The working set is the memory of ours that sits in RAM now.
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  if (GetProcessMemoryInfo(self, &mem, sizeof mem))
    f.residentBytes = static_cast<double>(mem.WorkingSetSize);
  return f;
}

}  // namespace velora::metrics
