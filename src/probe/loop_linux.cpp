// The probe loop on Linux: one epoll thread owns the sockets and timers of every probe
// in flight; an eventfd wakes it for new work.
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
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "probe/icmp.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"
#include "probe/loop.h"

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

}  // namespace

// Work handed in from other threads, and the descriptor that wakes the loop for it.
// Shared with the done-callbacks of contexts, which may fire on any thread at any time.
struct Inbox {
  std::mutex mu;
  std::vector<Loop::Task> tasks;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void push(Loop::Task t) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = tasks.empty();
      tasks.push_back(std::move(t));
    }
    // The loop takes every task waiting each time it wakes: one wake serves a batch.
    if (!first) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
};

struct Loop::Impl {
  // One probe in flight: its socket, its deadline and what to call when it ends.
  struct Op {
    uint64_t id = 0;
    Fd fd;
    bool tcp = false;
    // Echo
    bool raw = false, v6 = false;
    int seq = 0;  // the caller's, handed back whole (the wire carries 16 bits of it)
    EchoMatch match;
    timespec sentAt{};
    EchoDone echoDone;
    // Connect
    ConnectDone connectDone;
    Clock::time_point start;
    std::shared_ptr<Subscription> sub;  // ends the probe when its context ends
    std::optional<std::multimap<Clock::time_point, Task>::iterator> deadline;
  };

  // A probe waiting for its start time: how to start it, and how to end it as lost
  // when its context ends first.
  struct Waiting {
    Task start;
    Task lost;
  };

  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  Fd ep{::epoll_create1(EPOLL_CLOEXEC)};
  std::atomic<bool> stop{false};
  std::atomic<int> pending{0};  // probes not yet completed, for inFlight
  // Loop-thread state.
  std::multimap<Clock::time_point, Task> timers;
  std::unordered_map<uint64_t, std::unique_ptr<Op>> ops;
  std::unordered_map<uint64_t, Waiting> waiting;
  std::atomic<uint64_t> nextId{1};
  std::thread thread;

