// The probe loop on Windows: one thread owns every probe in flight and waits on an I/O
// completion port, alertably, so that both kinds of completion reach it without a thread
// per probe:
//
// - ICMP echoes go through the IP Helper (IcmpSendEcho2Ex, Icmp6SendEcho2) in their
//   asynchronous form: the request names an APC routine, the call returns at once, and
//   the system queues the routine to the calling thread, the loop's, when the answer or
//   the request's own timeout comes. It runs while the loop waits alertably. The request
//   (handle, options, reply buffer, which also holds the system's status block) stays
//   alive until that routine has run, even when the probe has ended before it.
// - TCP connects are overlapped ConnectEx calls on sockets tied to the completion port;
//   a connect that ends early is cancelled and its socket closed once the system has
//   handed the cancelled operation back.
// - Work from other threads is posted to the same port.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock, which they need.
#include <mswsock.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/sockaddr.h"
#include "base/thread.h"
#include "probe/icmp.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"
#include "probe/loop.h"

namespace velora::probe {
namespace {

using Clock = std::chrono::steady_clock;

// The request options record (IP_OPTION_INFORMATION of a 64-bit process): only TTL is set.
struct IpOptionInformation {
  uint8_t TTL = 0;
  uint8_t TOS = 0;
  uint8_t Flags = 0;
  uint8_t OptionsSize = 0;
  void* OptionsData = nullptr;
};
static_assert(sizeof(IpOptionInformation) == 16);

// The IPv6 socket address the IPv6 send function takes (SOCKADDR_IN6, 28 bytes).
static_assert(sizeof(sockaddr_in6) == 28);

using IcmpApcRoutine = void(NTAPI*)(void* context, IO_STATUS_BLOCK* status, ULONG reserved);
using IcmpCreateFileFn = HANDLE(WINAPI*)();
using IcmpSendEcho2ExFn = DWORD(WINAPI*)(HANDLE handle, HANDLE event, IcmpApcRoutine apc,
                                         void* apcContext, ULONG source, ULONG destination,
                                         void* request, WORD requestSize, IpOptionInformation* opts,
                                         void* reply, DWORD replySize, DWORD timeoutMs);
using Icmp6SendEcho2Fn = DWORD(WINAPI*)(HANDLE handle, HANDLE event, IcmpApcRoutine apc,
                                        void* apcContext, sockaddr_in6* source,
                                        sockaddr_in6* destination, void* request, WORD requestSize,
                                        IpOptionInformation* opts, void* reply, DWORD replySize,
                                        DWORD timeoutMs);
using IcmpParseRepliesFn = DWORD(WINAPI*)(void* reply, DWORD replySize);
using IcmpCloseHandleFn = BOOL(WINAPI*)(HANDLE handle);

// The IP Helper's ICMP functions, bound by name on first use. A function the system does
// not have stays null, and every probe that needs it reads as a timeout.
struct IcmpApi {
  IcmpCreateFileFn createFile = nullptr;
  IcmpSendEcho2ExFn sendEcho2Ex = nullptr;
  IcmpCreateFileFn create6File = nullptr;
  Icmp6SendEcho2Fn send6Echo2 = nullptr;
  IcmpCloseHandleFn closeHandle = nullptr;
  // The asynchronous form hands back the reply buffer alone; these count its replies.
  // Without them a request that completed with bytes in the buffer counts as one reply.
  IcmpParseRepliesFn parseReplies = nullptr;
  IcmpParseRepliesFn parse6Replies = nullptr;

