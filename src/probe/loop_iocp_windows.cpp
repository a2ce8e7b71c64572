// The probe loop's Windows backend: the loop's thread waits on an I/O completion port,
// alertably, so that both kinds of answer reach it without a thread per probe:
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
// - A wake from another thread is a packet posted to the same port.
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
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/net.h"
#include "base/sockaddr.h"
#include "probe/icmp.h"
#include "probe/icmp_packet.h"
#include "probe/icmp_status.h"
#include "probe/loop_backend.h"

namespace velora::probe::detail {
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

// An ICMP probe ends on the system's own timeout; the loop ends it itself only when the
// answer is this much later than that.
const Duration Backend::kEchoGrace = std::chrono::seconds(1);

struct Backend::State {
  // One ICMP request as the system holds it, from the send to its APC routine.
  struct IcmpRequest {
    State* state = nullptr;
    Sink* sink = nullptr;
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
    Clock::time_point start;
    ~ConnectRequest() {
      if (sock != INVALID_SOCKET) ::closesocket(sock);
    }
  };

  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  // Requests the system still holds, whether or not their probe is still in flight.
  std::unordered_map<IcmpRequest*, std::unique_ptr<IcmpRequest>> echoes;
  std::unordered_map<ConnectRequest*, std::unique_ptr<ConnectRequest>> connects;
  std::unordered_map<uint64_t, ConnectRequest*> connectOf;  // by probe, while it counts

  ~State() {
    if (port) ::CloseHandle(port);
  }

  // One alertable wait: APC routines of answered echoes run inside it; connect
  // completions come out of it.
  void waitOnce(Sink& sink, DWORD waitMs) {
    OVERLAPPED_ENTRY entries[32];
    ULONG n = 0;
    if (!port) {
      ::SleepEx(waitMs == INFINITE ? 1000 : waitMs, TRUE);
      return;
    }
    if (!::GetQueuedCompletionStatusEx(port, entries, 32, &n, waitMs, TRUE)) return;
    for (ULONG i = 0; i < n; ++i) {
      if (entries[i].lpCompletionKey == kConnectKey && entries[i].lpOverlapped)
        connected(sink, reinterpret_cast<ConnectRequest*>(entries[i].lpOverlapped));
    }
  }

  // The APC routine of an echo request: runs on the loop's thread, in its alertable wait.
  static void NTAPI echoAnswered(void* context, IO_STATUS_BLOCK* status, ULONG) {
    auto* req = static_cast<IcmpRequest*>(context);
    req->state->answered(req, status);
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
    // A probe that ended before the answer came is passed over by the loop.
    req->sink->echoDone(req->id, failed ? Result{} : resultOf(*req, replies, measured));
  }

  static Result resultOf(const IcmpRequest& req, uint32_t replies, Duration measured) {
    std::span<const uint8_t> record(req.reply.data(), req.v6 ? kReply6Size : kReply4Size);
    return req.v6 ? fromEchoReply6(0, replies, record, measured)
                  : fromEchoReply4(0, replies, record, measured);
  }

  // The completion packet of a connect, answered, refused, failed or cancelled.
  void connected(Sink& sink, ConnectRequest* req) {
    auto it = connects.find(req);
    if (it == connects.end()) return;
    std::unique_ptr<ConnectRequest> owned = std::move(it->second);
    connects.erase(it);
    auto by = connectOf.find(req->id);
    if (by == connectOf.end() || by->second != req) return;  // its cancellation coming back
    connectOf.erase(by);
    DWORD bytes = 0, flags = 0;
    const bool ok = ::WSAGetOverlappedResult(req->sock, &req->ov, &bytes, FALSE, &flags) == TRUE;
    const int err = ok ? 0 : ::WSAGetLastError();
    TCPResult r = ok ? TCPResult{Clock::now() - req->start, true} : TCPResult{};
    r.refused = net::connectionRefused(err);
    sink.connectDone(req->id, r);
  }
};

Backend::Backend() : s_(std::make_unique<State>()) {}

Backend::~Backend() = default;

void Backend::wait(Sink& sink, std::optional<Duration> timeout) {
  DWORD waitMs = INFINITE;
  if (timeout) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, Duration::zero()));
    waitMs = static_cast<DWORD>(std::clamp<int64_t>(ms.count(), 0, 60'000));
  }
  s_->waitOnce(sink, waitMs);
}

void Backend::wake() {
  if (s_->port) ::PostQueuedCompletionStatus(s_->port, 0, kWakeKey, nullptr);
}

