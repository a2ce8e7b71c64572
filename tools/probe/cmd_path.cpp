// velora-probe path: the measured family, the default gateway and its candidates, and the
// adapter (with its tunnel verdict) that traffic to the primary anchor leaves through.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/target_kind.h"
#include "commands.h"
#include "netinfo/netinfo.h"

namespace velora::probetool {
namespace {

int runPath(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("path", "takes no arguments");
  int family = netinfo::InternetFamily();
  // The primary anchor of the family (Google's resolver), as the scheduler's path loop asks.
  auto path = netinfo::PathViaNow(std::string(anchorAddr(TargetKind::Class::DNSGoogle, family)));
  nlohmann::ordered_json out = {
      {"family", family},
      {"gateway", netinfo::DefaultGateway()},
      {"candidates", netinfo::DefaultGatewayCandidates()},
      {"adapter", path.iface},
      {"tunnel", path.tunnel},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

const Register r("path", {"path", runPath});

}  // namespace
}  // namespace velora::probetool
