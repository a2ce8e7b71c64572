#include <iphlpapi.h>
#include <netioapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/sockaddr.h"
#include "base/wintext.h"

namespace velora {

std::optional<uint32_t> scopeOfZone(std::string_view zone) {
  if (zone.empty()) return std::nullopt;
  // A zone names an interface by its friendly name ("Wi-Fi"), its alias form or its index.
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(win::wide(zone).c_str(), &luid) == NO_ERROR ||
      ConvertInterfaceNameToLuidA(std::string(zone).c_str(), &luid) == NO_ERROR) {
    NET_IFINDEX idx = 0;
    if (ConvertInterfaceLuidToIndex(&luid, &idx) == NO_ERROR && idx != 0) return idx;
  }
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  if (ec == std::errc() && p == zone.data() + zone.size()) return n;
  return std::nullopt;
}

}  // namespace velora
