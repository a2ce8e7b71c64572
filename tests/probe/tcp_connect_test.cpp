#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "probe/tcp.h"
#include "probe/tcp_fd.h"

namespace velora::probe {
namespace {

using std::chrono::steady_clock;

// A loopback listener on a port the system picks.
struct Listener {
  Fd fd;
  int port = 0;
  bool ok = false;

  explicit Listener(bool v6, int backlog = 16) {
    fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd.get(), backlog) != 0)
      return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ok = true;
  }
};

const IPAddr kLoop4 = IPAddr::v4(127, 0, 0, 1);
IPAddr loop6() {
  return *ParseAddr("::1");
}

TEST(TCPConnect, DialAddress) {
  struct Case {
    const char* addr;
    int port;
    const char* want;
  } cases[] = {
      {"192.0.2.1", 80, "192.0.2.1:80"},
      {"::ffff:192.0.2.1", 80, "192.0.2.1:80"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"fe80::1%eth0", 443, "[fe80::1%eth0]:443"},
      {"2001:db8::2%eth0", 8443, "[2001:db8::2]:8443"},  // a zone on a global address is unused
      {"fe80::1", 443, "[fe80::1]:443"},
  };
  for (const auto& c : cases) {
    auto ip = ParseAddr(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(dialAddress(*ip, c.port), c.want);
  }
}

TEST(TCPConnect, ConnectsAndSendsNothing) {
  for (bool v6 : {false, true}) {
    Listener l(v6);
    if (!l.ok) {
      EXPECT_TRUE(v6) << "no IPv4 loopback listener";
      continue;
    }
    auto r =
        TCPConnect(Context::background(), v6 ? loop6() : kLoop4, l.port, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok) << (v6 ? "::1" : "127.0.0.1");
    EXPECT_GT(r.connectTime, Duration::zero());

    Fd peer(::accept(l.fd.get(), nullptr, nullptr));
    ASSERT_TRUE(peer);
    pollfd p{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char c;
    EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0)
        << "the connection is closed at once with nothing sent";
  }
}

TEST(TCPConnect, RefusedFailsAtOnce) {
  int port;
  {
    Listener l(false);
    port = l.port;
  }
  auto start = steady_clock::now();
  auto r = TCPConnect(Context::background(), kLoop4, port, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.connectTime, Duration::zero());
  EXPECT_TRUE(r.refused);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15)) << "waited for the deadline";
}

TEST(TCPConnect, BadArguments) {
  EXPECT_FALSE(TCPConnect(Context::background(), IPAddr(), 80, std::chrono::seconds(1)).ok);
  for (int port : {0, -1, 65536})
    EXPECT_FALSE(TCPConnect(Context::background(), kLoop4, port, std::chrono::seconds(1)).ok);
}

// A listener whose accept queue is full drops further connection attempts, so a connect
// to it neither succeeds nor fails until something gives up.
struct Unanswered {
  Listener l{false, 0};
  std::vector<Fd> fillers;
  Unanswered() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    for (int i = 0; i < 4; ++i) {
      Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(std::move(f));
    }
    // Let the handshakes that the queue takes complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST(TCPConnect, EndsAtTheTimeout) {
  Unanswered u;
  auto start = steady_clock::now();
  auto r = TCPConnect(Context::background(), kLoop4, u.l.port, std::chrono::milliseconds(300));
  auto took = steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.refused);
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(TCPConnect, EndsWhenCancelled) {
  Unanswered u;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto start = steady_clock::now();
  auto r = TCPConnect(ctx, kLoop4, u.l.port, std::chrono::seconds(60));
  stopper.join();
  EXPECT_FALSE(r.ok);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velora::probe
