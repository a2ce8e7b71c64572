// velora-probe path: the measured family, the default gateway and its candidates, and the
// adapter (with its tunnel verdict) that traffic to the primary anchor leaves through.
#include "base/target_kind.h"
#include "commands.h"
#include "netinfo/netinfo.h"

namespace velora::probetool {
namespace {

int runPath(const Args&) {
  int family = netinfo::InternetFamily();
  // The primary anchor of the family (Google's resolver), as the scheduler's path loop asks.
  const std::string anchor(anchorAddr(TargetKind::Class::DNSGoogle, family));
  auto path = netinfo::PathViaNow(anchor);
  const std::string gateway = netinfo::DefaultGateway();
  nlohmann::json out = {
      {"family", family},
      {"gateway", gateway},
      {"candidates", netinfo::DefaultGatewayCandidates()},
      {"adapter", path.iface},
      {"tunnel", path.tunnel},
  };
  // A tunnel's routes name no router and some systems name no adapter; only neither is
  // no way out.
  if (path.iface.empty() && gateway.empty())
    return failed("path", out, "no route to the internet (" + anchor + ") leaves this computer");
  printJSON(out);
  return kSucceeded;
}

const Register r("path",
                 {.summary = "the IP family, the gateway and the adapter to the internet; one "
                             "object",
                  .details = "Prints {\"family\" (4 or 6), \"gateway\", \"candidates\" (every "
                             "default gateway),\n\"adapter\" (the adapter traffic to the internet "
                             "leaves through), \"tunnel\" (whether it\nis a VPN)}, with \"error\" "
                             "when no route leads to the internet.",
                  .run = runPath});

}  // namespace
}  // namespace velora::probetool
