/*
 * Connected UDP sockets on Linux. Dialling resolves the address, keeps the first result that
 * connects and then opens the waker; receiving polls socket and waker together, so a stop gets
 * through while no datagram arrives. Passing conditions are reported as a timeout, which leaves
 * Failed for errors that end the socket's use.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "netinfo/servers.h"
#include "udpprobe/socket.h"

namespace velora::udpprobe {
namespace {

std::string sysErr(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

Result<UdpConn> UdpConn::dial(std::string_view network, std::string_view address) {
  auto hp = netinfo::splitHostPort(address);
  if (!hp)
    return Error("dial " + std::string(network) + " " + std::string(address) +
                 ": missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0)
    return Error("dial " + std::string(network) + " " + std::string(address) + ": lookup " +
                 hp->host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  // Reported only if the look-up gave no address to try; otherwise the last attempt's errno
  // replaces it.
  int lastErr = EADDRNOTAVAIL;
  UdpConn c;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    // Connecting UDP sends nothing, so success does not show that a server is there. It fixes the
    // peer: other senders' datagrams are filtered out and ICMP errors reach this socket.
    if (!fd || ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      continue;
    }
    c.fd_ = std::move(fd);
    break;
  }
  if (!c.fd_)
    return Error(sysErr("dial " + std::string(network) + " " + std::string(address), lastErr));
  if (auto e = c.wake_.open()) return e;
  return c;
}

Error UdpConn::send(const uint8_t* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
    // A datagram is sent whole or not at all, so there is no remainder to loop over.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Error(sysErr("write udp", errno));
  }
}

UdpConn::Received UdpConn::receive(uint8_t* buf, size_t cap, Duration wait) {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  // -1 makes poll wait without limit. A wait of 300 µs becomes 1 ms below, not 0.
  int ms = -1;
  if (wait >= Duration::zero()) {
    // Round up so a short wait does not become a busy loop.
    ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }
  int rc = ::poll(p, 2, ms);
  // A signal also counts as Timeout, so Timeout can come before the full wait has passed.
  if (rc < 0) return {errno == EINTR ? Got::Timeout : Got::Failed};
  // Looked at before the socket, so a steady stream of datagrams cannot hold up a stop.
  if (p[1].revents) return {Got::Woken};
  if (rc == 0) return {Got::Timeout};
  // Linux may drop a datagram with a bad checksum after poll announced it; a blocking read would
  // then hang where the waker cannot reach it.
  ssize_t n = ::recv(fd_.get(), buf, cap, MSG_DONTWAIT);
  if (n < 0) {
    // A refused earlier datagram (ICMP port unreachable) surfaces here once; the next
    // probe may well get through, so it is not the end of the socket.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return {Got::Timeout};
    return {Got::Failed};
  }
  return {Got::Data, static_cast<size_t>(n)};
}

void UdpConn::wake() {
  wake_.wake();
}

}  // namespace velora::udpprobe
