// velora-probe sys: processor and memory load.
#include "commands.h"
#include "sysstat/sampler.h"

namespace velora::probetool {
namespace {

// Takes one reading from a new sampler and prints the processor and memory percentages. When the
// reading fails, the result is an object with only "error", so a missing value is not mistaken for
// a load of 0.
int run(const Args&) {
  sysstat::Sampler sampler;
  auto r = sampler.Read();
  if (!r) return failed("sys", nlohmann::json::object(), r.error().text());
  printJSON({{"cpuPct", r->CPUPct}, {"memPct", r->MemPct}});
  return kSucceeded;
}

const Register r("sys", {.summary = "the machine's load; one object: processor and memory use "
                                    "in percent",
                         .details = "Prints {\"cpuPct\", \"memPct\"}, with \"error\" when they "
                                    "cannot be read.",
                         .run = run});

}  // namespace
}  // namespace velora::probetool
