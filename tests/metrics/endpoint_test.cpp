/*
 * Tests the metrics HTTP endpoint at three levels: listen address parsing and token creation, the
 * choice of reply in answer(), and a running Endpoint reached through real loopback sockets. The
 * socket tests ask for port 0, so the system picks a free one, and they read it back with port()
 * once start() has succeeded. exchange() plays a whole client that reads until the close, while
 * connectTo() hands back an open connection that the test can leave idle.
 */
#include "metrics/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/net.h"

namespace velora::metrics {
namespace {

using namespace std::chrono_literals;

// Builds a request directly, so the answer() tests depend on neither the request parser nor a
// socket.
httpwire::RequestHead head(std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpwire::RequestHead h;
  h.method = std::move(method);
  // The assignment runs right to left: target takes over the string and path is then copied from
  // target, so both hold the same text.
  h.path = h.target = std::move(path);
  h.version = "HTTP/1.1";
  h.headers = std::move(headers);
  return h;
}

TEST(MetricsListen, AddressesAreLiteralsWithAPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool loopback;
  } good[] = {
      {"127.0.0.1:9469", "127.0.0.1", 9469, true}, {"127.0.0.2:1", "127.0.0.2", 1, true},
      {"0.0.0.0:9469", "0.0.0.0", 9469, false},    {"192.168.1.20:0", "192.168.1.20", 0, false},
      {"[::1]:9469", "::1", 9469, true},           {"[::]:9469", "::", 9469, false},
  };
  for (const auto& c : good) {
    auto a = parseListen(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->loopback(), c.loopback) << c.text;
    // text() has to undo the parse, including the brackets that host drops: "[::1]:9469" gives
    // host "::1" and must come out as "[::1]:9469" again.
    EXPECT_EQ(a->text(), c.text);
  }
  // Each entry breaks one rule: a host must be a numeric address rather than a name, only IPv6
  // takes brackets and it must have them, a zone is refused, and the port must be present, all
  // digits and at most 65535.
  for (const char* bad :
       {"", "127.0.0.1", "localhost:9469", "::1:9469", "[127.0.0.1]:80", "127.0.0.1:65536",
        "127.0.0.1:-1", "127.0.0.1:9x", "[::1]9469", "[fe80::1%eth0]:9469", "127.0.0.1:"}) {
    auto a = parseListen(bad);
    EXPECT_FALSE(a) << bad;
    if (!a) {
      EXPECT_NE(a.error().text().find("metrics listen address"), std::string::npos);
    }
  }
}

TEST(MetricsListen, TokensAreFreshAndLong) {
  auto a = newToken(), b = newToken();
  ASSERT_TRUE(a && b);
  // 64 lowercase hex digits spell 32 bytes.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The expected codes fix the order of the checks. With a token required, "/secret" without one
// gives 401 and not 404, so a stranger can't learn which paths exist. A POST with the right token
// passes that check and only then gets 405.
TEST(MetricsAnswer, WhoGetsWhat) {
  const std::string token = "secret-metrics-token";
  const struct {
    const char* name;
    bool required;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"loopback, no token", false, "GET", "/metrics", {}, 200},
      {"loopback, HEAD", false, "HEAD", "/metrics", {}, 200},
      {"loopback, other path", false, "GET", "/", {}, 404},
      {"loopback, POST", false, "POST", "/metrics", {}, 405},
      {"beyond, right token", true, "GET", "/metrics", {{"authorization", "Bearer " + token}}, 200},
      {"beyond, no token", true, "GET", "/metrics", {}, 401},
      {"beyond, other token",
       true,
       "GET",
       "/metrics",
       {{"authorization", "Bearer dashboard"}},
       401},
      {"beyond, token as basic",
       true,
       "GET",
       "/metrics",
       {{"authorization", "Basic " + token}},
       401},
      {"beyond, prefix of it",
       true,
       "GET",
       "/metrics",
       {{"authorization", "Bearer " + token.substr(0, 5)}},
       401},
      {"beyond, twice",
       true,
       "GET",
       "/metrics",
       {{"authorization", "Bearer " + token}, {"authorization", "Bearer " + token}},
       401},
      {"beyond, no path told", true, "GET", "/secret", {}, 401},
      {"beyond, right token, POST",
       true,
       "POST",
       "/metrics",
       {{"authorization", "Bearer " + token}},
       405},
  };
  for (const auto& c : cases) {
    // Counts calls of the render callback, to show that a refused request costs no rendering. HEAD
    // still renders once, although its body stays empty.
    int rendered = 0;
    auto a = answer(head(c.method, c.path, c.headers), c.required, token, [&] {
      ++rendered;
      return std::string("x 1\n");
    });
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(rendered, c.status == 200 ? 1 : 0) << c.name;
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(a.body, "x 1\n") << c.name;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "") << c.name;
    }
  }
  // A listener beyond loopback with no token configured lets nobody in.
  auto a = answer(head("GET", "/metrics", {{"authorization", "Bearer "}}), true, "",
                  [] { return std::string(); });
  EXPECT_EQ(a.status, 401);
}

