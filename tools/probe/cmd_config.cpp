// velora-probe config: the deployment settings this build was made with.
#include "app/settings.h"
#include "bandwidth/regions.h"
#include "commands.h"
#include "update/update.h"

namespace velora::probetool {
namespace {

// Gathers the regions, the echo port, the probe hosts, the app presets and the update keys from
// the modules that hold them into one JSON object, prints it and returns kSucceeded. It has no
// failure branch of its own; an exception thrown by one of those modules becomes an "internal
// error" result in runCommand.
int run(const Args&) {
  auto d = bandwidth::deployment();
  nlohmann::json regions = nlohmann::json::array();
  // Each inner pair starts with a string, so nlohmann::json builds an object from the braces and
  // not a nested array.
  for (const auto& r : d.regions)
    regions.push_back({{"slug", r.Slug}, {"name", r.Name}, {"host", r.Host}});
  nlohmann::json j = {{"regions", regions},
                      {"udpEchoPort", bandwidth::kEchoPort},
                      {"testServerDomain", d.testServerDomain},
                      {"dnsProbeHost", d.dnsProbeHost}};
  nlohmann::json presets = nlohmann::json::array();
  for (const auto& p : app::appPresets())
    presets.push_back({{"key", p.Key}, {"name", p.Name}, {"host", p.Host}});
  j["presets"] = presets;
  auto trust = update::builtInTrust();
  j["update"] = {{"manifestKey", trust.manifestKey},
                 {"codeSigningKey", trust.codeKey},
                 {"platform", trust.platform}};
  printJSON(j);
  return kSucceeded;
}

const Register r(
    "config",
    {.summary = "this build's settings; one object: regions, presets, update keys",
     .details = "Prints {\"regions\", \"udpEchoPort\", \"testServerDomain\", \"dnsProbeHost\", "
                "\"presets\",\n\"update\"}. Probes nothing.",
     .run = run});

}  // namespace
}  // namespace velora::probetool
