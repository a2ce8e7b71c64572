#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock, which it needs.
#include <mswsock.h>

#include <memory>
#include <string>
#include <utility>

#include "base/net.h"
#include "netinfo/servers.h"
#include "udpprobe/socket.h"

namespace velora::udpprobe {
namespace {

std::string sysErr(std::string_view what, int err) {
  return std::string(what) + ": " + net::errorText(err);
}

}  // namespace

Result<UdpConn> UdpConn::dial(std::string_view network, std::string_view address) {
  auto hp = netinfo::splitHostPort(address);
  if (!hp)
    return Error("dial " + std::string(network) + " " + std::string(address) +
                 ": missing port in address");
  net::start();  // the name look-up comes before the first socket
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0)
    return Error("dial " + std::string(network) + " " + std::string(address) + ": lookup " +
                 hp->host + ": " + net::errorText(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  int lastErr = WSAEADDRNOTAVAIL;
  UdpConn c;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Fd fd(net::socket(ai->ai_family, SOCK_DGRAM, IPPROTO_UDP));
    if (!fd || ::connect(static_cast<SOCKET>(fd.get()), ai->ai_addr,
                         static_cast<int>(ai->ai_addrlen)) != 0) {
      lastErr = net::lastError();
      continue;
    }
    c.fd_ = std::move(fd);
    break;
  }
  if (!c.fd_)
    return Error(sysErr("dial " + std::string(network) + " " + std::string(address), lastErr));
  // A port unreachable that answered an earlier datagram would otherwise fail the next
  // receive (WSAECONNRESET); the next probe may well get through, as on Linux.
  BOOL report = FALSE;
  DWORD bytes = 0;
  ::WSAIoctl(static_cast<SOCKET>(c.fd_.get()), SIO_UDP_CONNRESET, &report, sizeof report, nullptr,
             0, &bytes, nullptr, nullptr);
  // Reads follow a poll that said a datagram is there; never let one wait regardless.
  if (!net::setNonBlocking(c.fd_.get()))
    return Error(
        sysErr("dial " + std::string(network) + " " + std::string(address), net::lastError()));
  if (auto e = c.wake_.open()) return e;
  return c;
}

Error UdpConn::send(const uint8_t* data, size_t len) {
  for (;;) {
    auto n = net::send(fd_.get(), data, len);
    if (n >= 0) return {};
    int err = net::lastError();
    if (net::interrupted(err)) continue;
    return Error(sysErr("write udp", err));
  }
}

UdpConn::Received UdpConn::receive(uint8_t* buf, size_t cap, Duration wait) {
  pollfd p[2] = {net::pollEntry(fd_.get(), POLLIN), net::pollEntry(wake_.fd(), POLLIN)};
  int ms = -1;
  if (wait >= Duration::zero()) {
    // Round up so a short wait does not become a busy loop.
    ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }
  int rc = net::poll(p, 2, ms);
  if (rc < 0) return {net::interrupted(net::lastError()) ? Got::Timeout : Got::Failed};
  if (p[1].revents) return {Got::Woken};
  if (rc == 0) return {Got::Timeout};
  auto n = net::recv(fd_.get(), buf, cap);
  if (n < 0) {
    // A refused earlier datagram, where the system still reports it, is not the end of
    // the socket.
    int err = net::lastError();
    if (net::wouldBlock(err) || net::interrupted(err) || err == WSAECONNRESET)
      return {Got::Timeout};
    // A datagram longer than the buffer: its first cap bytes, as Linux hands them over.
    if (err == WSAEMSGSIZE) return {Got::Data, cap};
    return {Got::Failed};
  }
  return {Got::Data, static_cast<size_t>(n)};
}

void UdpConn::wake() {
  wake_.wake();
}

}  // namespace velora::udpprobe
