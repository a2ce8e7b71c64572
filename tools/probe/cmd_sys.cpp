// velora-probe sys: processor and memory load.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "sysstat/sampler.h"

namespace velora::probetool {
namespace {

int run(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("sys", "no arguments expected");
  sysstat::Sampler sampler;
  auto r = sampler.Read();
  if (!r) {
    std::fprintf(stderr, "velora-probe sys: %s\n", r.error().text().c_str());
    return 1;
  }
  nlohmann::json j = {{"cpuPct", r->CPUPct}, {"memPct", r->MemPct}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r("sys", {"sys", run});

}  // namespace
}  // namespace velora::probetool