  bool has4() const { return createFile && sendEcho2Ex && closeHandle; }
  bool has6() const { return create6File && send6Echo2 && closeHandle; }
};

template <class Fn>
void bind(HMODULE dll, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

const IcmpApi& icmpApi() {
  static const IcmpApi api = [] {
    IcmpApi a;
    HMODULE dll = LoadLibraryW(L"iphlpapi.dll");
    if (!dll) return a;
    bind(dll, "IcmpCreateFile", a.createFile);
    bind(dll, "IcmpSendEcho2Ex", a.sendEcho2Ex);
    bind(dll, "Icmp6CreateFile", a.create6File);
    bind(dll, "Icmp6SendEcho2", a.send6Echo2);
    bind(dll, "IcmpCloseHandle", a.closeHandle);
    bind(dll, "IcmpParseReplies", a.parseReplies);
    bind(dll, "Icmp6ParseReplies", a.parse6Replies);
    return a;
  }();
  return api;
}

constexpr DWORD kReply4Size = 120;  // ICMP_ECHO_REPLY, payload, status block
constexpr DWORD kReply6Size = 116;  // ICMPV6_ECHO_REPLY, payload, status block

// Completion keys of the port.
constexpr ULONG_PTR kWakeKey = 1;
constexpr ULONG_PTR kConnectKey = 2;

// An ICMP probe ends on the system's own timeout; the loop ends it itself only when the
// answer is this much later than that.
constexpr auto kIcmpGrace = std::chrono::seconds(1);
// How long a loop that goes waits for the system to hand back requests still out.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// ConnectEx is an extension that each socket's provider hands out.
LPFN_CONNECTEX connectExOf(SOCKET s) {
  LPFN_CONNECTEX fn = nullptr;
  GUID guid = WSAID_CONNECTEX;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes,
                 nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

// ConnectEx needs a bound socket: the wildcard address of the family.
bool bindAny(SOCKET s, int family) {
  sockaddr_storage ss{};
  int len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  return ::bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace

// Work handed in from other threads, and the port that wakes the loop for it. Shared
// with the done-callbacks of contexts, which may fire on any thread at any time.
struct Inbox {
  std::mutex mu;
  std::vector<Loop::Task> tasks;
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);

  ~Inbox() {
    if (port) ::CloseHandle(port);
  }

  void push(Loop::Task t) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = tasks.empty();
      tasks.push_back(std::move(t));
    }
    // The loop takes every task waiting each time it wakes: one wake serves a batch.
    if (first && port) ::PostQueuedCompletionStatus(port, 0, kWakeKey, nullptr);
  }
};

struct Loop::Impl {
  struct ConnectRequest;

  // One probe in flight: what to call when it ends, and how to end it.
  struct Op {
    uint64_t id = 0;
    bool tcp = false;
    int seq = 0;
    EchoDone echoDone;
    ConnectDone connectDone;
    Clock::time_point start;
    ConnectRequest* connect = nullptr;  // the connect under way, owned by connects
    std::shared_ptr<Subscription> sub;  // ends the probe when its context ends
    std::optional<std::multimap<Clock::time_point, Task>::iterator> deadline;
  };

  // A probe waiting for its start time: how to start it, and how to end it as lost
  // when its context ends first.
  struct Waiting {
    Task start;
    Task lost;
  };

  // One ICMP request as the system holds it, from the send to its APC routine.
  struct IcmpRequest {
    Impl* impl = nullptr;
    uint64_t id = 0;  // the probe it answers, which may have ended already
    bool v6 = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    IpOptionInformation opts;
    sockaddr_in6 source{};
    sockaddr_in6 destination{};
    std::array<char, kEchoPayload.size()> payload{};
    alignas(16) std::array<uint8_t, std::max(kReply4Size, kReply6Size)> reply{};
    Clock::time_point sentAt;
    Clock::time_point deadline;  // when the system will have answered at the latest
  };

  // One overlapped connect, from ConnectEx to its completion packet. The OVERLAPPED comes
  // first: the packet hands back its address.
  struct ConnectRequest {
    OVERLAPPED ov{};
    uint64_t id = 0;
    SOCKET sock = INVALID_SOCKET;
    ~ConnectRequest() {
      if (sock != INVALID_SOCKET) ::closesocket(sock);
    }
  };

  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::atomic<bool> stop{false};
  std::atomic<int> pending{0};  // probes not yet completed, for inFlight
  // Loop-thread state.
  std::multimap<Clock::time_point, Task> timers;
  std::unordered_map<uint64_t, std::unique_ptr<Op>> ops;
  std::unordered_map<uint64_t, Waiting> waiting;
  // Requests the system still holds, whether or not their probe is still in flight.
  std::unordered_map<IcmpRequest*, std::unique_ptr<IcmpRequest>> echoes;
  std::unordered_map<ConnectRequest*, std::unique_ptr<ConnectRequest>> connects;
  std::atomic<uint64_t> nextId{1};
  std::thread thread;

  Impl() {
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stop = true;
    inbox->push([] {});
    thread.join();
  }

