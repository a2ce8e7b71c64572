// The test server as the open internet sees it: the echo cannot be aimed at a third party,
// one client cannot exhaust the handshakes, and a check reaches public addresses only and
// never follows a redirect. Everything runs on loopback; the check's names are resolved by
// a fake resolver, and every socket a check would open is refused before it exists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testserver/check.h"
#include "testserver/fixture.h"
#include "testserver/https.h"
#include "testserver/udp_echo.h"
#include "udpprobe/wire.h"

namespace velora::testserver {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

sockaddr_storage addrOf(const std::string& ip, int port) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  }
  return ss;
}

socklen_t lenOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string textOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return buf;
}

// A UDP socket bound to a loopback address (any free port).
int udpFrom(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto ss = addrOf(ip, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), lenOf(ss)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every datagram waiting on fd, counted; bytes holds the largest one's size.
int drain(int fd, size_t& bytes) {
  int n = 0;
  uint8_t buf[4096];
  for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0; ++n)
    bytes = std::max(bytes, static_cast<size_t>(got));
  return n;
}

TEST(EchoSources, OnlyWhatAProberCouldSendFromIsAnswered) {
  constexpr int kOwn = 8447;
  struct Case {
    const char* ip;
    int port;
    bool answered;
  } cases[] = {
      {"198.51.100.7", 40000, true},
      {"2001:db8::7", 40000, true},
      {"::ffff:198.51.100.7", 40000, true},
      {"198.51.100.7", 1024, true},
      {"198.51.100.7", 1023, false},  // a service's port: echo, chargen, DNS, NTP …
      {"198.51.100.7", 7, false},
      {"198.51.100.7", 19, false},
      {"198.51.100.7", 53, false},
      {"198.51.100.7", 123, false},
      {"198.51.100.7", 0, false},
      {"198.51.100.7", kOwn, false},  // another echo server: they would answer each other
      {"::ffff:198.51.100.7", 123, false},
      {"2001:db8::7", kOwn, false},
      {"0.0.0.0", 40000, false},
      {"255.255.255.255", 40000, false},
      {"224.0.0.1", 40000, false},
      {"239.255.255.250", 40000, false},
      {"::", 40000, false},
      {"ff02::1", 40000, false},
      {"::ffff:224.0.0.1", 40000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answerableSource(addrOf(c.ip, c.port), kOwn), c.answered)
        << c.ip << " port " << c.port;
}

class EchoFlood : public ::testing::Test {
 protected:
  static constexpr int kRate = 20;  // a burst of 40, then 20 a second
  void start(size_t maxSources = 100'000) {
    echo_ = std::make_unique<UdpEcho>(kRate, maxSources);
    auto port = echo_->start({"127.0.0.1"}, 0);
    ASSERT_TRUE(port) << port.error().text();
    to_ = addrOf("127.0.0.1", *port);
  }
  void probe(int fd, uint32_t seq) {
    auto p = udpprobe::encodeProbe(seq, 0);
    (void)!::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to_), lenOf(to_));
  }
  // The most one source may be answered in the time since began.
  static int allowance(SteadyClock::time_point began) {
    double secs = std::chrono::duration<double>(SteadyClock::now() - began).count();
    return 2 * kRate + static_cast<int>(secs * kRate) + 1;
  }

  std::unique_ptr<UdpEcho> echo_;
  sockaddr_storage to_{};
};