// Sends text to the port on loopback and reads until the server closes.
std::string exchange(int port, const std::string& text) {
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The marker word stands in for a reply, so a test can tell a refused connection from one that
  // was accepted and then closed, which returns an empty string.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return "connect";
  (void)!net::send(fd.get(), text.data(), text.size());
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p = net::pollEntry(fd.get(), POLLIN);
    // The five seconds apply to each wait and not to the whole exchange. The marker goes after
    // whatever has arrived, so an ends_with check on the reply fails when the server never closes.
    if (net::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
    net::ssize_t n = net::recv(fd.get(), buf, sizeof buf);
    // Zero is the peer's orderly close and a negative value is an error such as a reset; both end
    // the reply with what has been read so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The result of connect is ignored here, so a failure shows up only when the caller uses the
// descriptor. The caller owns the returned Fd, and the server sees an open client for as long as
// it is kept.
Fd connectTo(int port) {
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

TEST(MetricsEndpoint, ServesTheRenderedTextOnLoopback) {
  // Atomic because the callback runs on another thread: the test's own thread is blocked in
  // exchange() while the request is served.
  std::atomic<int> scrapes{0};
  Endpoint ep([&] { return "velora_up " + std::to_string(++scrapes) + "\n"; },
              {.listen = {"127.0.0.1", 0}});
  // start() returns an error object that tests false on success. ASSERT stops the test here, since
  // without a listener the later checks mean nothing.
  ASSERT_FALSE(ep.start());
  ASSERT_GT(ep.port(), 0);
  auto first = exchange(ep.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // "velora_up 1\n" is 12 bytes: nine for the name, then the space, the digit and the line feed.
  EXPECT_NE(first.find("Content-Length: 12\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nvelora_up 1\n")) << first;
  EXPECT_TRUE(exchange(ep.port(), "GET /metrics HTTP/1.1\r\n\r\n").ends_with("velora_up 2\n"));
  EXPECT_TRUE(exchange(ep.port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  // The line that begins with a space is a folded continuation of header A, a form the server must
  // refuse with 400.
  EXPECT_TRUE(exchange(ep.port(), "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n")
                  .starts_with("HTTP/1.1 400"));
  // Four requests were sent but three count: the two scrapes and the 404. The malformed one isn't
  // included.
  EXPECT_EQ(ep.served(), 3);
  ep.stop();
  // With the listener gone the connect itself fails, so exchange() returns its marker and no
  // reply.
  EXPECT_EQ(exchange(ep.port(), "GET /metrics HTTP/1.1\r\n\r\n"), "connect");
}

TEST(MetricsEndpoint, ASilentClientHoldsUpNobodyAndIsCutAtItsDeadline) {
  Endpoint ep([] { return std::string("x 1\n"); }, {.listen = {"127.0.0.1", 0}, .deadline = 300ms});
  ASSERT_FALSE(ep.start());
  Fd silent = connectTo(ep.port());
  // This client stops in the middle of the request line, to show that a few bytes don't save a
  // connection from the deadline.
  Fd halfway = connectTo(ep.port());
  (void)!net::send(halfway.get(), "GET /met", 8);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(exchange(ep.port(), "GET /metrics HTTP/1.1\r\n\r\n").ends_with("x 1\n"));
  // The limit is below the 300 ms deadline on purpose: a server that waited for the stuck clients
  // to be cut before answering would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  // Both are closed by the server once their time is up: the read sees the end.
  for (int fd : {silent.get(), halfway.get()}) {
    pollfd p = net::pollEntry(fd, POLLIN);
    ASSERT_EQ(net::poll(&p, 1, 3000), 1);
    char b;
    // Zero on the very first read means a plain close: neither client is sent an error reply
    // beforehand.
    EXPECT_EQ(net::recv(fd, &b, 1), 0);
  }
}

TEST(MetricsEndpoint, ConnectionsPastTheLimitAreClosedOnArrival) {
  // The 2 s deadline is far longer than the sleeps below, so the first two connections still fill
  // both places when the third arrives.
  Endpoint ep([] { return std::string("x 1\n"); },
              {.listen = {"127.0.0.1", 0}, .deadline = 2s, .maxConnections = 2});
  ASSERT_FALSE(ep.start());
  Fd a = connectTo(ep.port()), b = connectTo(ep.port());
  // Let the server take both before the third arrives.
  std::this_thread::sleep_for(50ms);
  // The connect succeeds and the server then closes without a reply, hence an empty string and not
  // "connect".
  EXPECT_EQ(exchange(ep.port(), "GET /metrics HTTP/1.1\r\n\r\n"), "");
  a.reset();
  b.reset();
  // Gives the server time to notice both closes and free their places; a request sent at once
  // could still be turned away.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exchange(ep.port(), "GET /metrics HTTP/1.1\r\n\r\n").ends_with("x 1\n"));
}

TEST(MetricsEndpoint, ABusyAddressIsTheStartsError) {
  Endpoint first([] { return std::string(); }, {.listen = {"127.0.0.1", 0}});
  ASSERT_FALSE(first.start());
  // Uses the port the system gave the first endpoint, which is still listening, so this bind must
  // collide.
  Endpoint second([] { return std::string(); }, {.listen = {"127.0.0.1", first.port()}});
  auto err = second.start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("bind 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace velora::metrics
