// The dashboard's HTTP server on loopback: the whole request is bounded by one deadline,
// so a client that drips bytes cannot hold a connection, while a prompt client keeps its
// connection across requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/http_server.h"
#include "base/net.h"

namespace velora::app::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deadline these tests give the server; the shipped one is Limits{}.requestDeadline.
constexpr auto kDeadline = 1500ms;

class Drip {
 public:
  explicit Drip(int port) {
    fd_ = net::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Drip() { net::close(fd_); }
  Drip(const Drip&) = delete;
  Drip& operator=(const Drip&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return net::send(fd_, s.data(), s.size()) == static_cast<net::ssize_t>(s.size());
  }
  // Sends text one byte per pause until the server closes the connection or the text ends.
  void drip(const std::string& text, std::chrono::milliseconds pause) {
    for (char ch : text) {
      if (closed()) return;
      if (!send(std::string(1, ch))) return;
      std::this_thread::sleep_for(pause);
    }
  }
  // Whether the server has closed its side (what it sent before is kept in got).
  bool closed() {
    for (;;) {
      pollfd p = net::pollEntry(fd_, POLLIN);
      if (net::poll(&p, 1, 0) <= 0) return false;
      char b[4096];
      net::ssize_t n = net::recv(fd_, b, sizeof b);
      if (n <= 0) return true;
      got.append(b, static_cast<size_t>(n));
    }
  }
  // Waits up to within for the server to close; true when it did.
  bool waitClosed(std::chrono::milliseconds within) {
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
      if (closed()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until got holds text.
  bool waitFor(const std::string& text) {
    auto end = Clock::now() + 5s;
    while (got.find(text) == std::string::npos && Clock::now() < end) {
      if (closed()) break;
      std::this_thread::sleep_for(10ms);
    }
    return got.find(text) != std::string::npos;
  }

  std::string got;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HttpServerDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    Limits limits;
    limits.requestDeadline = kDeadline;
    server_ = std::make_unique<Server>(
        [](const Request& r) {
          Response resp;
          resp.body = r.method + " " + r.target + " " + r.body;
          return resp;
        },
        limits);
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
  }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST(HttpServerLimits, ShippedDeadline) {
  EXPECT_EQ(Limits{}.requestDeadline, 30s);
}

TEST_F(HttpServerDeadline, ASlowDripIsCutOffAtTheDeadline) {
  struct Case {
    const char* name;
    std::string text;  // dripped one byte per pause, never finished within the deadline
  } cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 'a')},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drip d(port_);
    ASSERT_TRUE(d.connected());
    auto start = Clock::now();
    // A byte every 100 ms: far more often than the deadline, which a timer that starts
    // again with every byte would never reach.
    d.drip(c.text, 100ms);
    ASSERT_TRUE(d.waitClosed(5s));
    auto took = Clock::now() - start;
    EXPECT_GE(took, kDeadline - 100ms);
    EXPECT_LT(took, kDeadline + 1s);
    EXPECT_EQ(d.got.rfind("HTTP/1.1 408 ", 0), 0u) << d.got;
  }
}

TEST_F(HttpServerDeadline, AnIdleConnectionIsClosedWithoutAWord) {
  Drip d(port_);
  ASSERT_TRUE(d.connected());
  auto start = Clock::now();
  ASSERT_TRUE(d.waitClosed(5s));
  EXPECT_LT(Clock::now() - start, kDeadline + 1s);
  EXPECT_EQ(d.got, "");
}

TEST_F(HttpServerDeadline, EachRequestOfAKeptConnectionHasADeadlineOfItsOwn) {
  Drip d(port_);
  ASSERT_TRUE(d.connected());
  // Three prompt requests spread over more than the deadline all get their answer.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(kDeadline * 2 / 3);
    std::string target = "/r" + std::to_string(i);
    ASSERT_TRUE(d.send("POST " + target + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_TRUE(d.waitFor("POST " + target + " ok")) << d.got;
  }
  EXPECT_FALSE(d.closed());
}

}  // namespace
}  // namespace velora::app::http
