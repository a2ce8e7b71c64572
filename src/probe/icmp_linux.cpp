// ICMP echo probes over Linux sockets. An ICMP datagram socket ("ping socket") needs no
// privilege where net.ipv4.ping_group_range admits the process's group; elsewhere a raw
// socket serves when the process may open one (root or CAP_NET_RAW). Datagram sockets
// hand over only echo replies for their own identifier and put time-exceeded and
// unreachable reports on the socket's error queue, with the reporting router as the
// offender; raw sockets see every ICMP packet, so those are parsed and matched here.
// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
#include "base/fd.h"
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "probe/icmp.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"

namespace velora::probe {
namespace {

using Fd = velora::Fd;

struct IcmpSocket {
  Fd fd;
  bool raw = false;
};

// A datagram socket where the system allows one, else a raw one, else nothing.
std::optional<IcmpSocket> openIcmp(bool v6) {
  int family = v6 ? AF_INET6 : AF_INET;
  int proto = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto));
  if (fd) return IcmpSocket{std::move(fd), false};
  fd = Fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto));
  if (fd) return IcmpSocket{std::move(fd), true};
  return std::nullopt;
}

bool setOpt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Raw sockets get every ICMP message the host receives; let only the answer types in.
bool filterRaw(int fd, bool v6) {
  if (v6) {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &f);
    ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &f);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &f);
    ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &f);
    return ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f) == 0;
  }
  icmp_filter f{};
  f.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED) |
             (1u << ICMP_PARAMETERPROB));
  return ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f) == 0;
}

// Raw probes tell theirs apart by identifier; each probe takes the next one.
uint16_t nextIdentifier() {
  static std::atomic<uint32_t> next{std::random_device{}()};
  return static_cast<uint16_t>(next.fetch_add(1, std::memory_order_relaxed));
}

// The sender of a received message, in the 16-byte form.
IPAddr senderOf(const sockaddr_storage& ss) {
  return ipOf(reinterpret_cast<const sockaddr*>(&ss)).to16();
}

struct Received {
  std::optional<EchoAnswer> answer;
  std::optional<timespec> stamp;  // when the kernel received it
};

// Reads one message (from the error queue when errQueue) and says whether it answers
// the probe. Nothing when no message was waiting.
std::optional<Received> receiveOne(const IcmpSocket& s, bool v6, bool errQueue,
                                   const EchoMatch& m) {
  uint8_t data[1500];
  alignas(cmsghdr) uint8_t control[512];
  sockaddr_storage from{};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(s.fd.get(), &msg, MSG_DONTWAIT | (errQueue ? MSG_ERRQUEUE : 0));
  if (n < 0) return std::nullopt;
  std::span<const uint8_t> bytes(data, static_cast<size_t>(n));

  Received r;
  const sock_extended_err* ee = nullptr;
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      r.stamp = ts;
    } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
               (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
  }

  if (errQueue) {
    // A report the kernel already matched to this socket's identifier. The queued bytes
    // are our request as the report quoted it; check it is this probe's sequence number.
    if (!ee || ee->ee_origin != (v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) return r;
    if (bytes.size() >= 8 && ((bytes[6] << 8) | bytes[7]) != m.seq) return r;
    uint32_t status =
        v6 ? statusOfIcmp6(ee->ee_type, ee->ee_code) : statusOfIcmp4(ee->ee_type, ee->ee_code);
    EchoAnswer a;
    a.kind = kindOfStatus(status);
    if (a.kind != ReplyKind::Timeout) a.from = ipOf(SO_EE_OFFENDER(ee)).to16();
    r.answer = a;
    return r;
  }
  r.answer =
      v6 ? parseIcmp6(bytes, senderOf(from), m) : parseIcmp4(bytes, s.raw, senderOf(from), m);
  return r;
}

Duration since(const timespec& a, const timespec& b) {
  return std::chrono::seconds(b.tv_sec - a.tv_sec) +
         std::chrono::nanoseconds(b.tv_nsec - a.tv_nsec);
}

}  // namespace

Result ProbeTTL(const Context& ctx, const IPAddr& dst, int ttl, int seq, Duration timeout) {
  const Result lost{.Seq = seq};
  if (dst.empty() || ctx.done()) return lost;
  const bool v6 = Is6(dst);

  // Only a link-local destination is bound to the interface its zone names.
  auto to = toSockAddr(Zone(dst).empty() ? dst.withoutZone() : dst);
  if (!to) return lost;

  auto sock = openIcmp(v6);
  if (!sock) return lost;
  const int fd = sock->fd.get();
  const int hops = ttl & 0xff;
  if (!(v6 ? setOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops)
           : setOpt(fd, IPPROTO_IP, IP_TTL, hops)))
    return lost;
  if (sock->raw) {
    if (!filterRaw(fd, v6)) return lost;
  } else if (!(v6 ? setOpt(fd, SOL_IPV6, IPV6_RECVERR, 1) : setOpt(fd, SOL_IP, IP_RECVERR, 1))) {
    return lost;
  }
  // Kernel receive times keep scheduling delays out of the round trip.
  setOpt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);

  EchoMatch match{
      .id = std::nullopt, .seq = static_cast<uint16_t>(seq), .dst = dst, .checkPayload = false};
  uint16_t id = 0;
  if (sock->raw) {
    id = nextIdentifier();
    match.id = id;
    match.checkPayload = true;
  }
  auto packet = v6 ? buildEcho6(id, match.seq) : buildEcho4(id, match.seq);

  // The context's end wakes the wait below. The callback owns the descriptor it writes
  // to, so a late callback never writes to a closed (or reused) one.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return lost;
  Subscription sub = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
  });

  timespec sentAt{};
  clock_gettime(CLOCK_REALTIME, &sentAt);
  const auto start = std::chrono::steady_clock::now();
  if (::sendto(fd, packet.data(), packet.size(), 0, to->get(), to->len) < 0) return lost;
  const auto deadline = start + std::chrono::milliseconds(timeoutMillis(timeout));

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lost;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec wait{static_cast<time_t>(left / 1'000'000'000),
                  static_cast<long>(left % 1'000'000'000)};
    pollfd p[2] = {{fd, POLLIN, 0}, {wake->get(), POLLIN, 0}};
    int n = ::ppoll(p, 2, &wait, nullptr);
    if (n < 0 && errno != EINTR) return lost;
    if (n <= 0) continue;
    if (p[1].revents) return lost;

    for (bool errQueue : {true, false}) {
      if (errQueue && !(p[0].revents & POLLERR)) continue;
      if (!errQueue && !(p[0].revents & POLLIN)) continue;
      while (auto got = receiveOne(*sock, v6, errQueue, match)) {
        if (!got->answer) continue;
        if (got->answer->kind == ReplyKind::Timeout) return lost;
        Duration elapsed = std::chrono::steady_clock::now() - start;
        Duration rtt = elapsed;
        if (got->stamp) {
          Duration stamped = since(sentAt, *got->stamp);
          if (stamped > Duration::zero() && stamped <= elapsed) rtt = stamped;
        }
        return Result{.Seq = seq, .From = got->answer->from, .RTT = rtt, .Kind = got->answer->kind};
      }
    }
  }
}

}  // namespace velora::probe
