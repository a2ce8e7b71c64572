// The real checks against servers on loopback: a listener, a TLS server with certificates
// of a test authority (good, expired, for another name, from an unknown issuer), an HTTP
// server, a regional check service and a small DNS server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "../probe/http_test_server.h"
#include "base/fd.h"
#include "base/net.h"
#include "curldriver/trust.h"
#include "diagnose/checks.h"

namespace velora::diagnose {
namespace {

using testkit::TestHTTPServer;
using testkit::TestRequest;
using testkit::TestResponse;
using testkit::TLSIdentity;

// The checks are handed this address directly, so names such as other.example below are never
// looked up; they matter only for the Host header and the certificate.
const IPAddr kLoop = IPAddr::v4(127, 0, 0, 1);

// Leaves sin_port at zero so the kernel picks a free port, reads the number back, and never calls
// listen. Once the socket is closed nothing accepts there, so a connect to it is refused rather
// than left waiting.
int closedPort() {
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // closed again when fd goes
}

// One authority trusted by the checks for the whole suite.
class Checks : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The authority's certificate has to be on disk
  // before setCAFile names it, and the directory must live as long as the checks may read that
  // file.
  static void SetUpTestSuite() {
    ca_ = new testkit::TestCA("Velora Checks CA");
    dir_ = new testkit::TempDir();
    curldriver::setCAFile(ca_->writePem(dir_->path()));
  }
  // setCAFile is called first, so the shared trust setting no longer names a file inside dir_ by
  // the time that directory is deleted.
  static void TearDownTestSuite() {
    curldriver::setCAFile("");
    delete dir_;
    delete ca_;
  }
  // Static because gtest builds a new fixture object for each test, while the authority and its
  // directory have to last for the whole suite.
  static testkit::TestCA* ca_;
  static testkit::TempDir* dir_;
};
testkit::TestCA* Checks::ca_ = nullptr;
testkit::TempDir* Checks::dir_ = nullptr;

// Against a listener that accepts, the check goes on to three connects even though the first one
// worked, and counts them all in Tries.
TEST_F(Checks, TCPConnectsThreeTimes) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::with(200); });
  auto r = tcpCheck(Context::background(), kLoop, srv.port());
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Tries, 3);
  EXPECT_EQ(r.Fails, 0);
  EXPECT_FALSE(r.Refused);
}

// A refusal is a definite answer, so the check doesn't spend its other two attempts: Tries stays
// at 1 here, against 3 for a port that accepts.
TEST_F(Checks, TCPStopsAtTheFirstRefusal) {
  auto r = tcpCheck(Context::background(), kLoop, closedPort());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Tries, 1);
  EXPECT_EQ(r.Fails, 1);
  EXPECT_TRUE(r.Refused);
}