  Impl() {
    if (ep && inbox->wake) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // 0 is the waker; probes are numbered from 1
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, inbox->wake.get(), &ev);
    }
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "velora-probes");
  }

  ~Impl() {
    stop = true;
    inbox->push([] {});
    thread.join();
  }

  void run() {
    std::vector<Task> batch;
    epoll_event events[32];
    while (!stop) {
      int waitMs = -1;
      if (!timers.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
        waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
      int n = ::epoll_wait(ep.get(), events, 32, waitMs);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t v;
          [[maybe_unused]] auto r = ::read(inbox->wake.get(), &v, sizeof v);
          continue;
        }
        ready(id, events[i].events);
      }
      {
        std::lock_guard lk(inbox->mu);
        batch.swap(inbox->tasks);
      }
      for (auto& t : batch) t();
      batch.clear();
      auto now = Clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        Task t = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        t();
      }
    }
  }

  void addTimer(Clock::time_point when, Task t) { timers.emplace(when, std::move(t)); }

  // Registers the op's socket and its deadline.
  void track(std::unique_ptr<Op> op, uint32_t events, Duration timeout) {
    uint64_t id = op->id;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, op->fd.get(), &ev) != 0) {
      finishLost(*op);
      return;
    }
    auto when = op->start + std::chrono::duration_cast<Clock::duration>(timeout);
    // A probe that ends early takes its deadline out, so that the loop does not wake for it.
    op->deadline = timers.emplace(when, [this, id] {
      if (auto it = ops.find(id); it != ops.end()) it->second->deadline.reset();
      end(id);
    });
    ops.emplace(id, std::move(op));
  }

  // The subscription that ends probe id when ctx ends, taken when the probe is handed in
  // so that a probe still waiting for its start time ends at once too.
  std::shared_ptr<Subscription> watch(const Context& ctx, uint64_t id) {
    std::weak_ptr<Inbox> box = inbox;
    auto sub = std::make_shared<Subscription>();
    *sub = ctx.onDone([box, this, id] {
      if (auto b = box.lock()) b->push([this, id] { end(id); });
    });
    return sub;
  }

  // Starts a waiting probe whose time has come.
  void startWaiting(uint64_t id) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    Task start = std::move(it->second.start);
    waiting.erase(it);
    start();
  }

  // Ends a probe as lost (deadline or context), if it is still in flight.
  void end(uint64_t id) {
    if (auto w = waiting.find(id); w != waiting.end()) {
      Task lost = std::move(w->second.lost);
      waiting.erase(w);
      lost();
      return;
    }
    auto it = ops.find(id);
    if (it == ops.end()) return;
    auto op = std::move(it->second);
    ops.erase(it);
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, op->fd.get(), nullptr);
    if (op->deadline) timers.erase(*op->deadline);
    finishLost(*op);
  }

  void finishLost(Op& op) {
    if (op.tcp)
      complete(op, TCPResult{});
    else
      complete(op, Result{.Seq = op.seq});
  }

  void complete(Op& op, Result r) {
    op.sub.reset();  // the last owner: unsubscribes
    op.fd.reset();
    auto done = std::move(op.echoDone);
    --pending;
    done(std::move(r));
  }
  void complete(Op& op, TCPResult r) {
    op.sub.reset();
    op.fd.reset();
    auto done = std::move(op.connectDone);
    --pending;
    done(r);
  }

  // Takes a finished op out of the loop and hands it to the caller.
  std::unique_ptr<Op> take(uint64_t id) {
    auto it = ops.find(id);
    if (it == ops.end()) return nullptr;
    auto op = std::move(it->second);
    ops.erase(it);
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, op->fd.get(), nullptr);
    if (op->deadline) timers.erase(*op->deadline);
    return op;
  }

  void ready(uint64_t id, uint32_t events) {
    auto it = ops.find(id);
    if (it == ops.end()) return;
    Op& op = *it->second;
    if (op.tcp) {
      int err = 0;
      socklen_t len = sizeof err;
      bool ok = ::getsockopt(op.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      if (!ok && !(events & (EPOLLERR | EPOLLHUP))) return;
      Duration elapsed = Clock::now() - op.start;
      auto o = take(id);
      TCPResult r = ok ? TCPResult{elapsed, true} : TCPResult{};
      r.refused = err == ECONNREFUSED;
      complete(*o, r);
      return;
    }
    for (bool errQueue : {true, false}) {
      if (errQueue && !(events & EPOLLERR)) continue;
      if (!errQueue && !(events & EPOLLIN)) continue;
      while (auto got = receiveOne(op.fd.get(), op.raw, op.v6, errQueue, op.match)) {
        if (!got->answer) continue;
        if (got->answer->kind == ReplyKind::Timeout) {
          end(id);
          return;
        }
        Duration elapsed = Clock::now() - op.start;
        Duration rtt = elapsed;
        if (got->stamp) {
          Duration stamped = since(op.sentAt, *got->stamp);
          if (stamped > Duration::zero() && stamped <= elapsed) rtt = stamped;
        }
        Result r{.Seq = op.seq, .From = got->answer->from, .RTT = rtt, .Kind = got->answer->kind};
        auto o = take(id);
        complete(*o, std::move(r));
        return;
      }
    }
  }

  void startEcho(uint64_t id, std::shared_ptr<Subscription> sub, const Context& ctx, IPAddr dst,
                 int ttl, int seq, Duration timeout, EchoDone done) {
    auto op = std::make_unique<Op>();
    op->id = id;
    op->sub = std::move(sub);
    op->seq = seq;
    op->match = EchoMatch{
        .id = std::nullopt, .seq = static_cast<uint16_t>(seq), .dst = dst, .checkPayload = false};
    op->echoDone = std::move(done);
    Result lost{.Seq = seq};
    auto fail = [&] { complete(*op, lost); };
    if (dst.empty() || ctx.done()) return fail();
    op->v6 = Is6(dst);
    // Only a link-local destination is bound to the interface its zone names.
    auto to = toSockAddr(Zone(dst).empty() ? dst.withoutZone() : dst);
    if (!to) return fail();
    auto sock = openIcmp(op->v6);
    if (!sock) return fail();
    const int fd = sock->fd.get();
    const int hops = ttl & 0xff;
    if (!(op->v6 ? setOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops)
                 : setOpt(fd, IPPROTO_IP, IP_TTL, hops)))
      return fail();
    if (sock->raw) {
      if (!filterRaw(fd, op->v6)) return fail();
    } else if (!(op->v6 ? setOpt(fd, SOL_IPV6, IPV6_RECVERR, 1)
                        : setOpt(fd, SOL_IP, IP_RECVERR, 1))) {
      return fail();
    }
    // Kernel receive times keep scheduling delays out of the round trip.
    setOpt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
    uint16_t ident = 0;
    if (sock->raw) {
      ident = nextIdentifier();
      op->match.id = ident;
      op->match.checkPayload = true;
    }
    op->raw = sock->raw;
    op->fd = std::move(sock->fd);
    auto packet = op->v6 ? buildEcho6(ident, op->match.seq) : buildEcho4(ident, op->match.seq);
    clock_gettime(CLOCK_REALTIME, &op->sentAt);
    op->start = Clock::now();
    if (::sendto(fd, packet.data(), packet.size(), 0, to->get(), to->len) < 0) return fail();
    track(std::move(op), EPOLLIN, std::chrono::milliseconds(timeoutMillis(timeout)));
  }

  void startConnect(uint64_t id, std::shared_ptr<Subscription> sub, const Context& ctx, IPAddr ip,
                    int port, Duration timeout, ConnectDone done) {
    auto op = std::make_unique<Op>();
    op->id = id;
    op->sub = std::move(sub);
    op->tcp = true;
    op->connectDone = std::move(done);
    op->start = Clock::now();
    auto fail = [&] { complete(*op, TCPResult{}); };
    if (ip.empty() || port <= 0 || port > 65535 || ctx.done()) return fail();
    // Only a link-local destination is bound to the interface its zone names.
    auto to = toSockAddr(Zone(ip).empty() ? ip.withoutZone() : ip, static_cast<uint16_t>(port));
    if (!to) return fail();
    op->fd = Fd(::socket(to->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!op->fd) return fail();
    if (::connect(op->fd.get(), to->get(), to->len) == 0) {
      Duration elapsed = Clock::now() - op->start;
      return complete(*op, TCPResult{elapsed, true});
    }
    if (errno == ECONNREFUSED) {
      TCPResult r;
      r.refused = true;
      return complete(*op, r);
    }
    if (errno != EINPROGRESS) return fail();
    track(std::move(op), EPOLLOUT, timeout);
  }
};

