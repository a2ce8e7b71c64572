#include <cstring>

#include "base/net.h"
#include "base/sockaddr.h"
#include "base/waker.h"

namespace velora {

// Winsock waits on sockets only: the wake-up line is a UDP socket on loopback that sends
// to itself. The bytes are read back only by clear(), so the socket stays readable.
Error Waker::open() {
  Fd fd(net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!fd) return Error("socket: " + net::errorText(net::lastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  auto s = static_cast<SOCKET>(fd.get());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || !net::setNonBlocking(fd.get()))
    return Error("socket: " + net::errorText(net::lastError()));
  fd_ = std::move(fd);
  return {};
}

void Waker::wake() const {
  if (!fd_) return;
  char one = 1;
  (void)::send(static_cast<SOCKET>(fd_.get()), &one, 1, 0);
}

void Waker::clear() const {
  if (!fd_) return;
  char drain[64];
  // Non-blocking: every datagram waiting, then WSAEWOULDBLOCK.
  while (::recv(static_cast<SOCKET>(fd_.get()), drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace velora