TEST_F(Checks, TLSClassifiesCertificates) {
  auto good = ca_->issue("DNS:localhost,IP:127.0.0.1");
  // This authority is never written to the file given to setCAFile, so whatever it issues comes
  // from an unknown issuer as far as the checks can tell.
  testkit::TestCA stranger("Stranger Proxy CA");
  auto foreign = stranger.issue("DNS:localhost");
  auto expired = ca_->issueExpired("localhost");

  struct Case {
    const char* name;
    const TLSIdentity* id;
    std::string serverName;
    // True when the user entered a bare address. The row that sets it uses the stranger's
    // certificate for localhost and still expects success, so neither the name nor the issuer
    // counts against a typed address.
    bool typed;
    std::string state;
    // Only the beginning is compared, because the expired text goes on with a date that depends on
    // the certificate the authority made.
    std::string detailPrefix;
  } cases[] = {
      {"valid", &good, "localhost", false, "", ""},
      {"typed address skips the name", &foreign, "127.0.0.1", true, "", ""},
      {"another name", &good, "other.example", false, "wrong-name",
       "the certificate is for a different name"},
      {"unknown issuer", &foreign, "localhost", false, "untrusted",
       "the certificate isn't from a trusted authority"},
      {"expired", &expired, "localhost", false, "expired", "the certificate has expired (on "},
  };
  // Each row gets its own server, since the certificate is fixed by the options at construction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestServerOptions opt;
    opt.tls = c.id;
    TestHTTPServer srv([](const TestRequest&) { return TestResponse::with(200); }, opt);
    auto r = tlsCheck(Context::background(), kLoop, srv.port(), c.serverName, c.typed);
    EXPECT_EQ(r.State, c.state);
    // OK and State must agree: a certificate passes exactly when no fault state is set.
    EXPECT_EQ(r.OK, c.state.empty());
    EXPECT_THAT(r.Detail, testing::StartsWith(c.detailPrefix));
    // Expiry and issuer are expected for rejected certificates too, because the verdict quotes
    // them to explain the rejection.
    EXPECT_TRUE(r.Expires.has_value());
    EXPECT_FALSE(r.Issuer.empty());
  }
  // The issuer an interception proxy would show.
  testkit::TestServerOptions opt;
  opt.tls = &foreign;
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::with(200); }, opt);
  EXPECT_THAT(tlsCheck(Context::background(), kLoop, srv.port(), "localhost", false).Issuer,
              testing::HasSubstr("Stranger Proxy CA"));
}

// Both failures share the state "failed", as there is no certificate to judge; only Detail tells a
// connection that never opened from a handshake that never finished.
TEST_F(Checks, TLSFailures) {
  auto r = tlsCheck(Context::background(), kLoop, closedPort(), "localhost", false);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Detail, "couldn't connect");
  // A server that waits for a plain request: the handshake gets no answer before the end.
  TestHTTPServer plain([](const TestRequest&) { return TestResponse::with(200); });
  auto [ctx, cancel] = withTimeout(Context::background(), 1s);
  r = tlsCheck(ctx, kLoop, plain.port(), "localhost", false);
  cancel();
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Detail, "the secure connection failed");
}

// Builds targets with the same Parse the decision tests use, so a test can write a plain URL with
// the port of a server it has just started. A parse error is printed with the failure.
Target targetFor(const std::string& url) {
  auto t = Parse(url, {});
  EXPECT_TRUE(t) << t.error().text();
  return *t;
}

TEST_F(Checks, HTTPGetsTheFirstResponseTwice) {
  TestHTTPServer srv([](const TestRequest&) {
    return TestResponse::with(301).header("Location", "https://example.com/elsewhere");
  });
  auto t = targetFor("http://localhost:" + std::to_string(srv.port()) + "/start?x=1");
  auto r = httpCheck(Context::background(), kLoop, false, t);
  // A redirect counts as success: OK means the site answered, whatever the status.
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Attempted);
  EXPECT_EQ(r.Status, 301);
  EXPECT_EQ(r.Location, "https://example.com/elsewhere");
  EXPECT_GT(r.TotalMS, 0);
  // Plain http has no handshake, so its share of the time stays exactly zero; the TLS test below
  // expects more than zero.
  EXPECT_EQ(r.TLSMS, 0);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);  // once more for the better time; the redirect is not followed
  EXPECT_EQ(reqs[0].target, "/start?x=1");
  // The connection goes to kLoop, but the request still names the host and the port from the URL,
  // as a browser's would.
  EXPECT_EQ(reqs[0].header("host"), "localhost:" + std::to_string(srv.port()));
  EXPECT_THAT(reqs[0].header("user-agent"), testing::HasSubstr("VeloraMonitor-Troubleshoot"));
  EXPECT_EQ(srv.connections(), 2);  // no kept-alive connection
}