Loop::Loop() : impl_(std::make_shared<Impl>()) {}

Loop::~Loop() = default;

Loop& Loop::shared() {
  static auto* loop = new Loop();  // never destroyed: probes may complete during exit
  return *loop;
}

void Loop::after(Duration delay, Task fn) {
  if (delay <= Duration::zero()) {
    impl_->inbox->push(std::move(fn));
    return;
  }
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  Impl* impl = impl_.get();
  impl_->inbox->push(
      [impl, when, fn = std::move(fn)]() mutable { impl->addTimer(when, std::move(fn)); });
}

// A probe is handed to the loop at once and waits there for its start time; its context
// is watched from the moment it is handed in.
void Loop::echo(const Context& ctx, Duration delay, const IPAddr& dst, int ttl, int seq,
                Duration timeout, EchoDone done) {
  ++impl_->pending;
  Impl* impl = impl_.get();
  const uint64_t id = impl->nextId++;
  auto sub = impl->watch(ctx, id);
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  impl->inbox->push(
      [impl, id, when, sub, ctx, dst, ttl, seq, timeout, done = std::move(done)]() mutable {
        auto shared = std::make_shared<EchoDone>(std::move(done));
        impl->waiting[id] = Impl::Waiting{
            [=] { impl->startEcho(id, sub, ctx, dst, ttl, seq, timeout, std::move(*shared)); },
            [=] {
              --impl->pending;
              (*shared)(Result{.Seq = seq});
            }};
        impl->addTimer(when, [impl, id] { impl->startWaiting(id); });
      });
}

void Loop::connect(const Context& ctx, Duration delay, const IPAddr& ip, int port, Duration timeout,
                   ConnectDone done) {
  ++impl_->pending;
  Impl* impl = impl_.get();
  const uint64_t id = impl->nextId++;
  auto sub = impl->watch(ctx, id);
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  impl->inbox->push(
      [impl, id, when, sub, ctx, ip, port, timeout, done = std::move(done)]() mutable {
        auto shared = std::make_shared<ConnectDone>(std::move(done));
        impl->waiting[id] = Impl::Waiting{
            [=] { impl->startConnect(id, sub, ctx, ip, port, timeout, std::move(*shared)); },
            [=] {
              --impl->pending;
              (*shared)(TCPResult{});
            }};
        impl->addTimer(when, [impl, id] { impl->startWaiting(id); });
      });
}

int Loop::inFlight() const {
  return impl_->pending;
}

}  // namespace velora::probe
