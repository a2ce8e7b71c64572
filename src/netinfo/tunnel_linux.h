#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netinfo/path.h"

namespace velora::netinfo {

// What the system tells about one link.
struct LinkRow {
  int index = 0;
  std::string name;
  unsigned type = 0;   // ARPHRD_*
  unsigned flags = 0;  // IFF_*
  std::string kind;    // IFLA_INFO_KIND
  bool hardware = false;
};

// The verdict from the system's link details. defaultRouteIfIndexes lists the adapters
// that carry a default route of the destination's family; rowOf reads another link
// (nothing when it cannot be read). Both are asked only when needed.
TunnelAnswer linkTunnel(const LinkRow& row,
                        const std::function<std::vector<int>()>& defaultRouteIfIndexes,
                        const std::function<std::optional<LinkRow>(int)>& rowOf);

}  // namespace velora::netinfo