// A forged source is one address, sent "from" any number of ports: it is answered at its
// rate in all, never more bytes than each probe had, and other sources are not held back.
TEST_F(EchoFlood, OneAddressIsHeldToItsRateOverAllItsPorts) {
  start();
  auto began = SteadyClock::now();
  std::vector<int> ports;
  for (int i = 0; i < 50; ++i) {
    int fd = udpFrom("127.0.0.2");
    ASSERT_GE(fd, 0);
    ports.push_back(fd);
  }
  int bystander = udpFrom("127.0.0.3");
  ASSERT_GE(bystander, 0);
  // Paced, so that the echo's socket buffer takes every datagram even when a busy machine
  // leaves the echo's thread waiting for tens of milliseconds: what is dropped here must
  // be dropped by the echo's rate, not by the kernel.
  for (int round = 0; round < 20; ++round) {
    for (int fd : ports) probe(fd, static_cast<uint32_t>(round));
    if (round % 4 == 0) probe(bystander, static_cast<uint32_t>(round));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);

  size_t largest = 0;
  int answered = 0;
  for (int fd : ports) answered += drain(fd, largest);
  EXPECT_GE(answered, 2 * kRate);
  EXPECT_LE(answered, allowance(began)) << "1000 probes from 50 ports of one address";
  EXPECT_EQ(largest, udpprobe::kPacketSize);
  size_t b = 0;
  EXPECT_EQ(drain(bystander, b), 5);
  for (int fd : ports) ::close(fd);
  ::close(bystander);
}

// Sources forged by the thousand fill the table of rates; the victim's rate is not
// forgotten to make room, so it gets no fresh burst.
TEST_F(EchoFlood, AFloodOfForgedSourcesDoesNotRefillAVictim) {
  start(256);
  auto began = SteadyClock::now();
  int victim = udpFrom("127.0.0.2");
  ASSERT_GE(victim, 0);
  for (uint32_t i = 0; i < 100; ++i) probe(victim, i);
  std::this_thread::sleep_for(50ms);

  // One socket sends "from" 2000 addresses of the loopback network.
  auto forging = SteadyClock::now();
  int forger = udpFrom("127.0.0.1");
  ASSERT_GE(forger, 0);
  auto p = udpprobe::encodeProbe(1, 0);
  for (int i = 0; i < 2000; ++i) {
    in_pktinfo pi{};
    pi.ipi_spec_dst.s_addr = htonl(0x7F010000u | static_cast<uint32_t>(i + 1));
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof pi)] = {};
    iovec iov{p.data(), p.size()};
    msghdr m{};
    m.msg_name = &to_;
    m.msg_namelen = lenOf(to_);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    ASSERT_EQ(::sendmsg(forger, &m, 0), static_cast<ssize_t>(p.size())) << std::strerror(errno);
    // Paced so the echo's socket buffer takes them all and the table really fills.
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  const bool quick = SteadyClock::now() - forging < 900ms;
  std::this_thread::sleep_for(50ms);
  for (uint32_t i = 0; i < 100; ++i) probe(victim, 100 + i);
  std::this_thread::sleep_for(200ms);

  size_t largest = 0;
  int answered = drain(victim, largest);
  EXPECT_GE(answered, 2 * kRate);
  EXPECT_LE(answered, allowance(began));
  // The forged sources beyond the table were not answered at all (the table is swept
  // at most once a second, so this holds while the forging took less than that).
  if (quick) {
    EXPECT_LE(echo_->echoed(), static_cast<int64_t>(answered + 256));
  }
  EXPECT_GE(echo_->echoed(), static_cast<int64_t>(answered + 200)) << "the table never filled";
  ::close(victim);
  ::close(forger);
}

