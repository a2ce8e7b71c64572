// UDP and TCP trace rounds over ordinary sockets, which Linux alone offers (the error
// queue), to loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe/trace.h"

namespace velora::probe {
namespace {

// A port on loopback that nothing listens on (bound, read and given back), or one that a
// listening TCP socket holds while the test runs.
int freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(TraceRoundSystem, TheDestinationAnswersOverUDPAndTCPOnLoopback) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int open = ntohs(a.sin_port);

  struct Case {
    const char* what;
    const char* proto;
    int port;
  } cases[] = {
      {"a UDP port unreachable", "udp", freePort(SOCK_DGRAM)},
      {"a TCP SYN-ACK", "tcp", open},
      {"a TCP reset", "tcp", freePort(SOCK_STREAM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [hops, err] =
        TraceRoundSystem(Context::background(), IPAddr::v4(127, 0, 0, 1), c.proto, c.port, 20);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].TTL, 1);
    EXPECT_EQ(hops[0].Kind, ReplyKind::Reply);
    EXPECT_EQ(hops[0].Addr.text(), "127.0.0.1");
    EXPECT_GT(hops[0].RTT, Duration::zero());
  }
  close(listener);

  // IPv6 loopback too, when the machine has it.
  auto [hops6, err6] =
      TraceRoundSystem(Context::background(), *ParseAddr("::1"), "udp", freePort(SOCK_DGRAM), 20);
  if (!err6) {
    ASSERT_EQ(hops6.size(), 1u);
    EXPECT_EQ(hops6[0].Kind, ReplyKind::Reply);
    EXPECT_EQ(hops6[0].Addr.text(), "::1");
  }
}

TEST(TraceRoundSystem, RefusesOtherProtocolsAndEndsWithTheContext) {
  auto [hops, err] =
      TraceRoundSystem(Context::background(), IPAddr::v4(127, 0, 0, 1), "sctp", 1, 20);
  EXPECT_TRUE(hops.empty());
  EXPECT_EQ(err.text(), "probe: sctp tracing not supported");
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto [none, ended] = TraceRoundSystem(ctx, IPAddr::v4(127, 0, 0, 1), "udp", 0, 20);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ended.text(), "context canceled");
}

}  // namespace
}  // namespace velora::probe
