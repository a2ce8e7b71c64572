/*
 * Exercises the blocking TCP connect probe against loopback sockets: success, refusal, bad
 * arguments, timeout and cancellation. Listeners on ports the system picks stand in for an open
 * port, a port just closed, and one whose full queue leaves a connect hanging. The timing checks
 * use wide upper bounds, so that they tell an early end from a wait for the deadline without
 * depending on a fast machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"
#include "probe/tcp.h"
#include "probe/tcp_fd.h"

namespace velora::probe {
namespace {

using loopback::Listener;
using loopback::Unanswered;
using std::chrono::steady_clock;

const IPAddr kLoop4 = IPAddr::v4(127, 0, 0, 1);
IPAddr loop6() {
  return *ParseAddr("::1");
}

// IPv6 text goes in brackets to keep its colons apart from the port, and an IPv4-mapped address is
// written as plain IPv4. The zone survives only on the link-local address.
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
      // A machine may lack IPv6 loopback, so only a missing IPv4 listener counts as a failure.
      EXPECT_TRUE(v6) << "no IPv4 loopback listener";
      continue;
    }
    auto r =
        TCPConnect(Context::background(), v6 ? loop6() : kLoop4, l.port, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok) << (v6 ? "::1" : "127.0.0.1");
    EXPECT_GT(r.connectTime, Duration::zero());

    // The handshake completes in the listener's queue, so the connection can still be accepted
    // after the probe has returned.
    Fd peer(net::accept(l.fd.get()));
    ASSERT_TRUE(peer);
    pollfd p = net::pollEntry(peer.get(), POLLIN);
    ASSERT_EQ(net::poll(&p, 1, 10'000), 1);
    char c;
    // A return of 0 is the end of the stream; a single byte sent by the probe would give 1
    // instead.
    EXPECT_EQ(net::recv(peer.get(), &c, 1), 0)
        << "the connection is closed at once with nothing sent";
  }
}

TEST(TCPConnect, RefusedFailsAtOnce) {
  int port;
  {
    // The listener closes at the end of this scope, which leaves a port number that refuses
    // connections.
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

TEST(TCPConnect, EndsAtTheTimeout) {
  Unanswered u;
  auto start = steady_clock::now();
  auto r = TCPConnect(Context::background(), kLoop4, u.l.port, std::chrono::milliseconds(300));
  auto took = steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.refused);
  // The 10 ms below the 300 ms timeout allow for coarse timers.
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
  // The 60 s timeout lies beyond the 30 s bound below, so only the cancel from the other thread
  // can end the call in time.
  auto r = TCPConnect(ctx, kLoop4, u.l.port, std::chrono::seconds(60));
  stopper.join();
  EXPECT_FALSE(r.ok);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velora::probe