// Log lines, kept while the object lives.
class LogCapture {
 public:
  LogCapture() {
    saved_ = log::setSinks({[this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }});
  }
  ~LogCapture() { log::setSinks(saved_); }
  int count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::vector<log::Sink> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One client opening connections as fast as it can gets its burst and then its rate;
// the rest are closed before any TLS, and the log gets a line a second, not one each.
TEST(HandshakeFlood, OneClientIsHeldToItsRateOfNewConnections) {
  TempCerts certs;
  ASSERT_TRUE(certs.ok());
  Limits limits;
  limits.handshakesPerSecond = 5;
  limits.handshakeBurst = 10;
  HttpsServer server(limits, [](Exchange& ex) { ex.send(200, "pong\n"); });
  ASSERT_FALSE(server.loadCertificate(certs.cert(), certs.key()));
  auto port = server.start({"::1", "127.0.0.1"}, 0);
  ASSERT_TRUE(port) << port.error().text();
  LogCapture logs;

  auto began = SteadyClock::now();
  constexpr int kFlood = 60;
  std::vector<int> fds;
  auto to = addrOf("::1", *port);
  for (int i = 0; i < kFlood; ++i) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), lenOf(to)), 0);
    fds.push_back(fd);
  }
  // Admitted connections wait for a TLS hello; the others were closed at once. Wait until
  // the server has taken every one from its queue (a slow machine, or the race detector,
  // can leave them there for a while): each is then either admitted or closed.
  auto countOpen = [&] {
    int n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char b;
      bool closed = ::poll(&p, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
      n += !closed;
    }
    return n;
  };
  int open = countOpen();
  for (int i = 0; i < 500 && (kFlood - open) + server.activeConnections() < kFlood; ++i) {
    std::this_thread::sleep_for(20ms);
    open = countOpen();
  }
  double secs = std::chrono::duration<double>(SteadyClock::now() - began).count();
  EXPECT_GE(open, limits.handshakeBurst);
  EXPECT_LE(open, limits.handshakeBurst + static_cast<int>(secs * limits.handshakesPerSecond) + 1);
  EXPECT_LE(server.activeConnections(), open);
  EXPECT_GE(logs.count("connection refused: too many new connections"), 1);
  EXPECT_LE(logs.count("connection refused"), 1) << kFlood - open << " refused";
  // The admitted ones send no TLS at all: their failed handshakes get a line, not one each.
  for (int fd : fds) (void)!::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
  for (int i = 0; i < 100 && server.activeConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.activeConnections(), 0);
  EXPECT_EQ(logs.count("tls handshake failed"), 1);

  // Another client is not held back by the first one's flood.
  auto other = addrOf("127.0.0.1", *port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&other), lenOf(other)), 0);
  std::this_thread::sleep_for(100ms);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a second client was turned away";
  ::close(fd);
  for (int f : fds) ::close(f);
  server.stop();
}

// A resolver that knows a fixed table of names and nothing else.
Resolve fakeResolver(std::map<std::string, std::vector<std::string>> table,
                     std::shared_ptr<std::vector<std::string>> asked) {
  return [table = std::move(table),
          asked](const std::string& host) -> Result<std::vector<sockaddr_storage>> {
    asked->push_back(host);
    auto it = table.find(host);
    if (it == table.end()) return Error("no such host");
    std::vector<sockaddr_storage> out;
    for (const auto& ip : it->second) out.push_back(addrOf(ip, 0));
    return out;
  };
}

