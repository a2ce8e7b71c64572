// The load readers' texts come from the kernel's /proc files.
#include <thread>

#include "base/file.h"
#include "sysstat/net_usage.h"
#include "sysstat/sampler.h"

namespace velora::sysstat {

LoadSource LoadSource::system() {
  return LoadSource{
      [] { return file::read("/proc/stat"); },
      [] { return file::read("/proc/meminfo"); },
      [](Duration d) { std::this_thread::sleep_for(d); },
  };
}

Result<NetCounters> readNetCounters() {
  auto text = file::read("/proc/net/dev");
  if (!text) return text.error();
  return parseNetDev(*text);
}

}  // namespace velora::sysstat