TEST_F(Checks, HTTPOverTLSVerifiesTheName) {
  auto id = ca_->issue("DNS:localhost");
  testkit::TestServerOptions opt;
  opt.tls = &id;
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::with(200, "hello"); }, opt);
  auto t = targetFor("https://localhost:" + std::to_string(srv.port()) + "/");
  auto r = httpCheck(Context::background(), kLoop, false, t);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 200);
  EXPECT_GT(r.TLSMS, 0);
  auto wrong = targetFor("https://other.example:" + std::to_string(srv.port()) + "/");
  EXPECT_FALSE(httpCheck(Context::background(), kLoop, false, wrong).OK);
  EXPECT_TRUE(httpCheck(Context::background(), kLoop, true, wrong).OK);
}

// A head of a megabyte (a thousand lines of a kilobyte) ends the request once the limit is
// passed; the status line came first, so the site did answer.
TEST_F(Checks, HTTPHeadPastTheLimitStillAnswersWithItsStatus) {
  // The filler values alone come to 1024 × 1000 = 1,024,000 bytes. Location is added after them,
  // so finding it in the result would prove that the head was read to its end.
  TestHTTPServer srv([](const TestRequest&) {
    auto r = TestResponse::with(403, "no");
    for (int i = 0; i < 1024; i++)
      r.header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
    return r.header("Location", "https://example.com/past-the-limit");
  });
  auto r = httpCheck(Context::background(), kLoop, false,
                     targetFor("http://localhost:" + std::to_string(srv.port()) + "/"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Location, "") << "read past the limit";
}

// Covers a refused connection and a server that takes the request and never replies. Attempted
// stays true on failure, which tells a request that failed from one that was never made.
TEST_F(Checks, HTTPFailureIsNotRepeated) {
  auto t = targetFor("http://localhost:" + std::to_string(closedPort()) + "/");
  auto r = httpCheck(Context::background(), kLoop, false, t);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Attempted);
  EXPECT_EQ(r.Err, "the connection failed before the site answered");

  TestHTTPServer srv([](const TestRequest&) { return TestResponse::never(); });
  auto slow = targetFor("http://localhost:" + std::to_string(srv.port()) + "/");
  auto [ctx, cancel] = withTimeout(Context::background(), 500ms);
  r = httpCheck(ctx, kLoop, false, slow);
  cancel();
  // The context ended the wait after 500 ms, yet the message speaks of 15 seconds: the wording is
  // fixed and doesn't follow the time that really passed.
  EXPECT_EQ(r.Err, "no response within 15 seconds");
  // A successful request is made twice for the better time; a failed one must reach the server
  // only once, or the user would sit through the wait again.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Checks, RegionalAnswers) {
  auto id = ca_->issue("IP:127.0.0.1");
  testkit::TestServerOptions opt;
  opt.tls = &id;
  // Replies and wants pair up by position: each askRegion call takes the next reply. A new case
  // needs an entry at the same place in both lists, and the pairing holds only while a call sends
  // a single request.
  std::vector<TestResponse> replies = {
      TestResponse::with(200, R"({"ok":true,"status":200,"ms":3500})"),
      TestResponse::with(200, R"({"ok":false,"status":0,"ms":12,"error":"dns"})"),
      TestResponse::with(200, R"({"ok":false,"status":503,"ms":80})"),
      TestResponse::with(200, R"({"ok":false,"status":0,"error":"blocked-target"})"),
      TestResponse::with(429),
      TestResponse::with(200, "not json"),
      TestResponse::with(200, R"({"ok":false,"status":0,"error":"timeout"})"),
  };
  // Atomic because the handler runs on the server's side, apart from the test's own thread.
  std::atomic<size_t> next{0};
  TestHTTPServer srv([&](const TestRequest&) { return replies[next++]; }, opt);
  RegionServer region{"sjc", "US West", "127.0.0.1:" + std::to_string(srv.port())};
  // Asked means that the region gave a verdict on the site. A blocked target, a 429 and a body
  // that isn't JSON say nothing about the site, so they leave it false and can't count as
  // failures. A working answer may still be "warn": 3500 ms reads as 3.5 s, which is slow.
  struct Want {
    std::string state, text;
    bool asked, worked;
  } wants[] = {
      {"warn", "HTTP 200 · 3.5 s", true, true},
      {"bad", "name not found", true, false},
      {"bad", "HTTP 503", true, false},
      {"none", "can't check private addresses", false, false},
      {"none", "busy — try later", false, false},
      {"none", "unavailable", false, false},
      {"bad", "timed out", true, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.text);
    auto r = askRegion(Context::background(), region, "https://example.com/");
    EXPECT_EQ(r.Slug, "sjc");
    EXPECT_EQ(r.State, w.state);
    EXPECT_EQ(r.Text, w.text);
    EXPECT_EQ(r.Asked, w.asked);
    EXPECT_EQ(r.Worked, w.worked);
  }
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/agent/v1/check");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

// A region that can't be reached looks the same as one that sends nonsense: "unavailable" and not
// asked, so the fault isn't blamed on the site.
TEST_F(Checks, RegionThatNeverAnswersIsUnavailable) {
  auto r = askRegion(Context::background(),
                     {"eu", "Europe", "127.0.0.1:" + std::to_string(closedPort())},
                     "https://example.com/");
  EXPECT_EQ(r.State, "none");
  EXPECT_EQ(r.Text, "unavailable");
  EXPECT_FALSE(r.Asked);
}

// ── A DNS server on loopback ──

std::vector<uint8_t> dnsReply(const uint8_t* q, size_t n) {
  // The question: header (12 bytes), name, type, class.
  size_t p = 12;
  std::string name;
  // A name is a run of labels, each led by its length, up to a zero byte: 3 "two" 7 "example" 0
  // becomes "two.example".
  while (p < n && q[p] != 0) {
    size_t len = q[p];
    if (!name.empty()) name += ".";
    name.append(reinterpret_cast<const char*>(q + p + 1), len);
    p += len + 1;
  }
  p++;
  // Type is a big-endian pair: 1 asks for IPv4 addresses (A), 28 for IPv6 (AAAA).
  uint16_t qtype = uint16_t(q[p] << 8 | q[p + 1]);
  p += 4;
  // Keeps the query's ID, which a resolver matches against its own, and its question; anything
  // after the question is cut off.
  std::vector<uint8_t> out(q, q + p);
  // Marks the message as a response with recursion desired; the next byte says recursion is
  // available and leaves the result code at zero, meaning no error.
  out[2] = 0x81;
  out[3] = 0x80;
  // Clears the answer, authority and additional counts. They must match what follows, and any
  // additional record of the query was just cut away.
  out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
  std::vector<std::vector<uint8_t>> answers;
  if (name == "nosuch.example") out[3] |= 3;  // NXDOMAIN
  // A name that matches no line here, such as empty.example, gets a reply without error and
  // without records, which is a different case from NXDOMAIN.
  if (name == "two.example" && qtype == 1) answers = {{192, 0, 2, 1}, {192, 0, 2, 2}};
  if (name == "two.example" && qtype == 28)
    answers = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  if (name == "v6only.example" && qtype == 28)
    answers = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
  out[7] = uint8_t(answers.size());
  for (const auto& a : answers) {
    // One record: 0xc00c points back to the name at offset 12, then type, class 1 (internet), a
    // lifetime of 60 seconds and the data length, 4 or 16 bytes.
    uint8_t rr[] = {0xc0, 0x0c, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1, 0, 0, 0,
                    60,   0,    uint8_t(a.size())};
    out.insert(out.end(), rr, rr + sizeof rr);
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

// A UDP resolver on its own thread. With answer_ false it still receives queries but sends
// nothing, so a client sees silence and not a closed port.
class FakeDNS {
 public:
  explicit FakeDNS(bool answer) : answer_(answer) {
    fd_.reset(net::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket and port are set, because serve() uses the socket straight
    // away.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the join, or serve() would never return. The socket is closed
  // only after the thread has ended, when the members are destroyed.
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = net::pollEntry(fd_.get(), POLLIN);
      // Waits at most 50 ms at a time, so the loop soon sees stop_ even when no query arrives.
      if (net::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      auto n = net::recvFrom(fd_.get(), buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &flen);
      // Drops failed reads and anything shorter than the 12-byte header, which dnsReply skips
      // without looking.
      if (n < 12 || !answer_) continue;
      auto out = dnsReply(buf, size_t(n));
      net::sendTo(fd_.get(), out.data(), out.size(), reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  bool answer_;
  Fd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PublicLookup, AnswersByFamily) {
  FakeDNS dns(true);
  auto a = lookupPublic(Context::background(), "Cloudflare", dns.addr(), "two.example", 4);
  EXPECT_EQ(a.Server, "Cloudflare");
  ASSERT_EQ(a.IPs.size(), 2u);
  EXPECT_EQ(a.IPs[0].text(), "192.0.2.1");
  // Four bytes means a plain IPv4 address and not one mapped into IPv6.
  EXPECT_EQ(a.IPs[0].size(), 4u);
  EXPECT_FALSE(a.NotFound);

  a = lookupPublic(Context::background(), "Google", dns.addr(), "two.example", 6);
  ASSERT_EQ(a.IPs.size(), 1u);
  EXPECT_EQ(a.IPs[0].text(), "2001:db8::7");

  // Only IPv6 while the internet is measured over IPv4: the IPv6 answer is kept.
  a = lookupPublic(Context::background(), "Google", dns.addr(), "v6only.example", 4);
  ASSERT_EQ(a.IPs.size(), 1u);
  EXPECT_EQ(a.IPs[0].text(), "2001:db8::9");

  a = lookupPublic(Context::background(), "Google", dns.addr(), "nosuch.example", 4);
  EXPECT_TRUE(a.NotFound);
  EXPECT_TRUE(a.IPs.empty());
  // The server reports no error but has no address of either family; for the user that is the same
  // as a name that isn't there.
  a = lookupPublic(Context::background(), "Google", dns.addr(), "empty.example", 4);
  EXPECT_TRUE(a.NotFound);
}

// The context's 800 ms must cut the look-up short. MS has to show the time really waited, at least
// 700 here, while the 3 s bound leaves room for a slow machine.
TEST(PublicLookup, SilentResolverTimesOut) {
  FakeDNS dns(false);
  auto [ctx, cancel] = withTimeout(Context::background(), 800ms);
  auto start = std::chrono::steady_clock::now();
  auto a = lookupPublic(ctx, "Cloudflare", dns.addr(), "two.example", 4);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(a.Err, "no answer (timed out)");
  EXPECT_GE(a.MS, 700);
}

// A number needs no resolver and comes back as itself. Loopback counts as a sinkhole address,
// because blocking resolvers answer with it.
TEST(SystemLookup, LocalhostAndNumbers) {
  auto a = lookupSystem(Context::background(), "127.0.0.1", 4);
  EXPECT_EQ(a.Server, "your DNS");
  ASSERT_EQ(a.IPs.size(), 1u);
  EXPECT_TRUE(a.sinkholed());
}

TEST(KeepFamily, Table) {
  auto v4 = *IPAddr::parse("192.0.2.1");
  auto mapped = *IPAddr::parse("::ffff:192.0.2.2");
  auto v6 = *IPAddr::parse("2001:db8::1");
  // The mapped address counts as IPv4 and is unwrapped to four bytes. The given order is kept, so
  // it comes before v4, and the IPv6 address is dropped.
  auto kept = keepFamily({v6, mapped, v4}, 4);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].size(), 4u);
  EXPECT_EQ(kept[0].text(), "192.0.2.2");
  EXPECT_EQ(keepFamily({v6, v4}, 6), std::vector<IPAddr>{v6});
  // With nothing of the wanted family, the other family is kept: an address that may work is
  // better than none.
  EXPECT_EQ(keepFamily({v6}, 4), std::vector<IPAddr>{v6});
  EXPECT_TRUE(keepFamily({}, 4).empty());
}

}  // namespace
}  // namespace velora::diagnose