TEST(CheckTargets, EveryNonPublicTargetIsRefusedByAddressOrByName) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"loopback.example", {"127.0.0.1"}},
      {"loopback6.example", {"::1"}},
      {"private.example", {"10.0.0.1"}},
      {"private172.example", {"172.16.5.4"}},
      {"private192.example", {"192.168.1.1"}},
      {"shared.example", {"100.64.0.1"}},
      {"metadata.example", {"169.254.169.254"}},
      {"linklocal6.example", {"fe80::1"}},
      {"ula.example", {"fd12:3456::1"}},
      {"multicast.example", {"224.0.0.251"}},
      {"multicast6.example", {"ff02::fb"}},
      {"broadcast.example", {"255.255.255.255"}},
      {"zero.example", {"0.0.0.0"}},
      {"unspecified6.example", {"::"}},
      {"mapped.example", {"::ffff:10.0.0.1"}},
      {"mapped-loopback.example", {"::ffff:127.0.0.1"}},
      {"compatible.example", {"::10.0.0.1"}},
      {"nat64.example", {"64:ff9b::a00:1"}},
      {"nat64-loopback.example", {"64:ff9b::7f00:1"}},
      {"nat64-metadata.example", {"64:ff9b::a9fe:a9fe"}},
      {"nat64-local.example", {"64:ff9b:1::a00:1"}},
      {"6to4.example", {"2002:a00:1::1"}},
      {"teredo.example", {"2001::a00:1"}},
      {"documentation.example", {"192.0.2.1", "2001:db8::1"}},
      {"all-private.example", {"10.0.0.1", "::1", "fe80::1", "::ffff:192.168.0.1"}},
      {"rebind.example.", {"127.0.0.1"}},
  };
  std::vector<std::string> urls;
  for (const auto& [name, addrs] : names) urls.push_back("https://" + name + "/");
  // Addresses written into the URL, in every spelling curl accepts.
  for (const char* u : {
           "http://127.0.0.1/",
           "http://127.1/",
           "http://2130706433/",
           "http://0x7f.1/",
           "http://0177.0.0.1/",
           "http://%31%30.0.0.1/",
           "http://0/",
           "http://user@10.0.0.1/",
           "http://user:pw@192.168.1.1:8080/",
           "https://169.254.169.254/latest/meta-data/",
           "http://[::1]/",
           "http://[::]/",
           "http://[fe80::1%25lo]/",
           "http://[::ffff:127.0.0.1]/",
           "http://[::ffff:7f00:1]/",
           "http://[::ffff:169.254.169.254]/",
           "http://[64:ff9b::10.0.0.1]/",
           "http://[64:ff9b::192.168.0.1]:8080/",
           "http://[64:ff9b::7f00:1]/",
           "http://[2002:c0a8:101::1]/",
           "http://224.0.0.251:5353/",
           "http://[ff02::1]/",
           "http://100.100.100.200/",
       })
    urls.push_back(u);

  auto asked = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> connects;
  CheckOptions o;
  o.resolve = fakeResolver(names, asked);
  o.timeout = 2000ms;
  o.beforeConnect = [&](const sockaddr* to) {
    connects.push_back(textOf(to));
    return false;  // nothing leaves this machine, whatever the check decided
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    connects.clear();
    auto r = checkURL(url, o);
    EXPECT_EQ(r.error, "blocked-target");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(connects.empty()) << "would have connected to " << connects.front();
  }
  // Names were resolved by the fake alone, and only the names.
  for (const auto& host : *asked) EXPECT_TRUE(names.count(host)) << host;
}

TEST(CheckTargets, ANameWithPublicAndPrivateAddressesConnectsToThePublicOnesOnly) {
  auto asked = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> connects;
  CheckOptions o;
  o.resolve =
      fakeResolver({{"mixed.example", {"10.0.0.1", "8.8.8.8", "::1", "::ffff:127.0.0.1"}}}, asked);
  o.timeout = 2000ms;
  o.beforeConnect = [&](const sockaddr* to) {
    connects.push_back(textOf(to));
    return false;  // refused here: the test only watches where the check would go
  };
  auto r = checkURL("http://mixed.example/", o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(connects, std::vector<std::string>{"8.8.8.8"});
}

// A plain HTTP server on loopback that answers every request with one fixed answer, and
// counts the connections it was given.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = addrOf("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), lenOf(a));
    ::listen(fd_, 16);
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
    port_ = ntohs(got.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          req.append(b, static_cast<size_t>(n));
        }
        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
};

TEST(CheckTargets, ARedirectIsReportedNeverFollowed) {
  CannedServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string there = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& location :
         {there, std::string("http://10.0.0.1/"), std::string("http://redirected.example/"),
          std::string("/elsewhere")}) {
      SCOPED_TRACE(std::to_string(status) + " to " + location);
      CannedServer first("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      auto asked = std::make_shared<std::vector<std::string>>();
      std::vector<std::string> connects;
      CheckOptions o;
      // The first server is on loopback, so private targets are allowed here: the
      // redirect is not followed even to where the check could otherwise go.
      o.allowPrivate = true;
      o.resolve = fakeResolver({}, asked);
      o.timeout = 3000ms;
      o.beforeConnect = [&](const sockaddr* to) {
        connects.push_back(textOf(to));
        return textOf(to) == "127.0.0.1";
      };
      auto r = checkURL("http://127.0.0.1:" + std::to_string(first.port()) + "/", o);
      EXPECT_EQ(r.status, status);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(first.accepted(), 1);
      EXPECT_EQ(connects.size(), 1u);
      EXPECT_TRUE(asked->empty());
    }
  }
  EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace velora::testserver
