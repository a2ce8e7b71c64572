/*
 * Looks a zone up as an interface name and, failing that, reads it as a decimal index.
 */
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/sockaddr.h"

namespace velora {

std::optional<uint32_t> scopeOfZone(std::string_view zone) {
  if (zone.empty()) return std::nullopt;
  if (unsigned idx = if_nametoindex(std::string(zone).c_str()); idx != 0) return idx;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  // The number must fill the whole text: "12" gives 12, "12x" gives nothing.
  if (ec == std::errc() && p == zone.data() + zone.size()) return n;
  return std::nullopt;
}

}  // namespace velora
