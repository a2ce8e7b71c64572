// UDP and TCP trace rounds over ordinary sockets: each probe leaves with a chosen TTL and
// the kernel hands back what the path answered on the socket's error queue (IP_RECVERR),
// so no raw socket and no privilege is needed. A router whose TTL ran out answers "time
// exceeded"; the destination answers a UDP datagram with "port unreachable" (or with a
// datagram) and a TCP SYN with a SYN-ACK or a reset.
#include <time.h>
// After time.h, which it needs for one of its records.
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"
#include "base/sockaddr.h"
#include "probe/trace.h"

namespace velora::probe {
namespace {

constexpr int kFirstUDPPort = 33434;
constexpr int kDefaultTCPPort = 443;
// How often a waiting probe looks at the context.
constexpr auto kSlice = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

enum class Proto { UDP, TCP };

// One answer read from the error queue; nothing when it held none.
struct QueuedError {
  IPAddr from;
  bool timeExceeded = false;
  bool portUnreachable = false;
};

bool sameAddr(const IPAddr& a, const IPAddr& b) {
  auto x = a.to16().bytes(), y = b.to16().bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::optional<QueuedError> readErrorQueue(int fd) {
  alignas(cmsghdr) char control[512];  // the headers CMSG_FIRSTHDR walks must be aligned
  char data[64];
  iovec iov{data, sizeof data};
  sockaddr_storage name{};
  msghdr msg{};
  msg.msg_name = &name;
  msg.msg_namelen = sizeof name;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    bool ours = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
    if (!ours) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    QueuedError q;
    // The offender's address follows the extended error.
    q.from = ipOf(SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))));
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
      q.timeExceeded = ee.ee_type == 11;
      q.portUnreachable = ee.ee_type == 3 && ee.ee_code == 3;
    } else if (ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
      q.timeExceeded = ee.ee_type == 3;
      q.portUnreachable = ee.ee_type == 1 && ee.ee_code == 4;
    } else {
      continue;  // a local error: no one on the path answered
    }
    return q;
  }
  return std::nullopt;
}

// Sends one probe with the given TTL and waits for its answer.
Hop probeOnce(const Context& ctx, const IPAddr& dst, const SockAddr& to, Proto proto, int ttl,
              Duration timeout, Error& fatal) {
  Hop hop{.TTL = ttl};
  const bool v6 = to.family() == AF_INET6;
  Fd fd(socket(to.family(),
               (proto == Proto::UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    fatal = Error(std::string("probe: socket: ") + std::strerror(errno));
    return hop;
  }
  int on = 1;
  bool set = v6 ? setsockopt(fd.get(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 &&
                      setsockopt(fd.get(), SOL_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0
                : setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on) == 0 &&
                      setsockopt(fd.get(), SOL_IP, IP_TTL, &ttl, sizeof ttl) == 0;
  if (!set) {
    fatal = Error(std::string("probe: socket options: ") + std::strerror(errno));
    return hop;
  }
  const auto start = Clock::now();
  if (connect(fd.get(), to.get(), to.len) != 0 && errno != EINPROGRESS) {
    // A route that does not exist at all is the same for every TTL.
    fatal = Error(std::string("probe: connect: ") + std::strerror(errno));
    return hop;
  }
  if (proto == Proto::UDP) {
    static const char payload[] = "velora trace";
    (void)send(fd.get(), payload, sizeof payload - 1, 0);
  }
  const auto deadline = start + timeout;
  for (;;) {
    if (ctx.done()) return hop;
    auto now = Clock::now();
    if (now >= deadline) return hop;
    auto wait = std::min<Clock::duration>(deadline - now, kSlice);
    pollfd p{fd.get(), static_cast<short>(proto == Proto::UDP ? POLLIN : POLLOUT), 0};
    int n =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    hop.RTT = std::chrono::duration_cast<Duration>(Clock::now() - start);
    if (p.revents & POLLERR) {
      if (auto q = readErrorQueue(fd.get())) {
        hop.Addr = q->from;
        if (q->timeExceeded)
          hop.Kind = ReplyKind::TTLExceeded;
        else if (q->portUnreachable && sameAddr(q->from, dst))
          hop.Kind = ReplyKind::Reply;  // the destination itself: nothing listens there
        else
          hop.Kind = ReplyKind::Unreachable;
        return hop;
      }
    }
    if (proto == Proto::TCP) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      // A SYN-ACK (connected) or a reset (refused): the destination itself answered.
      if (err == 0 || err == ECONNREFUSED) {
        hop.Addr = dst;
        hop.Kind = ReplyKind::Reply;
        return hop;
      }
      if (err == EINPROGRESS) continue;
      hop.RTT = Duration::zero();
      return hop;  // failed without word from the path
    }
    if (p.revents & POLLIN) {
      char buf[64];
      if (recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        hop.Addr = dst;
        hop.Kind = ReplyKind::Reply;
        return hop;
      }
    }
    hop.RTT = Duration::zero();
  }
}

}  // namespace

Round TraceRoundSystem(const Context& ctx, const IPAddr& dst, std::string_view protocol, int port,
                       int maxHops, Duration timeout) {
  Proto proto;
  if (protocol == "udp")
    proto = Proto::UDP;
  else if (protocol == "tcp")
    proto = Proto::TCP;
  else
    return Round{{}, Error(fmt::format("probe: {} tracing not supported", protocol))};
  if (dst.bytes().size() != 4 && dst.bytes().size() != 16)
    return Round{{}, Error("probe: need an IP destination")};
  if (port < 0 || port > 65535) return Round{{}, Error("probe: port out of range")};
  Round round;
  for (int ttl = 1; ttl <= maxHops; ++ttl) {
    int p = port != 0 ? port : proto == Proto::UDP ? kFirstUDPPort + ttl - 1 : kDefaultTCPPort;
    auto to = toSockAddr(dst, static_cast<uint16_t>(p));
    if (!to) return Round{{}, Error("probe: need an IP destination")};
    Error fatal;
    Hop h = probeOnce(ctx, dst, *to, proto, ttl, timeout, fatal);
    if (fatal) return Round{std::move(round.hops), fatal};
    if (ctx.done()) return Round{std::move(round.hops), ctx.err()};
    round.hops.push_back(h);
    if (h.Kind == ReplyKind::Reply) break;
  }
  return round;
}

}  // namespace velora::probe
