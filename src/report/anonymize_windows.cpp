// Winsock's headers ahead of the IP Helper's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/wintext.h"
#include "report/anonymize.h"

namespace velora::report {

std::vector<IPv6Prefix> ownIPv6Prefixes() {
  std::vector<IPv6Prefix> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starting from the overflow code lets the loop make its first attempt.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // A call that finds the buffer too small writes the needed size into size, so the next attempt
    // grows to it. Adapters can appear in between, hence more than one retry.
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET6,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET6) continue;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
      IPv6Prefix p;
      // Several addresses often share a network: 2001:db8:1:200::5 and 2001:db8:1:2ff::9 both give
      // 2001:db8:1:200::/56, which is kept once.
      if (ownPrefixOf(bytes, p) && std::find(out.begin(), out.end(), p) == out.end())
        out.push_back(p);
    }
  }
  return out;
}

std::string hostName() {
  // The computer's name as the network knows it (what a report would show).
  wchar_t buf[256] = {};
  // Goes in as the capacity in wide characters and comes back as the name's length without the
  // terminating null, which bounds the view below.
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::narrow(std::wstring_view(buf, n));
}

}  // namespace velora::report