  void run() {
    nameThisThread("velora-probes");
    std::vector<Task> batch;
    OVERLAPPED_ENTRY entries[32];
    while (!stop) {
      DWORD waitMs = INFINITE;
      if (!timers.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
        waitMs = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
      waitOnce(entries, waitMs);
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
    drain(entries);
  }

  // One alertable wait: APC routines of answered echoes run inside it; connect
  // completions come out of it.
  void waitOnce(OVERLAPPED_ENTRY* entries, DWORD waitMs) {
    ULONG n = 0;
    if (!inbox->port) {
      ::SleepEx(waitMs == INFINITE ? 1000 : waitMs, TRUE);
      return;
    }
    if (!::GetQueuedCompletionStatusEx(inbox->port, entries, 32, &n, waitMs, TRUE)) return;
    for (ULONG i = 0; i < n; ++i) {
      if (entries[i].lpCompletionKey == kConnectKey && entries[i].lpOverlapped)
        connected(reinterpret_cast<ConnectRequest*>(entries[i].lpOverlapped));
    }
  }

  // A loop that goes lets the system hand back what it still holds, so that no request
  // memory is freed under it: cancelled connects come back at once, echoes by their
  // timeout at the latest. Probes still in flight are not completed (as on every platform,
  // a loop is kept for as long as its probes).
  void drain(OVERLAPPED_ENTRY* entries) {
    ops.clear();
    waiting.clear();
    timers.clear();
    for (auto& [req, owned] : connects) ::CancelIoEx(reinterpret_cast<HANDLE>(req->sock), &req->ov);
    auto limit = Clock::now() + kDrainLimit;
    for (auto& [req, owned] : echoes) limit = std::max(limit, req->deadline + kIcmpGrace);
    while ((!echoes.empty() || !connects.empty()) && Clock::now() < limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
      waitOnce(entries, static_cast<DWORD>(std::clamp<int64_t>(left, 1, 1000)));
    }
    // Whatever the system never handed back stays with it.
    for (auto& [req, owned] : echoes) (void)owned.release();
    for (auto& [req, owned] : connects) (void)owned.release();
  }

  void addTimer(Clock::time_point when, Task t) { timers.emplace(when, std::move(t)); }

  // Registers an op in flight and the deadline that ends it as lost.
  void track(std::unique_ptr<Op> op, Clock::time_point when) {
    uint64_t id = op->id;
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

  // Ends a probe as lost (deadline or context), if it is still in flight. A request the
  // system still holds stays with it until it comes back.
  void end(uint64_t id) {
    if (auto w = waiting.find(id); w != waiting.end()) {
      Task lost = std::move(w->second.lost);
      waiting.erase(w);
      lost();
      return;
    }
    auto op = take(id);
    if (!op) return;
    if (op->connect) ::CancelIoEx(reinterpret_cast<HANDLE>(op->connect->sock), &op->connect->ov);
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
    auto done = std::move(op.echoDone);
    --pending;
    done(std::move(r));
  }
  void complete(Op& op, TCPResult r) {
    op.sub.reset();
    op.connect = nullptr;
    auto done = std::move(op.connectDone);
    --pending;
    done(r);
  }

  // Takes an op out of the loop, with its deadline.
  std::unique_ptr<Op> take(uint64_t id) {
    auto it = ops.find(id);
    if (it == ops.end()) return nullptr;
    auto op = std::move(it->second);
    ops.erase(it);
    if (op->deadline) timers.erase(*op->deadline);
    return op;
  }

  // The APC routine of an echo request: runs on the loop's thread, in its alertable wait.
  static void NTAPI echoAnswered(void* context, IO_STATUS_BLOCK* status, ULONG) {
    auto* req = static_cast<IcmpRequest*>(context);
    req->impl->answered(req, status);
  }

  void answered(IcmpRequest* req, IO_STATUS_BLOCK* status) {
    const Duration measured = Clock::now() - req->sentAt;
    auto it = echoes.find(req);
    if (it == echoes.end()) return;
    std::unique_ptr<IcmpRequest> owned = std::move(it->second);
    echoes.erase(it);
    // The status block lies in the reply buffer: read it before anything else touches it.
    const bool failed = status && static_cast<ULONG>(status->Status) >= 0xC0000000u;
    const bool filled = status && status->Information > 0;
    const auto& api = icmpApi();
    const auto parse = req->v6 ? api.parse6Replies : api.parseReplies;
    uint32_t replies = 0;
    if (!failed)
      replies = parse ? parse(req->reply.data(), req->v6 ? kReply6Size : kReply4Size) : filled;
    api.closeHandle(req->handle);
    auto op = take(req->id);
    if (!op) return;  // the probe ended before the answer came
    if (failed) return finishLost(*op);
    std::span<const uint8_t> record(req->reply.data(), req->v6 ? kReply6Size : kReply4Size);
    complete(*op, req->v6 ? fromEchoReply6(op->seq, replies, record, measured)
                          : fromEchoReply4(op->seq, replies, record, measured));
  }

  // The completion packet of a connect, answered, refused, failed or cancelled.
  void connected(ConnectRequest* req) {
    auto it = connects.find(req);
    if (it == connects.end()) return;
    std::unique_ptr<ConnectRequest> owned = std::move(it->second);
    connects.erase(it);
    auto op = take(req->id);
    if (!op) return;  // ended before: this is its cancellation coming back
    DWORD bytes = 0, flags = 0;
    const bool ok = ::WSAGetOverlappedResult(req->sock, &req->ov, &bytes, FALSE, &flags) == TRUE;
    const int err = ok ? 0 : ::WSAGetLastError();
    TCPResult r = ok ? TCPResult{Clock::now() - op->start, true} : TCPResult{};
    r.refused = net::connectionRefused(err);
    complete(*op, r);
  }

  void startEcho(uint64_t id, std::shared_ptr<Subscription> sub, const Context& ctx, IPAddr dst,
                 int ttl, int seq, Duration timeout, EchoDone done) {
    auto op = std::make_unique<Op>();
    op->id = id;
    op->sub = std::move(sub);
    op->seq = seq;
    op->echoDone = std::move(done);
    Result lost{.Seq = seq};
    auto fail = [&] { complete(*op, lost); };
    if (dst.empty() || ctx.done()) return fail();
    const auto& api = icmpApi();
    auto req = std::make_unique<IcmpRequest>();
    req->impl = this;
    req->id = id;
    req->v6 = Is6(dst);
    req->opts.TTL = static_cast<uint8_t>(ttl & 0xff);
    std::memcpy(req->payload.data(), kEchoPayload.data(), kEchoPayload.size());
    const uint32_t ms = timeoutMillis(timeout);
    DWORD rc = 0;
    if (!req->v6) {
      auto four = dst.to4();
      if (!four || !api.has4()) return fail();
      req->handle = api.createFile();
      if (req->handle == INVALID_HANDLE_VALUE) return fail();
      ULONG to = 0;
      std::memcpy(&to, four->data(), 4);  // network order, as the address bytes run
      req->sentAt = op->start = Clock::now();
      rc = api.sendEcho2Ex(req->handle, nullptr, &echoAnswered, req.get(), 0, to,
                           req->payload.data(), static_cast<WORD>(req->payload.size()), &req->opts,
                           req->reply.data(), kReply4Size, ms);
    } else {
      if (dst.size() != 16 || !api.has6()) return fail();
      req->handle = api.create6File();
      if (req->handle == INVALID_HANDLE_VALUE || req->handle == nullptr) return fail();
      req->source.sin6_family = AF_INET6;
      req->destination.sin6_family = AF_INET6;
      std::memcpy(&req->destination.sin6_addr, dst.bytes().data(), 16);
      // Only a link-local destination leaves through the interface its zone names.
      if (auto zone = Zone(dst); !zone.empty())
        req->destination.sin6_scope_id = scopeOfZone(zone).value_or(0);
      req->sentAt = op->start = Clock::now();
      rc = api.send6Echo2(req->handle, nullptr, &echoAnswered, req.get(), &req->source,
                          &req->destination, req->payload.data(),
                          static_cast<WORD>(req->payload.size()), &req->opts, req->reply.data(),
                          kReply6Size, ms);
    }
    const DWORD err = ::GetLastError();
    if (rc == 0 && err != ERROR_IO_PENDING) {
      // Refused outright: the system holds nothing and queues no routine.
      api.closeHandle(req->handle);
      return fail();
    }
    req->deadline = op->start + std::chrono::milliseconds(ms);
    const auto when = req->deadline + kIcmpGrace;
    IcmpRequest* key = req.get();
    echoes.emplace(key, std::move(req));
    if (rc != 0) {
      // Answered within the call (the asynchronous form is not meant to): the reply is
      // here already, and the request waits for a routine that may still come.
      std::span<const uint8_t> record(key->reply.data(), key->v6 ? kReply6Size : kReply4Size);
      Duration measured = Clock::now() - key->sentAt;
      return complete(*op, key->v6 ? fromEchoReply6(seq, rc, record, measured)
                                   : fromEchoReply4(seq, rc, record, measured));
    }
    track(std::move(op), when);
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
    if (ip.empty() || port <= 0 || port > 65535 || ctx.done() || !inbox->port) return fail();
    // Only a link-local destination is bound to the interface its zone names.
    auto to = toSockAddr(Zone(ip).empty() ? ip.withoutZone() : ip, static_cast<uint16_t>(port));
    if (!to) return fail();
    auto req = std::make_unique<ConnectRequest>();
    req->id = id;
    int s = net::socket(to->family(), SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return fail();
    req->sock = static_cast<SOCKET>(s);
    LPFN_CONNECTEX connectEx = connectExOf(req->sock);
    if (!connectEx || !bindAny(req->sock, to->family()) ||
        !::CreateIoCompletionPort(reinterpret_cast<HANDLE>(req->sock), inbox->port, kConnectKey, 0))
      return fail();
    op->start = Clock::now();
    if (!connectEx(req->sock, to->get(), to->len, nullptr, 0, nullptr, &req->ov)) {
      const int err = ::WSAGetLastError();
      if (err != ERROR_IO_PENDING) {
        TCPResult r;
        r.refused = net::connectionRefused(err);
        return complete(*op, r);
      }
    }
    // Done at once or under way: either way its packet comes through the port.
    op->connect = req.get();
    ConnectRequest* key = req.get();
    connects.emplace(key, std::move(req));
    const auto when = op->start + std::chrono::duration_cast<Clock::duration>(timeout);
    track(std::move(op), when);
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