bool Backend::startEcho(Sink& sink, uint64_t id, const IPAddr& dst, int ttl, uint16_t,
                        Duration timeout) {
  // The system numbers its echoes itself; seq stays the loop's.
  const auto& api = icmpApi();
  auto req = std::make_unique<State::IcmpRequest>();
  req->state = s_.get();
  req->sink = &sink;
  req->id = id;
  req->v6 = Is6(dst);
  req->opts.TTL = static_cast<uint8_t>(ttl & 0xff);
  std::memcpy(req->payload.data(), kEchoPayload.data(), kEchoPayload.size());
  const uint32_t ms = timeoutMillis(timeout);
  DWORD rc = 0;
  if (!req->v6) {
    auto four = dst.to4();
    if (!four || !api.has4()) return false;
    req->handle = api.createFile();
    if (req->handle == INVALID_HANDLE_VALUE) return false;
    ULONG to = 0;
    std::memcpy(&to, four->data(), 4);  // network order, as the address bytes run
    req->sentAt = Clock::now();
    rc = api.sendEcho2Ex(req->handle, nullptr, &State::echoAnswered, req.get(), 0, to,
                         req->payload.data(), static_cast<WORD>(req->payload.size()), &req->opts,
                         req->reply.data(), kReply4Size, ms);
  } else {
    if (dst.size() != 16 || !api.has6()) return false;
    req->handle = api.create6File();
    if (req->handle == INVALID_HANDLE_VALUE || req->handle == nullptr) return false;
    req->source.sin6_family = AF_INET6;
    req->destination.sin6_family = AF_INET6;
    std::memcpy(&req->destination.sin6_addr, dst.bytes().data(), 16);
    // Only a link-local destination leaves through the interface its zone names.
    if (auto zone = Zone(dst); !zone.empty())
      req->destination.sin6_scope_id = scopeOfZone(zone).value_or(0);
    req->sentAt = Clock::now();
    rc = api.send6Echo2(req->handle, nullptr, &State::echoAnswered, req.get(), &req->source,
                        &req->destination, req->payload.data(),
                        static_cast<WORD>(req->payload.size()), &req->opts, req->reply.data(),
                        kReply6Size, ms);
  }
  const DWORD err = ::GetLastError();
  if (rc == 0 && err != ERROR_IO_PENDING) {
    // Refused outright: the system holds nothing and queues no routine.
    api.closeHandle(req->handle);
    return false;
  }
  req->deadline = req->sentAt + std::chrono::milliseconds(ms);
  State::IcmpRequest* key = req.get();
  s_->echoes.emplace(key, std::move(req));
  if (rc != 0) {
    // Answered within the call (the asynchronous form is not meant to): the reply is
    // here already, and the request waits for a routine that may still come.
    sink.echoDone(id, State::resultOf(*key, rc, Clock::now() - key->sentAt));
  }
  return true;
}

bool Backend::startConnect(Sink& sink, uint64_t id, const IPAddr& ip, int port) {
  if (!s_->port) return false;
  // Only a link-local destination is bound to the interface its zone names.
  auto to = toSockAddr(Zone(ip).empty() ? ip.withoutZone() : ip, static_cast<uint16_t>(port));
  if (!to) return false;
  auto req = std::make_unique<State::ConnectRequest>();
  req->id = id;
  int s = net::socket(to->family(), SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return false;
  req->sock = static_cast<SOCKET>(s);
  LPFN_CONNECTEX connectEx = connectExOf(req->sock);
  if (!connectEx || !bindAny(req->sock, to->family()) ||
      !::CreateIoCompletionPort(reinterpret_cast<HANDLE>(req->sock), s_->port, kConnectKey, 0))
    return false;
  req->start = Clock::now();
  if (!connectEx(req->sock, to->get(), to->len, nullptr, 0, nullptr, &req->ov)) {
    const int err = ::WSAGetLastError();
    if (err != ERROR_IO_PENDING) {
      TCPResult r;
      r.refused = net::connectionRefused(err);
      sink.connectDone(id, r);
      return true;
    }
  }
  // Done at once or under way: either way its packet comes through the port.
  State::ConnectRequest* key = req.get();
  s_->connectOf[id] = key;
  s_->connects.emplace(key, std::move(req));
  return true;
}

// A connect that ends early is cancelled; its socket closes once the system has handed
// the cancelled operation back. An echo request runs to the system's own timeout.
void Backend::cancel(uint64_t id) {
  auto it = s_->connectOf.find(id);
  if (it == s_->connectOf.end()) return;
  State::ConnectRequest* req = it->second;
  s_->connectOf.erase(it);
  ::CancelIoEx(reinterpret_cast<HANDLE>(req->sock), &req->ov);
}

// Cancelled connects come back at once, echoes by their timeout at the latest.
void Backend::drain(Sink& sink) {
  for (auto& [req, owned] : s_->connects) {
    s_->connectOf.erase(req->id);
    ::CancelIoEx(reinterpret_cast<HANDLE>(req->sock), &req->ov);
  }
  auto limit = Clock::now() + kDrainLimit;
  for (auto& [req, owned] : s_->echoes) limit = std::max(limit, req->deadline + kEchoGrace);
  while ((!s_->echoes.empty() || !s_->connects.empty()) && Clock::now() < limit) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    s_->waitOnce(sink, static_cast<DWORD>(std::clamp<int64_t>(left, 1, 1000)));
  }
  // Whatever the system never handed back stays with it.
  for (auto& [req, owned] : s_->echoes) (void)owned.release();
  for (auto& [req, owned] : s_->connects) (void)owned.release();
  s_->echoes.clear();
  s_->connects.clear();
}

}  // namespace velora::probe::detail
