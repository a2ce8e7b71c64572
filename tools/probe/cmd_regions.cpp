// velora-probe regions: the speed-test region the agent would pick, with every region's
// median round trip over HTTPS.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "bandwidth/client.h"
#include "base/text.h"
#include "commands.h"

namespace velora::probetool {
namespace {

double ms(Duration d) {
  return round1(std::chrono::duration<double, std::milli>(d).count());
}

int run(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("regions", "no arguments expected");
  nlohmann::json each = nlohmann::json::array();
  auto [pick, rtt] = bandwidth::pickRegion(
      Context::background(), bandwidth::Regions(),
      [](const Context& c, const bandwidth::Region& r) {
        return bandwidth::medianRTT(c, r, 3, 100ms);
      },
      [&](const bandwidth::Region& r, Duration d) {
        each.push_back({{"slug", r.Slug}, {"host", r.Host}, {"rttMs", ms(d)}});
      });
  nlohmann::json j = {{"region", pick.Slug},
                      {"rttMs", ms(rtt)},
                      {"answered", rtt > Duration::zero()},
                      {"regions", each}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r("regions", {"regions", run});

}  // namespace
}  // namespace velora::probetool
