#include "probe/tcp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "probe/tcp_fd.h"

namespace velora::probe {
namespace {

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Splits "host:port" or "[host]:port" and resolves it as a numeric address only.
AddrInfo numericAddress(const std::string& dial) {
  AddrInfo none(nullptr, &freeaddrinfo);
  size_t colon = dial.rfind(':');
  if (colon == std::string::npos) return none;
  std::string host = dial.substr(0, colon);
  std::string port = dial.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // glibc maps a zone (interface name or number) after "%" to the scope id.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return none;
  return AddrInfo(res, &freeaddrinfo);
}

}  // namespace

std::string dialAddress(const IP& ip, int port) {
  std::string text = ip.text();
  std::string zone = Zone(ip);
  if (!zone.empty()) text += "%" + zone;
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + std::to_string(port);
  return text + ":" + std::to_string(port);
}

TCPResult TCPConnect(const Context& parent, const IP& ip, int port, Duration timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (ip.empty() || port <= 0 || port > 65535) return {};
  auto [ctx, cancel] = withTimeout(parent, timeout);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  auto ai = numericAddress(dialAddress(ip, port));
  if (!ai) return {};
  Fd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  ContextWaker waker(ctx);

  if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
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
