// velora-probe regions: the speed-test region the agent would pick, with every region's
// median round trip over HTTPS.
#include "bandwidth/client.h"
#include "base/text.h"
#include "commands.h"

namespace velora::probetool {
namespace {

// Asks the bandwidth module to pick a region and reports the choice together with the round trip
// of each region it was told about. Two callbacks do the work: one measures a region's median, the
// other receives the result and appends it to a list, which is read only after pickRegion returns.
// Times are shown as fractional milliseconds, rounded by round1.
double ms(Duration d) {
  return round1(std::chrono::duration<double, std::milli>(d).count());
}

int run(const Args&) {
  nlohmann::json each = nlohmann::json::array();
  auto [pick, rtt] = bandwidth::pickRegion(
      Context::background(), bandwidth::Regions(),
      [](const Context& c, const bandwidth::Region& r) {
        return bandwidth::medianRTT(c, r, 3, 100ms);
      },
      [&](const bandwidth::Region& r, Duration d) {
        each.push_back({{"slug", r.Slug}, {"host", r.Host}, {"rttMs", ms(d)}});
      });
  // A round trip of zero stands for no answer. The region is still printed then, so a reader of
  // the JSON must look at "answered" before relying on it.
  const bool answered = rtt > Duration::zero();
  nlohmann::json j = {
      {"region", pick.Slug}, {"rttMs", ms(rtt)}, {"answered", answered}, {"regions", each}};
  if (!answered) return failed("regions", j, "no region's test server answered");
  printJSON(j);
  return kSucceeded;
}

const Register r(
    "regions",
    {.summary = "the speed-test region the agent would pick; one object with each round trip",
     .details = "Prints {\"region\" (the slug picked), \"rttMs\", \"answered\", \"regions\": "
                "[{\"slug\",\n\"host\", \"rttMs\" (0 when it did not answer)}]}, with \"error\" "
                "when no region answered.",
     .run = run});

}  // namespace
}  // namespace velora::probetool
