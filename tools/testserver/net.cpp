/*
 * Opens the server's sockets and turns socket addresses into text. bindSocket makes a bound
 * socket, and boundPort then tells which port it got, which matters when port 0 left the choice to
 * the kernel. For an accepted connection, peerText gives the form used in logs and clientKey the
 * coarser one by which admit() counts connections. Nothing is kept between calls.
 */
#include "testserver/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "base/sockaddr.h"

namespace velora::testserver {

Result<int> bindSocket(const std::string& addr, int port, int type) {
  // "::" and other IPv6 texts listen on IPv6; anything with a colon must be IPv6.
  auto ip = IPAddr::parse(addr);
  if (!ip || addr.find('%') != std::string::npos ||
      (addr.find(':') != std::string::npos) != (ip->size() == 16))
    return Error("bad listen address " + addr);
  auto sa = toSockAddr(*ip, static_cast<uint16_t>(port));
  if (!sa) return Error("bad listen address " + addr);
  const int family = sa->family();
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" serves both families.
  if (family == AF_INET6)
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, addr == "::" ? &zero : &one, sizeof one);
  if (::bind(fd, sa->get(), sa->len) != 0 || (type == SOCK_STREAM && ::listen(fd, 512) != 0)) {
    // close() may change errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return Error("listen " + addr + " port " + std::to_string(port) + ": " + std::strerror(e));
  }
  return fd;
}

int boundPort(int fd) {
  // Zeroed so that a failed getsockname falls through to the IPv4 branch and gives port 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string peerText(const sockaddr_storage& ss, std::string& addrOnly) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    addrOnly = buf;
    if (addrOnly.find(':') != std::string::npos)
      return "[" + addrOnly + "]:" + std::to_string(port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    addrOnly = buf;
  }
  return addrOnly + ":" + std::to_string(port);
}

std::string clientKey(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    // Must be handled before the masking below: a mapped address has its first eight bytes zero,
    // so every IPv4 client would end up under the one key "::/64".
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64" and a client
    // cannot gain allowance by changing addresses within its network.
    std::memset(&a.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return std::string(buf) + "/64";
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace velora::testserver
