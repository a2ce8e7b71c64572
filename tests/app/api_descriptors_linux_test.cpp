// The dashboard's HTTP server when the process has run out of descriptors (Linux: the
// descriptor limit is lowered for the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "api_fixture.h"
#include "app/http_server.h"

namespace velora::app::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// With every descriptor of the process in use, a waiting connection is turned away at
// once (the accept loop neither spins on it nor leaves it hanging), and the server serves
// again as soon as descriptors are free.
TEST(HttpServerDescriptors, OutOfDescriptorsTurnsConnectionsAwayAndRecovers) {
  http::Server server([](const http::Request&) {
    http::Response r;
    r.body = "ok";
    return r;
  });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().text();

  // The clients' sockets exist before the table fills up; connecting needs no descriptor.
  constexpr int kClients = 3;
  int clients[kClients];
  for (int& fd : clients) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Lower the limit to just above what is open, and take every descriptor left.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    auto start = SteadyClock::now();
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char b[256];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    // Closed (or reset) without an answer, at once rather than at the receive timeout.
    EXPECT_LE(n, 0);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_LT(SteadyClock::now() - start, 2s);
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : clients) ::close(fd);

  RawClient c(*port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  server.stop();
}

}  // namespace
}  // namespace velora::app::testing
