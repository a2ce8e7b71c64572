// The load readers read the kernel's /proc files.
#include <thread>

#include "base/file.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"

namespace velora::sysstat {

// Both readers open their file anew on each call and pass a read error on unchanged, so one
// failure does not carry over.
LoadSource LoadSource::system() {
  return LoadSource{
      []() -> Result<CPUTimes> {
        auto text = file::read("/proc/stat");
        if (!text) return text.error();
        return parseProcStat(*text);
      },
      []() -> Result<double> {
        auto text = file::read("/proc/meminfo");
        if (!text) return text.error();
        return parseMemUsedPct(*text);
      },
      [](Duration d) { std::this_thread::sleep_for(d); },
  };
}

// Yields running totals, not a rate; netUsage::Read turns an error from here into an empty result.
Result<NetCounters> readNetCounters() {
  auto text = file::read("/proc/net/dev");
  if (!text) return text.error();
  return parseNetDev(*text);
}

}  // namespace velora::sysstat
