#include "probe/tcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/sockaddr.h"
#include "probe/tcp_fd.h"

namespace velora::probe {
std::string dialAddress(const IPAddr& ip, int port) {
  std::string text = ip.addrText();
  std::string zone = Zone(ip);
  if (!zone.empty()) text += "%" + zone;
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + std::to_string(port);
  return text + ":" + std::to_string(port);
}

TCPResult TCPConnect(const Context& parent, const IPAddr& ip, int port, Duration timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (ip.empty() || port <= 0 || port > 65535) return {};
  auto [ctx, cancel] = withTimeout(parent, timeout);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  // Only a link-local destination is bound to the interface its zone names.
  auto to = toSockAddr(Zone(ip).empty() ? ip.withoutZone() : ip, static_cast<uint16_t>(port));
  if (!to) return {};
  Fd sock(::socket(to->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  ContextWaker waker(ctx);

  if (::connect(sock.get(), to->get(), to->len) != 0) {
    if (errno != EINPROGRESS) return {};
    for (;;) {
      if (ctx.done()) return {};
      int waitMs = -1;
      if (auto dl = ctx.deadline()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
        waitMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
      }
      pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, waitMs);
      if (n < 0 && errno != EINTR) return {};
      if (n > 0 && fds[0].revents != 0) break;
      if (n == 0 && ctx.deadline() && std::chrono::steady_clock::now() >= *ctx.deadline())
        return {};
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  return {std::chrono::steady_clock::now() - start, true};
}

}  // namespace velora::probe
