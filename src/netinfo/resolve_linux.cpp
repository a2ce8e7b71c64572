/*
 * Resolves a host name through getaddrinfo and returns its IPv4 and IPv6 addresses as text,
 * keeping the order of the result list.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "netinfo/resolve.h"

namespace velora::netinfo {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    // EAI_NODATA is not defined by every C library, hence the conditional; where present, it means
    // that the name exists without an address.
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    )
      return Error(kNoSuchName);
    return Error(gai_strerror(rc));
  }
  // Frees the list on every way out, including an exception while out grows.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  std::vector<std::string> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace velora::netinfo
