// velora-tunrelay: makes a TUN device behave like a VPN client's adapter in the lab. The
// computer's default routes point into the device; this process reads each packet that
// comes out of it and sends it on, untouched (TTL included), through a raw socket whose
// firewall mark a routing rule sends the plain way through the home router. Answers come
// back on the ordinary interface. Ends on SIGTERM; the device goes with it.
//
//   velora-tunrelay --dev NAME --mark N [--pid-file PATH]
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "base/fd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "pidfile.h"

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) {
  stopping = 1;
}

using Fd = velora::Fd;

int fail(const char* what) {
  std::fprintf(stderr, "velora-tunrelay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: velora-tunrelay --dev NAME --mark N [--pid-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev, pidFile;
  long mark = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dev") {
      dev = argv[i + 1];
    } else if (a == "--mark") {
      char* end = nullptr;
      mark = std::strtol(argv[i + 1], &end, 0);
      if (*end || mark <= 0) return usage();
    } else if (a == "--pid-file") {
      pidFile = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || dev.empty() || dev.size() >= IFNAMSIZ || mark <= 0) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun.valid()) return fail("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
  if (ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return fail("TUNSETIFF");

  // IPPROTO_RAW sockets take whole IP packets, header included, in both families.
  Fd raw4(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  Fd raw6(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!raw4.valid() || !raw6.valid()) return fail("raw socket");
  auto m = static_cast<uint32_t>(mark);
  if (setsockopt(raw4.get(), SOL_SOCKET, SO_MARK, &m, sizeof m) < 0 ||
      setsockopt(raw6.get(), SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
    return fail("SO_MARK");

  if (!pidFile.empty() && !velora::lab::writePidFile(pidFile)) return 1;

  unsigned char pkt[65536];
  while (!stopping) {
    pollfd p{tun.get(), POLLIN, 0};
    int n = poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    ssize_t got = ::read(tun.get(), pkt, sizeof pkt);
    if (got < 1) continue;
    auto len = static_cast<size_t>(got);
    int version = pkt[0] >> 4;
    if (version == 4 && len >= 20) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, pkt + 16, 4);
      sendto(raw4.get(), pkt, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (version == 6 && len >= 40) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, pkt + 24, 16);
      sendto(raw6.get(), pkt, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  return 0;
}
