/*
 * Runs the quick and detailed HTTP checks against loopback test servers and compares status, error
 * text, phase timings and connection counts with what the server saw. Many tests go through run()
 * once per mode, so a rule is held for HEAD on a kept connection and for GET on a fresh one, with
 * and without reading the body. The trusted CA file is a setting shared by the whole process:
 * trust() installs it on first use, and a test that swaps the file puts the shared one back before
 * it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "http_test_server.h"
#include "probe/http.h"

namespace velora::probe {
namespace {

using std::chrono::steady_clock;
using testkit::TestCA;
using testkit::TestHTTPServer;
using testkit::TestRequest;
using testkit::TestResponse;
using testkit::TLSIdentity;

constexpr int64_t kMiB = 1024 * 1024;

// The authority every HTTPS server of these tests is signed by, trusted by both clients
// in place of the system's set.
struct Trust {
  // Declared before server because members are initialized in this order and server is issued by
  // ca.
  TestCA ca;
  // Has to last as long as the tests do, since some of them point the clients back at the ca.pem
  // in it.
  testkit::TempDir dir;
  TLSIdentity server = ca.issue();
  Trust() { setHTTPCAFile(ca.writePem(dir.path())); }
};
// Built on the first call, which also installs the CA file. A test that wants a file of its own
// must therefore call trust() before setting it, or the first call would overwrite the setting.
Trust& trust() {
  static Trust t;
  return t;
}

TestHTTPServer::Options plain() {
  return {};
}
// The options hold a pointer to the identity; it stays valid because trust() returns a static
// object.
TestHTTPServer::Options tls() {
  return {&trust().server};
}

// Any other target gets 200, /moved-here included, so a client that followed the 301 would report
// 200 and leave a second request behind.
TestResponse byPath(const TestRequest& r) {
  if (r.target == "/404") return TestResponse::with(404);
  if (r.target == "/301") return TestResponse::with(301).header("Location", "/moved-here");
  if (r.target == "/503") return TestResponse::with(503);
  return TestResponse::with(200, "hello");
}

// A loopback port with nothing listening on it.
int closedPort() {
  // The socket is bound but never listens, and port 0 lets the system choose a free port, which
  // getsockname then reads back.
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  auto a = toSockAddr(IPAddr::v4(127, 0, 0, 1), 0);
  ::bind(fd.get(), a->get(), a->len);
  // The length is both input and output: it must hold the buffer's size before the call.
  SockAddr got;
  got.len = sizeof got.ss;
  ::getsockname(fd.get(), got.get(), &got.len);
  return portOf(got.get());
}

enum class Check { Quick, Detailed, DetailedBody };
const char* name(Check c) {
  return c == Check::Quick ? "quick" : c == Check::Detailed ? "detailed" : "detailed+body";
}

// Maps a mode to its check function so tests can loop over all three. DetailedBody leaves the
// switch and uses the final return, which gives each path a result.
HTTPResult run(Check c, const std::string& url, Duration timeout = std::chrono::seconds(10),
               const Context& ctx = Context::background()) {
  switch (c) {
    case Check::Quick:
      return HTTPCheckQuick(ctx, url, timeout);
    case Check::Detailed:
      return HTTPCheckDetailed(ctx, url, timeout, false);
    case Check::DetailedBody:
      break;
  }
  return HTTPCheckDetailed(ctx, url, timeout, true);
}

const Check kAllChecks[] = {Check::Quick, Check::Detailed, Check::DetailedBody};

// The boundary is 500: 404 and an unfollowed 301 prove the server is up, while 503 is not ok yet
// still leaves the error text empty, because an answer did arrive.
TEST(HTTPCheck, StatusBelow500IsUpAndRedirectsAreNotFollowed) {
  struct Case {
    const char* path;
    int status;
    bool ok;
  } cases[] = {{"/", 200, true}, {"/404", 404, true}, {"/301", 301, true}, {"/503", 503, false}};
  for (auto opts : {plain(), tls()}) {
    TestHTTPServer srv(byPath, opts);
    for (const auto& c : cases) {
      for (Check chk : kAllChecks) {
        auto r = run(chk, srv.url(c.path));
        EXPECT_EQ(r.timings.Status, c.status) << srv.url(c.path) << " " << name(chk);
        EXPECT_EQ(r.ok, c.ok) << srv.url(c.path) << " " << name(chk);
        // An answer, whatever its status, is no transport failure; it says where it came from.
        EXPECT_EQ(r.error, "") << srv.url(c.path) << " " << name(chk);
        EXPECT_EQ(r.address, "127.0.0.1") << srv.url(c.path) << " " << name(chk);
      }
    }
    for (const auto& req : srv.requests())
      EXPECT_NE(req.target, "/moved-here") << "a redirect was followed";
  }
}

TEST(HTTPCheck, DetailedPhasesOverPlainHTTPAndTLS) {
  for (bool secure : {false, true}) {
    TestHTTPServer srv(byPath, secure ? tls() : plain());
    auto r = HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), true);
    ASSERT_TRUE(r.ok) << srv.url("/");
    const auto& t = r.timings;
    EXPECT_EQ(t.DNS, Duration::zero()) << "an address literal needs no look-up";
    EXPECT_GT(t.Connect, Duration::zero());
    if (secure)
      EXPECT_GT(t.TLS, Duration::zero());
    else
      EXPECT_EQ(t.TLS, Duration::zero()) << "plain HTTP has no handshake";
    EXPECT_GE(t.HTTPLatency, Duration::zero());
    // TTFB includes the time spent connecting, so it must be strictly larger. TTLB may equal TTFB,
    // as the five-byte body can arrive together with the head.
    EXPECT_GT(t.TTFB, t.Connect);
    EXPECT_GE(t.TTLB, t.TTFB);
    EXPECT_EQ(t.Transfer, t.TTLB - t.TTFB);

    auto reqs = srv.requests();
    // Must stop the test on a mismatch, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_TRUE(startsWith(reqs[0].header("user-agent"), "Velora-Agent/1.0 (+"))
        << reqs[0].header("user-agent");
    EXPECT_EQ(reqs[0].header("user-agent").back(), ')');
  }
}

TEST(HTTPCheck, NameLookupIsTimedForAHostName) {
  TestHTTPServer srv(byPath, tls());
  // The URL is put together by hand because srv.url() gives an address literal, which skips the
  // look-up being timed.
  auto r = HTTPCheckDetailed(Context::background(),
                             "https://localhost:" + std::to_string(srv.port()) + "/",
                             std::chrono::seconds(10), false);
  ASSERT_TRUE(r.ok);
  EXPECT_GT(r.timings.DNS, Duration::zero());
}

// A successful check that did not read the body reports kNotMeasured, which differs from the zero
// that failed checks report. Callers can thus tell a skipped phase from a failed one.
TEST(HTTPCheck, UnreadBodyAndQuickChecksReportNoLastByte) {
  TestHTTPServer srv(byPath, tls());
  for (Check chk : {Check::Quick, Check::Detailed}) {
    auto r = run(chk, srv.url("/"));
    ASSERT_TRUE(r.ok) << name(chk);
    EXPECT_EQ(r.timings.Transfer, kNotMeasured) << name(chk);
    EXPECT_EQ(r.timings.TTLB, kNotMeasured) << name(chk);
    EXPECT_GT(r.timings.TTFB, Duration::zero()) << name(chk);
  }
  // The server's list follows the loop above: the quick check's HEAD first, then the detailed
  // check's GET.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST(HTTPCheck, QuickChecksShareOneConnectionDetailedChecksDoNot) {
  for (auto opts : {plain(), tls()}) {
    {
      // Each half gets a server of its own, so connection counts start from zero and no connection
      // is carried over from the other half.
      TestHTTPServer srv(byPath, opts);
      for (int i = 0; i < 3; ++i) {
        auto r = HTTPCheckQuick(Context::background(), srv.url("/"), std::chrono::seconds(10));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.timings.DNS, Duration::zero());
        EXPECT_EQ(r.timings.Connect, Duration::zero())
            << "the quick check does not time the connect";
        EXPECT_EQ(r.timings.TLS, Duration::zero());
      }
      EXPECT_EQ(srv.connections(), 1) << srv.url("/");
    }
    {
      TestHTTPServer srv(byPath, opts);
      Duration connect[2], handshake[2];
      for (int i = 0; i < 2; ++i) {
        auto r =
            HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), true);
        ASSERT_TRUE(r.ok);
        connect[i] = r.timings.Connect;
        handshake[i] = r.timings.TLS;
      }
      EXPECT_EQ(srv.connections(), 2) << srv.url("/");
      // Index 1 is the interesting one: the first check would have to connect in any case, so only
      // the second can reveal reuse.
      EXPECT_GT(connect[1], Duration::zero()) << "the second detailed check connects afresh";
      if (opts.tls) {
        EXPECT_GT(handshake[1], Duration::zero()) << "and shakes hands afresh";
      }
      for (const auto& req : srv.requests()) EXPECT_EQ(req.header("connection"), "close");
    }
  }
}

TEST(HTTPCheck, ConcurrentChecksShareTheClients) {
  TestHTTPServer srv(byPath, tls());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        // Workers 1, 3 and 5 run quick checks and 0, 2 and 4 detailed ones, five each, 30 in
        // total. The quick ones ask for /404, which counts as ok.
        auto r =
            w % 2 ? HTTPCheckQuick(Context::background(), srv.url("/404"), std::chrono::seconds(20))
                  : HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(20),
                                      true);
        if (!r.ok) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  // Quick checks that overlapped made connections of their own, but afterwards only one
  // idle connection is kept: the next quick check opens nothing new.
  int before = srv.connections();
  EXPECT_TRUE(HTTPCheckQuick(Context::background(), srv.url("/"), std::chrono::seconds(20)).ok);
  EXPECT_EQ(srv.connections(), before);
}

TEST(HTTPCheck, BodyReadStopsAtTheLimit) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::sized(20 * kMiB); }, plain());
  auto r =
      HTTPCheckDetailed(Context::background(), srv.url("/big"), std::chrono::seconds(30), true);
  EXPECT_TRUE(r.ok) << "stopping at the limit is not a failure";
  EXPECT_EQ(r.timings.Status, 200);
  EXPECT_GE(r.timings.TTLB, r.timings.TTFB);
  EXPECT_GE(r.timings.Transfer, Duration::zero());
  // The server got at least the limit out, and far from all of it: the check hung up.
  EXPECT_GE(srv.bodyBytesSent(), static_cast<uint64_t>(kBodyLimit));
  EXPECT_LT(srv.bodyBytesSent(), static_cast<uint64_t>(20 * kMiB));
}

// A head of so many header lines of a kilobyte: up to kHeadLimit it is an answer; past it
// (a little past, or a megabyte) the check fails, whatever curl itself would take.
TEST(HTTPCheck, ResponseHeadStopsAtTheLimit) {
  // With its name, a line is about 1015 bytes, so the rows give heads of roughly 130 kB, 285 kB
  // and 1 MB. The limit has to lie between the first two.
  struct Case {
    int lines;
    bool ok;
  } cases[] = {{128, true}, {280, false}, {1024, false}};
  for (const auto& c : cases) {
    TestHTTPServer srv(
        [n = c.lines](const TestRequest&) {
          auto r = TestResponse::with(200, "ok");
          for (int i = 0; i < n; i++)
            r.header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
          return r;
        },
        plain());
    for (Check chk : kAllChecks) {
      auto r = run(chk, srv.url("/"));
      EXPECT_EQ(r.ok, c.ok) << c.lines << " lines, " << name(chk);
      // An oversized head reports status 0, although the 200 stood in its first line.
      EXPECT_EQ(r.timings.Status, c.ok ? 200 : 0) << c.lines << " lines, " << name(chk);
    }
  }
}

TEST(HTTPCheck, RefusedPortFailsAtOnce) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  for (Check chk : kAllChecks) {
    auto start = steady_clock::now();
    // The 30-second timeout is twice the bound checked below, so a check that sat out its deadline
    // cannot pass for a prompt refusal.
    auto r = run(chk, url, std::chrono::seconds(30));
    EXPECT_FALSE(r.ok) << name(chk);
    EXPECT_EQ(r.timings.Status, 0);
    EXPECT_EQ(r.timings.TTFB, Duration::zero());
    EXPECT_EQ(r.timings.TTLB, Duration::zero()) << "a failure reports only what was measured";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15)) << "waited for the deadline";
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_NE(r.error.find("onnect"), std::string::npos) << "says why: " << r.error;
  }
}

TEST(HTTPCheck, ServerThatNeverAnswersEndsAtTheDeadline) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::never(); }, tls());
  for (Check chk : kAllChecks) {
    auto start = steady_clock::now();
    auto r = run(chk, srv.url("/"), std::chrono::milliseconds(300));
    auto took = steady_clock::now() - start;
    EXPECT_FALSE(r.ok) << name(chk);
    EXPECT_EQ(r.timings.Status, 0);
    // 10 ms under the timeout allows for coarse timers; the upper bound is wide so a busy machine
    // does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(290)) << name(chk);
    EXPECT_LT(took, std::chrono::seconds(15)) << name(chk);
    EXPECT_NE(r.error, "") << name(chk);
  }
}

TEST(HTTPCheck, CancellationEndsTheCheck) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::never(); }, plain());
  for (Check chk : kAllChecks) {
    auto [ctx, cancel] = withCancel(Context::background());
    // The server is shared by the three rounds and its list keeps growing, so each round waits for
    // one request more than were there before.
    size_t seen = srv.requests().size();
    std::thread stopper([&, c = cancel] {
      // Cancelling only after the request has arrived makes sure that a check in progress is
      // interrupted, not one that has yet to start.
      srv.waitForRequests(seen + 1);
      c();
    });
    auto start = steady_clock::now();
    auto r = run(chk, srv.url("/"), std::chrono::seconds(60), ctx);
    // Joined before the loop body ends, as destroying a joinable thread ends the program.
    stopper.join();
    EXPECT_FALSE(r.ok) << name(chk);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30)) << name(chk);
  }
}

TEST(HTTPCheck, UntrustedCertificatesFail) {
  TestCA stranger("Some Other CA");
  struct Case {
    const char* what;
    // Kept in the table because the server options only point at it, so it must outlive the
    // server.
    TLSIdentity id;
  } cases[] = {
      {"signed by an authority the client does not trust", stranger.issue()},
      {"for another name", trust().ca.issue("DNS:other.example")},
  };
  for (const auto& c : cases) {
    TestHTTPServer srv(byPath, {&c.id});
    for (Check chk : kAllChecks) {
      auto r = run(chk, srv.url("/"));
      EXPECT_FALSE(r.ok) << c.what << " " << name(chk);
      EXPECT_EQ(r.timings.Status, 0) << c.what;
      EXPECT_EQ(r.timings.TTFB, Duration::zero()) << c.what;
    }
    // The certificate is judged during the handshake, before any HTTP is sent, so the server must
    // have seen no request.
    EXPECT_TRUE(srv.requests().empty()) << c.what << ": a request went out";
  }
}

TEST(HTTPCheck, TrustedCertificatesAreReadOnceNotPerConnection) {
  // Parsing the trusted set for every new connection would put the client's own file
  // reading into each check's TLS phase. Once read, the file is no longer consulted.
  testkit::TempDir dir;
  std::string file = trust().ca.writePem(dir.path(), "own.pem");
  // Comes after trust() has run on the line above; otherwise tls() below could trigger the first
  // call and replace this file with the shared one.
  setHTTPCAFile(file);
  TestHTTPServer srv(byPath, tls());
  EXPECT_TRUE(
      HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), false).ok);
  std::filesystem::remove(file);
  EXPECT_TRUE(
      HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), false).ok);
  // Two connections prove that the second check did a handshake of its own after the file was
  // gone, and did not succeed over a kept connection.
  EXPECT_EQ(srv.connections(), 2);

  // A new setting is read afresh; one that cannot be read trusts nothing.
  setHTTPCAFile(file);
  EXPECT_FALSE(
      HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), false).ok);
  // Puts the shared file back, both to show recovery and because later tests rely on it.
  setHTTPCAFile((trust().dir.path() / "ca.pem").string());
  EXPECT_TRUE(
      HTTPCheckDetailed(Context::background(), srv.url("/"), std::chrono::seconds(10), false).ok);
}

// Complements the test above: a file that vanishes leaves the set already read in force, while one
// whose content changes is read again without another setHTTPCAFile call.
TEST(HTTPCheck, AnAuthorityAddedToTheFileIsTrustedOnTheNextCheck) {
  // An authority the system learns of while the agent runs counts from the next check
  // on, without a restart.
  testkit::TempDir dir;
  TestCA added("Added CA");
  auto id = added.issue();
  std::string file = trust().ca.writePem(dir.path(), "bundle.pem");
  setHTTPCAFile(file);
  TestHTTPServer srv(byPath, {&id});
  for (Check chk : kAllChecks) EXPECT_FALSE(run(chk, srv.url("/")).ok) << name(chk);
  {
    // The inner block closes the stream, so the added certificate is on disk before the next check
    // looks.
    std::ofstream f(file, std::ios::binary | std::ios::app);
    f << added.pem();
  }
  for (Check chk : kAllChecks) EXPECT_TRUE(run(chk, srv.url("/")).ok) << name(chk);
  setHTTPCAFile((trust().dir.path() / "ca.pem").string());
}

// Points every proxy variable at a port where nothing listens, and restores them.
class ProxyEnv {
 public:
  // Saves each listed variable before overwriting it. The old value is copied into a string
  // because the pointer from getenv may not survive a later change to the environment.
  explicit ProxyEnv(const std::string& proxy) {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      test::setEnv(v, proxy);
    }
    // An exemption list that covers loopback would let a client that honours proxies pass
    // unnoticed.
    test::unsetEnv("no_proxy");
    test::unsetEnv("NO_PROXY");
  }
  ~ProxyEnv() {
    for (const auto& [k, v] : saved_) {
      // An empty optional means the variable did not exist, so it is removed again; setting it to
      // an empty string would not be the same.
      if (v)
        test::setEnv(k, *v);
      else
        test::unsetEnv(k);
    }
  }

 private:
  // HTTP_PROXY in capitals is absent because curl reads only the lower-case form of that one.
  static constexpr const char* kVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HTTPCheck, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Nothing listens on the proxy's port, so a check that went through it would be refused; success
  // means the server was reached directly.
  ProxyEnv env("http://127.0.0.1:" + std::to_string(closedPort()));
  for (auto opts : {plain(), tls()}) {
    TestHTTPServer srv(byPath, opts);
    for (Check chk : kAllChecks)
      EXPECT_TRUE(run(chk, srv.url("/")).ok) << srv.url("/") << " " << name(chk);
  }
}

TEST(HTTPCheck, AddressesThatMakeNoRequest) {
  // Covers an empty string, plain text, an address without a scheme, two schemes that are not HTTP
  // and a URL without a host. Each must fail with an error text and zero timings, not
  // kNotMeasured.
  for (const char* url :
       {"", "not a url", "127.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd", "http://"}) {
    for (Check chk : kAllChecks) {
      auto r = run(chk, url);
      EXPECT_FALSE(r.ok) << url << " " << name(chk);
      EXPECT_EQ(r.timings.Transfer, Duration::zero()) << url << " " << name(chk);
      EXPECT_EQ(r.timings.TTLB, Duration::zero()) << url << " " << name(chk);
      EXPECT_NE(r.error, "") << url << " " << name(chk);
    }
  }
}

TEST(HTTPCheck, IPv6Literal) {
  // A pointer, so the server can be created inside the try block and still be used after it.
  std::unique_ptr<TestHTTPServer> srv;
  try {
    // The second option asks for the IPv6 loopback. A machine without it makes the constructor
    // throw, and the test is then skipped, not failed.
    srv = std::make_unique<TestHTTPServer>(byPath, TestHTTPServer::Options{&trust().server, true});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r =
      HTTPCheckDetailed(Context::background(), srv->url("/404"), std::chrono::seconds(10), true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.timings.Status, 404);
  EXPECT_EQ(r.timings.DNS, Duration::zero());
  EXPECT_GT(r.timings.TLS, Duration::zero());
}

}  // namespace
}  // namespace velora::probe
