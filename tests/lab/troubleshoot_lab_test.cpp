// The troubleshooter in the lab: one fault per row, and the verdict title a user would read.
// Each row runs velora-probe troubleshoot in the computer, as the page's run would go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../probe/http_test_server.h"
#include "lab.h"
#include "lab_testserver.h"

namespace velora::lab {
namespace {

using nlohmann::json;

class TroubleshootLab : public Suite {};

json troubleshoot(std::vector<std::string> args) {
  // velora-probe reads a running agent's last minute from the data folder: an empty one
  // here, so that every verdict comes from the run's own checks.
  static const std::string noAgent = [] {
    char dir[] = "/tmp/velora-ts-lab-XXXXXX";
    return std::string(mkdtemp(dir) ? dir : "/nonexistent");
  }();
  setenv("VL_DATA_DIR", noAgent.c_str(), 1);
  std::vector<std::string> argv = {binaryDir() + "/tools/probe/velora-probe", "troubleshoot"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = exec(argv, std::chrono::seconds(100));
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out;
  if (!j.is_object()) return json::object();
  // A bad verdict is a failed measurement: exit status 1 and its title as "error".
  const json verdict = j.value("verdict", json::object());
  const bool bad = !j.contains("verdict") || verdict.value("level", "") == "bad";
  EXPECT_EQ(r.status, bad ? 1 : 0) << r.out;
  if (bad) {
    EXPECT_EQ(j.value("error", ""), verdict.value("title", "no verdict")) << r.out;
  }
  return j;
}

// The computer's own firewall drops its TCP connections to "ADDR PORT" (until the table
// vltroubleshoot is deleted), as security software blocking one site would.
bool dropFromComputer(const std::string& addrPort) {
  auto sp = addrPort.find(' ');
  return exec({"nft", "add", "table", "inet", "vltroubleshoot"}).status == 0 &&
         exec({"nft", "add chain inet vltroubleshoot out { type filter hook output priority 0; }"})
                 .status == 0 &&
         exec({"nft", "add", "rule", "inet", "vltroubleshoot", "out", "ip", "daddr",
               addrPort.substr(0, sp), "tcp", "dport", addrPort.substr(sp + 1), "drop"})
                 .status == 0;
}

struct Row {
  const char* fault;                // what is wrong
  std::vector<std::string> faults;  // scripts/lab fault … (each one command)
  std::vector<std::string> args;    // velora-probe troubleshoot …
  std::string title;                // the verdict a user reads
  bool namesLoss = false;           // instead: any title naming the loss, none the distance
};

// A verdict about lost packets, wherever it places them.
bool namesLoss(const std::string& title) {
  for (const char* w : {"loss", "losing packets", "dropping packets", "being lost"})
    if (title.find(w) != std::string::npos) return title.find("far away") == std::string::npos;
  return false;
}

TEST_F(TroubleshootLab, ScenarioTable) {
  // The regional servers may check the lab's own addresses, which are documentation ranges.
  pid_t server = startTestServer({"--allow-private-targets"});
  ASSERT_GT(server, 0) << "the test server did not start";
  const std::string site = "https://agent-sjc.velora-lab.test";
  const std::vector<Row> rows = {
      {"a healthy site",
       {},
       {site + "/agent/v1/ping"},
       "agent-sjc.velora-lab.test is reachable from your connection"},
      {"a name no resolver knows",
       {},
       {"nosuch.velora-lab.test"},
       "nosuch.velora-lab.test doesn't exist"},
      {"a page the site does not have",
       {},
       {site + "/no-such-page"},
       "agent-sjc.velora-lab.test works — but that page doesn't exist"},
      {"a port that refuses",
       {},
       {"agent-sjc.velora-lab.test:8443"},
       "agent-sjc.velora-lab.test refuses connections from your network"},
      // The test server answers on every address of the lab's internet, with its own
      // certificate: for example.com that is a certificate for other names.
      {"a certificate for another name",
       {},
       {"https://example.com/"},
       "example.com presents a certificate for a different name"},
      // Nothing serves plain web there, and the regional servers cannot reach it either.
      {"a site down from here and from every region",
       {},
       {"http://example.com/"},
       "example.com is down from everywhere we checked"},
      {"loss on the home link",
       {"loss lan 60"},
       {"--no-regions", "--rounds", "15", "https://203.0.113.11/agent/v1/ping"},
       "Packet loss starts between this computer and your router"},
      {"loss past the router",
       {"loss wan 60"},
       {"--no-regions", "--rounds", "15", "https://203.0.113.11/agent/v1/ping"},
       "Packet loss starts inside your ISP's network"},
      // A fifth of the packets lost toward the computer: a connect waits for a resent SYN
      // and some pings go unanswered, which must not read as a site far away.
      {"20 % loss on the home link",
       {"loss lan 20"},
       {"--no-regions", site + "/agent/v1/ping"},
       "",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    for (const auto& f : row.faults) {
      std::vector<std::string> words;
      for (size_t s = 0, e; s <= f.size(); s = e + 1) {
        e = f.find(' ', s);
        if (e == std::string::npos) e = f.size();
        words.push_back(f.substr(s, e - s));
      }
      ASSERT_TRUE(fault(words)) << f;
    }
    auto r = troubleshoot(row.args);
    if (!row.faults.empty()) {
      ASSERT_TRUE(fault({"clear"}));
    }
    const auto title = r.value("/verdict/title"_json_pointer, std::string());
    if (row.namesLoss) {
      EXPECT_TRUE(namesLoss(title)) << r.dump(1);
      std::printf("[ figure ] %s: \"%s\" · route: %s\n", row.fault, title.c_str(),
                  r.value("/steps/5/detail"_json_pointer, std::string()).c_str());
    } else {
      EXPECT_EQ(title, row.title) << r.dump(1);
    }
    EXPECT_FALSE(r.value("running", true));
    EXPECT_LE(r.value("tookS", 99.0), 75.0);
    if (row.faults.empty() && row.title.find("reachable") != std::string::npos) {
      EXPECT_LT(r.value("tookS", 99.0), 20.0) << "a healthy site takes under 20 s";
    }
    std::printf("[ figure ] %s: %.1f s\n", row.fault, r.value("tookS", 0.0));
  }
  stopTestServer(server);
}

// ── Sites and resolvers of the second table ──

// A bound socket of the given type on addr:port (IPv4), or -1.
int listenOn(int type, const char* addr, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves on a socket until stopped: each readable turn calls fn.
class Loop {
 public:
  Loop(int fd, std::function<void(int)> fn) : fd_(fd) {
    t_ = std::thread([this, fn = std::move(fn)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) fn(fd_);
      }
    });
  }
  ~Loop() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The computer's own resolver, in place of the one the lab gives it: it says a name does
// not exist, answers 0.0.0.0 (a filter's sinkhole), or says nothing.
enum class UserDNS { Lab, NotFound, Sinkhole, Silent };

void answerDNS(int fd, UserDNS mode) {
  uint8_t q[512];
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  auto n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 12 || mode == UserDNS::Silent) return;
  size_t p = 12;
  while (p < size_t(n) && q[p] != 0) p += q[p] + 1;
  p++;
  if (p + 4 > size_t(n)) return;
  uint16_t qtype = uint16_t(q[p] << 8 | q[p + 1]);
  p += 4;
  std::vector<uint8_t> out(q, q + p);
  out[2] = 0x81;
  out[3] = mode == UserDNS::NotFound ? 0x83 : 0x80;
  for (int i = 6; i < 12; i++) out[i] = 0;
  if (mode == UserDNS::Sinkhole && qtype == 1) {
    out[7] = 1;
    uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0};
    out.insert(out.end(), rr, rr + sizeof rr);
  }
  ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
}

// A service that is not a website: it greets every connection with a banner.
void greet(int fd) {
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
  [[maybe_unused]] auto w = ::write(c, banner, sizeof banner - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(c);
}

testkit::TestResponse site(const testkit::TestRequest& r) {
  if (r.target.rfind("/status/", 0) == 0)
    return testkit::TestResponse::with(std::stoi(r.target.substr(8)));
  if (r.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  return testkit::TestResponse::with(200, "<p>hello</p>");
}

struct SiteRow {
  const char* fault;
  UserDNS dns;
  std::string identity;  // the certificate on port 443: good, expired, foreign, or none
  std::vector<std::string> args;
  std::string title;
  bool regions = false;   // ask the regional servers (the test server then runs)
  std::string drop = "";  // "ADDR PORT" the computer's firewall drops
};

TEST_F(TroubleshootLab, SitesAndResolvers) {
  testkit::TestCA ca("Velora Lab Sites CA");
  testkit::TestCA foreignCA("Corporate Inspection CA");
  testkit::TempDir dir;
  ASSERT_EQ(run({script(), "trust", ca.writePem(dir.path())}).status, 0);
  std::map<std::string, testkit::TLSIdentity> ids = {
      {"good", ca.issue("DNS:example.com,DNS:www.example.com")},
      {"expired", ca.issueExpired("example.com")},
      {"foreign", foreignCA.issue("DNS:example.com,DNS:www.example.com")},
  };

  std::unique_ptr<testkit::TestHTTPServer> plain, secure;
  std::unique_ptr<Loop> service, resolver;
  std::atomic<UserDNS> dnsMode{UserDNS::Lab};
  ASSERT_TRUE(inNamespace(nsName("internet"), [&] {
    testkit::TestServerOptions o;
    o.anyAddress = true;
    o.port = 80;
    plain = std::make_unique<testkit::TestHTTPServer>(site, o);
    int fd = listenOn(SOCK_STREAM, "0.0.0.0", 8022);
    if (fd >= 0) service = std::make_unique<Loop>(fd, greet);
  }));
  ASSERT_TRUE(service);
  ASSERT_TRUE(inNamespace(nsName("home"), [&] {
    int fd = listenOn(SOCK_DGRAM, kHome4, 53);
    if (fd >= 0)
      resolver = std::make_unique<Loop>(fd, [&](int s) { answerDNS(s, dnsMode.load()); });
  }));
  ASSERT_TRUE(resolver);

  const std::string resolvConf = "/etc/netns/" + kNamespace + "/resolv.conf";
  std::stringstream saved;
  saved << std::ifstream(resolvConf).rdbuf();

  const std::vector<SiteRow> rows = {
      {"the user's DNS alone says the name does not exist",
       UserDNS::NotFound,
       "good",
       {"www.example.com"},
       "Your DNS says www.example.com doesn't exist — but it does"},
      {"the user's DNS is down while the public resolvers answer",
       UserDNS::Silent,
       "good",
       {"www.example.com"},
       "Your DNS server isn't answering"},
      {"the user's DNS sinkholes the name",
       UserDNS::Sinkhole,
       "good",
       {"www.example.com"},
       "www.example.com is blocked by your DNS"},
      {"a site that wants a sign-in",
       UserDNS::Lab,
       "good",
       {"https://example.com/status/401"},
       "example.com is reachable and answering"},
      {"a site that limits requests",
       UserDNS::Lab,
       "good",
       {"https://example.com/status/429"},
       "example.com is limiting requests"},
      {"a site with server errors",
       UserDNS::Lab,
       "good",
       {"https://example.com/status/500"},
       "example.com returns errors for you"},
      {"a server slow to first byte",
       UserDNS::Lab,
       "good",
       {"https://example.com/slow"},
       "example.com is slow — not your connection"},
      {"an expired certificate",
       UserDNS::Lab,
       "expired",
       {"https://example.com/"},
       "example.com's security certificate has expired"},
      {"a certificate from an unknown issuer (interception)",
       UserDNS::Lab,
       "foreign",
       {"https://example.com/"},
       "Your connection to example.com is being intercepted"},
      {"a plain-web-only site",
       UserDNS::Lab,
       "none",
       {"example.com"},
       "example.com only works as plain web (http), not secure"},
      {"a non-web service on a port",
       UserDNS::Lab,
       "none",
       {"example.com:8022"},
       "Port 8022 on example.com is open — it's a service, not a website"},
      {"a site that does not answer",
       UserDNS::Lab,
       "none",
       {"https://203.0.113.99/"},
       "203.0.113.99 can't be reached from your network"},
      // Something on this computer drops the site, while the regional servers load it.
      {"a site failing only from here",
       UserDNS::Lab,
       "none",
       {"http://203.0.113.81/"},
       "203.0.113.81 can't be reached from your network",
       true,
       "203.0.113.81 80"},
  };
  pid_t regionServer = -1;
  std::string current = "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    if (row.identity != current) {
      secure.reset();
      current = row.identity;
      if (current != "none") {
        ASSERT_TRUE(inNamespace(nsName("internet"), [&] {
          testkit::TestServerOptions o;
          o.anyAddress = true;
          o.port = 443;
          o.tls = &ids.at(current);
          secure = std::make_unique<testkit::TestHTTPServer>(site, o);
        }));
      }
    }
    dnsMode = row.dns;
    std::ofstream(resolvConf) << (row.dns == UserDNS::Lab ? saved.str()
                                                          : "nameserver 192.168.50.1\n");
    auto args = row.args;
    if (!row.regions) args.insert(args.begin(), "--no-regions");
    if (row.regions && regionServer < 0) {
      // The regional servers on their own addresses only: example.com's ports stay this
      // test's.
      regionServer =
          startTestServer({"--allow-private-targets", "--listen", "203.0.113.11", "--listen",
                           "203.0.113.12", "--listen", "203.0.113.13", "--listen", "203.0.113.14"});
      ASSERT_GT(regionServer, 0);
    }
    if (!row.drop.empty()) {
      ASSERT_TRUE(dropFromComputer(row.drop));
    }
    auto r = troubleshoot(args);
    if (!row.drop.empty()) {
      ASSERT_EQ(exec({"nft", "delete", "table", "inet", "vltroubleshoot"}).status, 0);
    }
    if (row.regions) {
      EXPECT_EQ(r.value("/steps/6/detail"_json_pointer, std::string()), "Works from all 4 regions");
    }
    EXPECT_EQ(r.value("/verdict/title"_json_pointer, std::string()), row.title) << r.dump(1);
    EXPECT_LE(r.value("tookS", 99.0), 75.0);
    std::printf("[ figure ] %s: %.1f s\n", row.fault, r.value("tookS", 0.0));
  }
  std::ofstream(resolvConf) << saved.str();
  stopTestServer(regionServer);
  secure.reset();
  plain.reset();
}

}  // namespace
}  // namespace velora::lab
