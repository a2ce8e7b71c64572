/*
 * Asks the system for the host name and IPv6 networks that a report should hide.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "report/anonymize.h"

namespace velora::report {

std::vector<IPv6Prefix> ownIPv6Prefixes() {
  std::vector<IPv6Prefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), sa->sin6_addr.s6_addr, 16);
    IPv6Prefix p;
    if (ownPrefixOf(bytes, p) && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  }
  freeifaddrs(list);
  return out;
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name cut short still ends.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return validUtf8(buf);
}

}  // namespace velora::report
