// The probe loop's Linux backend: the loop's thread waits in epoll on the socket of every
// probe in flight; an eventfd wakes it for new work.
//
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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "probe/icmp.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"
#include "probe/loop_backend.h"

namespace velora::probe::detail {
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
std::optional<Received> receiveOne(int fd, bool raw, bool v6, bool errQueue, const EchoMatch& m) {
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
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | (errQueue ? MSG_ERRQUEUE : 0));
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
  r.answer = v6 ? parseIcmp6(bytes, senderOf(from), m) : parseIcmp4(bytes, raw, senderOf(from), m);
  return r;
}

Duration since(const timespec& a, const timespec& b) {
  return std::chrono::seconds(b.tv_sec - a.tv_sec) +
         std::chrono::nanoseconds(b.tv_nsec - a.tv_nsec);
}

using Clock = std::chrono::steady_clock;

// The waker's key in epoll; probes are numbered from 1.
constexpr uint64_t kWakeKey = 0;

}  // namespace

// Answers come from the socket before the loop's deadline would end the probe.
const Duration Backend::kEchoGrace = Duration::zero();

struct Backend::State {
  // One probe in flight: its socket and how to read its answer.
  struct Op {
    Fd fd;
    bool tcp = false;
    bool raw = false, v6 = false;
    EchoMatch match;
    timespec sentAt{};  // the wall time of the send, as the kernel stamps receipts
    Clock::time_point start;
  };

  Fd ep{::epoll_create1(EPOLL_CLOEXEC)};
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::unordered_map<uint64_t, Op> ops;

  State() {
    if (ep && wake) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev);
    }
  }

  // Watches the op's socket; false when epoll would not take it.
  bool track(uint64_t id, Op op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, op.fd.get(), &ev) != 0) return false;
    ops.emplace(id, std::move(op));
    return true;
  }

  // Takes an op out of epoll and the table; its socket closes with it.
  std::optional<Op> take(uint64_t id) {
    auto it = ops.find(id);
    if (it == ops.end()) return std::nullopt;
    Op op = std::move(it->second);
    ops.erase(it);
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, op.fd.get(), nullptr);
    return op;
  }

  void ready(Sink& sink, uint64_t id, uint32_t events) {
    auto it = ops.find(id);
    if (it == ops.end()) return;
    Op& op = it->second;
    if (op.tcp) {
      int err = 0;
      socklen_t len = sizeof err;
      bool ok = ::getsockopt(op.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      if (!ok && !(events & (EPOLLERR | EPOLLHUP))) return;
      Duration elapsed = Clock::now() - op.start;
      take(id);
      TCPResult r = ok ? TCPResult{elapsed, true} : TCPResult{};
      r.refused = err == ECONNREFUSED;
      sink.connectDone(id, r);
      return;
    }
    for (bool errQueue : {true, false}) {
      if (errQueue && !(events & EPOLLERR)) continue;
      if (!errQueue && !(events & EPOLLIN)) continue;
      while (auto got = receiveOne(op.fd.get(), op.raw, op.v6, errQueue, op.match)) {
        if (!got->answer) continue;
        Result r;
        if (got->answer->kind != ReplyKind::Timeout) {
          Duration elapsed = Clock::now() - op.start;
          Duration rtt = elapsed;
          if (got->stamp) {
            Duration stamped = since(op.sentAt, *got->stamp);
            if (stamped > Duration::zero() && stamped <= elapsed) rtt = stamped;
          }
          r = Result{.From = got->answer->from, .RTT = rtt, .Kind = got->answer->kind};
        }
        take(id);
        sink.echoDone(id, std::move(r));
        return;
      }
    }
  }
};

Backend::Backend() : s_(std::make_unique<State>()) {}

Backend::~Backend() = default;

void Backend::wait(Sink& sink, std::optional<Duration> timeout) {
  int waitMs = -1;
  if (timeout)
    waitMs = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, Duration::zero())).count());
  if (!s_->ep) {
    // Without epoll no probe starts; the loop still keeps its timers.
    ::poll(nullptr, 0, waitMs < 0 ? 100 : std::min(waitMs, 100));
    return;
  }
  epoll_event events[32];
  int n = ::epoll_wait(s_->ep.get(), events, 32, waitMs);
  for (int i = 0; i < n; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == kWakeKey) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(s_->wake.get(), &v, sizeof v);
      continue;
    }
    s_->ready(sink, id, events[i].events);
  }
}

void Backend::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s_->wake.get(), &one, sizeof one);
}

// An echo that is never answered ends by the loop's deadline, as the timeout says.
bool Backend::startEcho(Sink&, uint64_t id, const IPAddr& dst, int ttl, uint16_t seq, Duration) {
  State::Op op;
  op.match = EchoMatch{.id = std::nullopt, .seq = seq, .dst = dst, .checkPayload = false};
  op.v6 = Is6(dst);
  // Only a link-local destination is bound to the interface its zone names.
  auto to = toSockAddr(Zone(dst).empty() ? dst.withoutZone() : dst);
  if (!to) return false;
  auto sock = openIcmp(op.v6);
  if (!sock) return false;
  const int fd = sock->fd.get();
  const int hops = ttl & 0xff;
  if (!(op.v6 ? setOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops)
              : setOpt(fd, IPPROTO_IP, IP_TTL, hops)))
    return false;
  if (sock->raw) {
    if (!filterRaw(fd, op.v6)) return false;
  } else if (!(op.v6 ? setOpt(fd, SOL_IPV6, IPV6_RECVERR, 1) : setOpt(fd, SOL_IP, IP_RECVERR, 1))) {
    return false;
  }
  // Kernel receive times keep scheduling delays out of the round trip.
  setOpt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  uint16_t ident = 0;
  if (sock->raw) {
    ident = nextIdentifier();
    op.match.id = ident;
    op.match.checkPayload = true;
  }
  op.raw = sock->raw;
  op.fd = std::move(sock->fd);
  auto packet = op.v6 ? buildEcho6(ident, seq) : buildEcho4(ident, seq);
  clock_gettime(CLOCK_REALTIME, &op.sentAt);
  op.start = Clock::now();
  if (::sendto(fd, packet.data(), packet.size(), 0, to->get(), to->len) < 0) return false;
  return s_->track(id, std::move(op), EPOLLIN);
}

bool Backend::startConnect(Sink& sink, uint64_t id, const IPAddr& ip, int port) {
  // Only a link-local destination is bound to the interface its zone names.
  auto to = toSockAddr(Zone(ip).empty() ? ip.withoutZone() : ip, static_cast<uint16_t>(port));
  if (!to) return false;
  State::Op op;
  op.tcp = true;
  op.fd = Fd(::socket(to->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!op.fd) return false;
  op.start = Clock::now();
  if (::connect(op.fd.get(), to->get(), to->len) == 0) {
    sink.connectDone(id, TCPResult{Clock::now() - op.start, true});
    return true;
  }
  if (errno == ECONNREFUSED) {
    TCPResult r;
    r.refused = true;
    sink.connectDone(id, r);
    return true;
  }
  if (errno != EINPROGRESS) return false;
  return s_->track(id, std::move(op), EPOLLOUT);
}

void Backend::cancel(uint64_t id) {
  s_->take(id);
}

// Nothing the kernel holds outlives its socket: closing them is all.
void Backend::drain(Sink&) {
  s_->ops.clear();
}

}  // namespace velora::probe::detail
