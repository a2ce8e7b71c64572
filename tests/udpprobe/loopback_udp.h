#pragma once

// UDP peers on loopback for the prober's tests, on the socket layer both platforms share:
// an echo that returns every datagram to its sender, and a bound port that never answers.

#include <string>
#include <thread>

#include "base/fd.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "base/waker.h"

namespace velora::udpprobe::loopback {

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing; its port, 0 when
// none could be had.
inline int bindLoopback(Fd& fd) {
  fd.reset(net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!fd) return 0;
  auto sa = toSockAddr(IPAddr::v4(127, 0, 0, 1), 0);
  if (!sa || ::bind(fd.get(), sa->get(), sa->len) != 0) return 0;
  SockAddr bound;
  bound.len = sizeof bound.ss;
  if (::getsockname(fd.get(), bound.get(), &bound.len) != 0) return 0;
  return portOf(bound.get());
}

// Returns every datagram to its sender until it goes.
class Echoer {
 public:
  Echoer() {
    port = bindLoopback(fd_);
    if (port == 0 || waker_.open()) {
      port = 0;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Echoer() {
    waker_.wake();
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {net::pollEntry(fd_.get(), POLLIN), net::pollEntry(waker_.fd(), POLLIN)};
      if (net::poll(p, 2, -1) < 0) {
        if (net::interrupted(net::lastError())) continue;
        return;
      }
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      char buf[2048];
      SockAddr from;
      from.len = sizeof from.ss;
      auto n = net::recvFrom(fd_.get(), buf, sizeof buf, from.get(), &from.len);
      if (n > 0) (void)net::sendTo(fd_.get(), buf, static_cast<size_t>(n), from.get(), from.len);
    }
  }

  Fd fd_;
  Waker waker_;
  std::thread thread_;
};

// A bound port that never answers.
struct Silent {
  Fd fd;
  int port = bindLoopback(fd);
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace velora::udpprobe::loopback
