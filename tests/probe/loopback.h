#pragma once

// Loopback sockets and process facts the probe suites need, on both platforms.

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <fstream>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "probe/icmp.h"

namespace velora::probe::loopback {

inline IPAddr loopbackOf(bool v6) {
  return v6 ? *IPAddr::parse("::1") : IPAddr::v4(127, 0, 0, 1);
}

// The port a bound socket holds.
inline int portOfSocket(int fd) {
  SockAddr got;
  got.len = sizeof got.ss;
  if (::getsockname(fd, got.get(), &got.len) != 0) return 0;
  return portOf(got.get());
}

// A loopback listener on a port the system picks.
struct Listener {
  Fd fd;
  int port = 0;
  bool ok = false;

  explicit Listener(bool v6, int backlog = 16) {
    fd.reset(net::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    auto sa = toSockAddr(loopbackOf(v6), 0);
    if (!fd || !sa || ::bind(fd.get(), sa->get(), sa->len) != 0 || ::listen(fd.get(), backlog) != 0)
      return;
    port = portOfSocket(fd.get());
    ok = port != 0;
  }
};

// A listener whose accept queue is full drops further connection attempts, so a connect
// to it neither succeeds nor fails until something gives up.
struct Unanswered {
  Listener l{false, 0};
  std::vector<Fd> fillers;
  Unanswered() {
    auto a = toSockAddr(loopbackOf(false), static_cast<uint16_t>(l.port));
    for (int i = 0; i < 4; ++i) {
      Fd f(net::socket(AF_INET, SOCK_STREAM, 0));
      net::setNonBlocking(f.get());
      ::connect(f.get(), a->get(), a->len);
      fillers.push_back(std::move(f));
    }
    // Let the handshakes that the queue takes complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

// A port on loopback that nothing listens on (bound, read and given back).
inline int freePort(int type) {
  Fd fd(net::socket(AF_INET, type, 0));
  auto sa = toSockAddr(IPAddr::v4(127, 0, 0, 1), 0);
  if (!fd || ::bind(fd.get(), sa->get(), sa->len) != 0) return 0;
  return portOfSocket(fd.get());
}

// Whether this process may send ICMP echoes at all.
inline bool canEcho() {
#ifdef _WIN32
  // The IP Helper needs no privilege on Windows; under Wine it needs what Linux asks of
  // Wine's process (a ping socket, or a raw one as root). Ask it once.
  static const bool can =
      Ping(Context::background(), IPAddr::v4(127, 0, 0, 1), 1, std::chrono::seconds(2)).Kind ==
      ReplyKind::Reply;
  return can;
#else
  // A datagram socket, or a raw one as root.
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    Fd fd(::socket(AF_INET, type, IPPROTO_ICMP));
    if (fd) return true;
  }
  return false;
#endif
}

// True when the Windows program runs under Wine, whose IP Helper has no IPv6 echo (its
// Icmp6CreateFile and Icmp6SendEcho2 are stubs).
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The threads of this process; -1 when they cannot be counted.
inline int threadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
#else
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
#endif
}

}  // namespace velora::probe::loopback
