// The load readers ask the system directly: processor times, the memory status and the
// interface table.
// Winsock's headers come before anything that includes windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <memory>
#include <thread>

#include "base/wintext.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"

namespace velora::sysstat {
namespace {

// Joins the two 32-bit halves into one count: high 1 and low 5 give 4294967301.
uint64_t ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

Result<CPUTimes> systemCPU() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user))
    return Error("system times: " + win::errorText(GetLastError()));
  // The three values share one unit, which cancels out once percentages are taken.
  return cpuTimesFromSystem(ticks(idle), ticks(kernel), ticks(user));
}

Result<double> systemMemPct() {
  MEMORYSTATUSEX m{};
  // The call requires the structure's size to be set beforehand and fails without it.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return Error("memory status: " + win::errorText(GetLastError()));
  return memUsedPct(m.ullTotalPhys, m.ullAvailPhys);
}

}  // namespace

LoadSource LoadSource::system() {
  return LoadSource{
      systemCPU,
      systemMemPct,
      [](Duration d) { std::this_thread::sleep_for(d); },
  };
}

// Copies the system's table into plain rows, so the choice of which interfaces count stays in
// sumInterfaces.
Result<NetCounters> readNetCounters() {
  PMIB_IF_TABLE2 table = nullptr;
  if (DWORD rc = GetIfTable2(&table); rc != NO_ERROR || table == nullptr)
    return Error("interfaces: " + win::errorText(rc));
  // The system allocates the table, and it must go back through FreeMibTable; the guard does so on
  // every way out, after the rows were copied.
  std::unique_ptr<MIB_IF_TABLE2, decltype(&FreeMibTable)> guard(table, &FreeMibTable);
  std::vector<IfOctets> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    // Filter rows are copied with their flag set rather than dropped here; summing them too would
    // count the same traffic twice.
    rows.push_back({static_cast<uint32_t>(r.Type),
                    r.InterfaceAndOperStatusFlags.FilterInterface != 0, r.InOctets, r.OutOctets});
  }
  return sumInterfaces(rows);
}

}  // namespace velora::sysstat
