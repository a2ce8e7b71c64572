#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "base/net.h"
#include "base/sockaddr.h"
#include "base/wintext.h"
#include "netinfo/resolve.h"

namespace velora::netinfo {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  net::start();  // the resolver is part of Winsock
  ADDRINFOW hints{};
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  // The wide form takes international names as they are written.
  if (int rc = GetAddrInfoW(win::wide(host).c_str(), nullptr, &hints, &res); rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Error(kNoSuchName);
    return Error(win::errorText(static_cast<unsigned long>(rc)));
  }
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> guard(res, &FreeAddrInfoW);
  std::vector<std::string> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    out.push_back(ipOf(ai->ai_addr).addrText());
  }
  return out;
}

}  // namespace velora::netinfo
