// Name look-ups of a troubleshoot run: the system resolver as the computer is set up, and
// c-ares straight to one public resolver.

#include <ares.h>
#ifndef _WIN32
#include <netdb.h>  // getaddrinfo (ws2tcpip.h on Windows, through base/net.h)
#endif

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/sockaddr.h"
#include "base/thread.h"
#include "diagnose/checks.h"
#include "probe/tcp_fd.h"

namespace velora::diagnose {

namespace {

constexpr Duration kLookupDeadline = 5s;
constexpr int kResolverTimeoutMS = 3000;

IPAddr compact(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return IPAddr(std::span<const uint8_t>(v4->data(), 4));
  return ip;
}

}  // namespace

std::vector<IPAddr> keepFamily(const std::vector<IPAddr>& all, int family) {
  std::vector<IPAddr> want, other;
  for (const auto& ip : all) {
    bool six = ip.is6();
    ((family == 6) == six ? want : other).push_back(compact(ip));
  }
  return want.empty() ? other : want;
}

// Waits for whichever comes first, the worker's answer or the end of lctx, and sorts the outcome
// into addresses, NotFound or Err.
DNSAnswer lookupSystem(const Context& ctx, const std::string& host, int family) {
  DNSAnswer a;
  a.Server = "your DNS";
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that may outlive
  // this call, and the answer is taken only if it comes within the deadline.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddr> ips;
  };
  net::start();  // the system resolver and c-ares use Winsock
  // Shared ownership keeps the mutex and results alive for a worker that finishes after this
  // function has returned; for the same reason the worker captures host by copy.
  auto sh = std::make_shared<Shared>();
  auto start = std::chrono::steady_clock::now();
  std::thread(guardedTask("ts-getaddrinfo", [sh, host] {
    addrinfo hints{};
    // Both families are asked for, so that keepFamily has something to fall back on.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IPAddr> ips;
    for (auto* p = res; rc == 0 && p; p = p->ai_next) {
      auto ip = ipOf(p->ai_addr);
      if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lk(sh->mu);
    sh->done = true;
    sh->rc = rc;
    sh->ips = std::move(ips);
    sh->cv.notify_all();
  })).detach();
  auto [lctx, cancel] = withTimeout(ctx, kLookupDeadline);
  // Taking the mutex before the notify closes the gap between the waiter's test and its sleep,
  // where a wake-up would be lost.
  auto sub = lctx.onDone([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return sh->done || lctx.done(); });
  a.MS = msSince(start);
  // The test is on done rather than lctx, so an answer that lands together with the deadline still
  // counts.
  if (!sh->done) {
    a.Err = "no answer (timed out)";
  } else if (sh->rc == EAI_NONAME
#ifdef EAI_NODATA
             || sh->rc == EAI_NODATA
#endif
  ) {
    a.NotFound = true;
  } else if (sh->rc == EAI_AGAIN) {
    a.Err = "no answer (timed out)";
  } else if (sh->rc != 0) {
    a.Err = "lookup failed";
  } else {
    a.IPs = keepFamily(sh->ips, family);
    if (a.IPs.empty()) a.NotFound = true;
  }
  // The onDone callback takes this mutex, so cancel must not run while it is held: a callback on
  // this thread would deadlock.
  lk.unlock();
  cancel();
  return a;
}

// Drives one c-ares channel with a poll loop on the calling thread. The callback runs inside
// c-ares calls made here, so ans needs no lock.
DNSAnswer lookupPublic(const Context& ctx, const std::string& label, const std::string& resolver,
                       const std::string& host, int family) {
  net::start();  // the system resolver and c-ares use Winsock
  static const int initOK = ares_library_init(ARES_LIB_INIT_ALL);
  DNSAnswer a;
  a.Server = label;
  auto start = std::chrono::steady_clock::now();
  if (initOK != ARES_SUCCESS) {
    a.Err = "lookup failed";
    return a;
  }
  ares_options opts{};
  opts.timeout = kResolverTimeoutMS;
  // If the first try uses its full 3000 ms, about 2 s of the 5 s deadline remain for the second.
  opts.tries = 2;
  // Only DNS, never the hosts file; no search list; nothing from resolv.conf matters but
  // the server set below.
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.flags = ARES_FLAG_NOSEARCH;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS) !=
      ARES_SUCCESS) {
    a.Err = "lookup failed";
    return a;
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> owned(ch,
                                                                                     ares_destroy);
  if (ares_set_servers_ports_csv(ch, resolver.c_str()) != ARES_SUCCESS) {
    a.Err = "lookup failed";
    return a;
  }
  struct Answer {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<IPAddr> ips;
  } ans;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(
      ch, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* an = static_cast<Answer*>(arg);
        an->done = true;
        an->status = status;
        for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
          auto ip = ipOf(n->ai_addr);
          if (!ip.empty()) an->ips.push_back(ip);
        }
        if (res) ares_freeaddrinfo(res);
      },
      &ans);

  auto [lctx, cancel] = withTimeout(ctx, kLookupDeadline);
  probe::ContextWaker waker(lctx);
  while (!ans.done && !lctx.done()) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again on each pass, since c-ares opens and closes sockets as it works.
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) {
        pollfd p{};
        p.fd = socks[i];
        p.events = ev;
        fds.push_back(p);
      }
    }
    if (waker.fd() >= 0) fds.push_back(net::pollEntry(waker.fd(), POLLIN));
    timeval tv{};
    timeval maxTv{0, 200000};
    auto* t = ares_timeout(ch, &maxTv, &tv);
    // Rounds up, so a wait below 1 ms doesn't become 0 and spin. The 200 ms cap gives at most 201,
    // so the loop still notices the end of lctx if the waker has no descriptor.
    int ms = int(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
    net::poll(fds.data(), fds.size(), ms);
    bool any = false;
    for (const auto& p : fds) {
      if (waker.fd() >= 0 && p.fd == static_cast<decltype(p.fd)>(waker.fd())) continue;
      if (p.revents) {
        any = true;
        const auto s = static_cast<ares_socket_t>(p.fd);
        // Errors and hang-ups are passed as readable so that c-ares reads the failure and can act
        // on it.
        ares_process_fd(ch, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? s : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) ? s : ARES_SOCKET_BAD);
      }
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts, resends
  }
  if (!ans.done) {
    // Needed before returning: ans is destroyed before the channel, and a query still pending then
    // would call back into it.
    ares_cancel(ch);  // calls the callback with ARES_ECANCELLED
    // Replaces the cancelled status, which would otherwise be reported as "lookup failed".
    ans.status = ARES_ETIMEOUT;
  }
  cancel();
  a.MS = msSince(start);
  switch (ans.status) {
    case ARES_SUCCESS:
      a.IPs = keepFamily(ans.ips, family);
      if (a.IPs.empty()) a.NotFound = true;
      break;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      a.NotFound = true;
      break;
    case ARES_ETIMEOUT:
      a.Err = "no answer (timed out)";
      break;
    default:
      a.Err = "lookup failed";
  }
  return a;
}

}  // namespace velora::diagnose
