/*
 * Runs a real TestServer on loopback and checks what clients see of it: transfers, downloads, the
 * URL check, connection limits, deadlines, UDP echo and issued certificates. Well-formed requests
 * go through fetch(), which wraps libcurl, while Dripper writes raw bytes at a chosen pace for
 * slow or malformed clients. ServerTest owns the certificates, the download folder and the running
 * server, and its start() replaces that server when a test needs other options. SlowClient builds
 * on it with a short head deadline, so that timeouts can be measured in seconds.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testserver/certgen.h"
#include "testserver/check.h"
#include "testserver/fixture.h"
#include "testserver/net.h"
#include "testserver/server.h"
#include "udpprobe/wire.h"

namespace velora::testserver {
namespace {

using namespace std::chrono_literals;

// What one request brought back. A status of 0 means no response head arrived; contentLength is
// the header's text, empty when the header was not seen.
struct Got {
  long status = 0;
  std::string body;
  std::string contentLength;
  CURLcode rc = CURLE_OK;
};

// One HTTPS request through libcurl, trusting the test CA.
Got fetch(const std::string& url, const std::string& ca, const std::string& method = "GET",
          const std::string& body = "", bool pathAsIs = false) {
  Got g;
  CURL* e = curl_easy_init();
  auto write = +[](char* d, size_t s, size_t n, void* p) {
    static_cast<std::string*>(p)->append(d, s * n);
    return s * n;
  };
  // libcurl hands over one header line per call, line ending included. In "Content-Length:
  // 1000\r\n" the value starts at 16 and the \r is at 20, so substr takes 4 characters, "1000".
  // The name is matched with exactly this capitalisation.
  auto header = +[](char* d, size_t s, size_t n, void* p) {
    std::string line(d, s * n);
    if (line.rfind("Content-Length:", 0) == 0)
      *static_cast<std::string*>(p) = line.substr(16, line.find('\r') - 16);
    return s * n;
  };
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &g.contentLength);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
  // Without this libcurl resolves "/../" itself before sending, and the server would never see the
  // paths that try to climb out of the folder.
  if (pathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (method == "POST") {
    // libcurl keeps only the pointer, so body has to live until the transfer ends. The explicit
    // size makes an empty body or one with zero bytes go out as it is.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  g.rc = curl_easy_perform(e);
  // Read even after a failed transfer: a response cut off in its body still reports its status,
  // with the failure in rc.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &g.status);
  curl_easy_cleanup(e);
  return g;
}

// A client that sends its bytes slowly: first over plain TCP (a handshake that never
// ends), then, once shake() has run, inside a TLS session.
class Dripper {
 public:
  // A failed connect is only recorded, since a constructor cannot use ASSERT; tests check
  // connected() before going on.
  explicit Dripper(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Dripper() {
    // The TLS objects go before the socket they use. SSL_set_fd does not hand over ownership of
    // the descriptor, so it is closed separately.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  // A copy would free the same TLS objects and close the same descriptor twice.
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;

  bool connected() const { return connected_; }
  // A whole TLS handshake (the certificate is not what these tests are about).
  bool shake() {
    // No verify mode is set, and OpenSSL's client default accepts a certificate it cannot verify,
    // so the test CA need not be loaded here.
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    // Reads from here on must not wait: what arrives may be only the server's session
    // tickets, after which a blocking read would sit there while nothing is sent.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  // Sends text a byte per pause until the server closes or the text ends.
  void drip(const std::string& text, std::chrono::milliseconds pause) {
    for (char ch : text) {
      // Checked before each byte, which also moves anything the server has said into got, so an
      // early answer is kept even when the drip stops halfway.
      if (closed()) return;
      bool sent = false;
      // Gives up on a byte after 100 tries about 1 ms apart. OpenSSL wants a retried SSL_write to
      // repeat the same data, which holds because ch does not change between tries.
      for (int tries = 0; !sent && tries < 100; ++tries) {
        sent = ssl_ ? SSL_write(ssl_, &ch, 1) == 1 : send(fd_, &ch, 1, MSG_NOSIGNAL) == 1;
        if (!sent) std::this_thread::sleep_for(1ms);  // a full send buffer, for a moment
      }
      if (!sent) return;
      std::this_thread::sleep_for(pause);
    }
  }
  // Whether the server has ended the connection; what it said before is kept in got.
  bool closed() {
    // Drains all that is readable before judging, because the end of the connection only shows
    // after the last bytes. A 408 followed by a close therefore leaves the 408 in got and then
    // returns true.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted are invisible to poll, so SSL_pending is asked
      // first. The poll timeout of 0 keeps this call from waiting.
      if (!(ssl_ && SSL_pending(ssl_) > 0) && poll(&p, 1, 0) <= 0) return false;
      char b[4096];
      long n = ssl_ ? SSL_read(ssl_, b, sizeof b) : recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) {
        got.append(b, static_cast<size_t>(n));
        continue;
      }
      if (ssl_) {
        // WANT_READ means that what arrived held no application data, such as a session ticket or
        // part of a record; the connection is still open. Any other result, a clean TLS shutdown
        // or a reset alike, counts as closed.
        int e = SSL_get_error(ssl_, static_cast<int>(n));
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
      }
      return true;
    }
  }
  bool waitClosed(std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (closed()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits up to 5 s for the server to have said text.
  bool waitFor(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      // Breaks rather than returning false: the text may have arrived in the same drain that found
      // the close, and the search below still finds it.
      if (closed()) break;
      std::this_thread::sleep_for(10ms);
    }
    return got.find(text) != std::string::npos;
  }

  std::string got;

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  // Null until shake() runs, and the switch between the two modes: drip() and closed() use plain
  // socket calls while it is null and TLS calls afterwards.
  SSL* ssl_ = nullptr;
};

sockaddr_storage sockaddrOf(const std::string& literal) {
  sockaddr_storage ss{};
  if (literal.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, literal.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, literal.c_str(), &a->sin_addr);
  }
  return ss;
}

// Each test begins with a server on default options and may call start() again with its own. Tests
// reach it through url(), get(), post() and check(), which look up the current port on each call,
// since a restart may change it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    downloads_ = certs_.dir() + "/dl";
    std::filesystem::create_directories(downloads_ + "/sub");
    std::ofstream(downloads_ + "/latest.json") << "{\"version\":\"0.4.8\"}";
    std::ofstream(downloads_ + "/sub/file.bin") << "abc";
    // A link that lies inside the folder but leads out of it; the downloads test expects 404 for
    // it.
    std::filesystem::create_symlink("/etc/hostname", downloads_ + "/outside");
    start(Options{});
  }
  void start(Options o) {
    // The old server is destroyed before its successor is built, so the two never run side by
    // side. The lines below overwrite certificates, addresses, ports and folder, so a test's own
    // values for those are lost; only the other options, such as limits, carry through.
    server_.reset();
    o.certFile = certs_.cert();
    o.keyFile = certs_.key();
    o.listen = {"127.0.0.1"};
    o.httpsPort = 0;
    o.udpPort = 0;
    o.downloads = downloads_;
    o.checkCAFile = certs_.ca();
    opt_ = o;
    server_ = std::make_unique<TestServer>(o);
    ASSERT_FALSE(server_->start());
  }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->httpsPort()) + path;
  }
  Got get(const std::string& path, bool asIs = false) {
    return fetch(url(path), certs_.ca(), "GET", "", asIs);
  }
  Got post(const std::string& path, const std::string& body) {
    return fetch(url(path), certs_.ca(), "POST", body);
  }
  nlohmann::json check(const std::string& target) {
    auto g = post("/agent/v1/check", nlohmann::json{{"url", target}}.dump());
    EXPECT_EQ(g.status, 200) << g.body;
    // With exceptions off, a body that is not JSON gives a discarded value, and the caller's
    // comparisons fail instead of the test throwing.
    return nlohmann::json::parse(g.body, nullptr, false);
  }

  TempCerts certs_;
  std::string downloads_;
  Options opt_;
  // Declared last and so destroyed first, while the certificates and folder it was started with
  // are still held by certs_.
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServerTest, PingDownAndUp) {
  EXPECT_EQ(get("/agent/v1/ping").status, 200);
  auto d = get("/agent/v1/down?bytes=300000");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body.size(), 300000u);
  EXPECT_EQ(post("/agent/v1/up", std::string(500000, 'x')).status, 200);
  EXPECT_EQ(get("/agent/v1/down?bytes=0").body.size(), 0u);
}

TEST_F(ServerTest, RejectsWhatItCannotServe) {
  struct Case {
    std::string method, path;
    long status;
  };
  // Covers a missing, an empty, a negative and a non-integer count, and one of 20 digits, which is
  // more than 64 bits can hold. The rest are wrong methods, an unknown path and an empty check
  // body.
  const Case cases[] = {
      {"GET", "/agent/v1/down", 400},
      {"GET", "/agent/v1/down?bytes=", 400},
      {"GET", "/agent/v1/down?bytes=-5", 400},
      {"GET", "/agent/v1/down?bytes=1e9", 400},
      {"GET", "/agent/v1/down?bytes=99999999999999999999", 400},
      {"POST", "/agent/v1/down?bytes=5", 405},
      {"GET", "/agent/v1/up", 405},
      {"GET", "/nothing", 404},
      {"POST", "/agent/v1/check", 400},
  };
  for (const auto& c : cases) {
    auto g = c.method == "GET" ? get(c.path) : post(c.path, "");
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.path;
    EXPECT_FALSE(g.body.empty()) << "a short text says why";
  }
}

TEST_F(ServerTest, TransfersAreCapped) {
  Options o;
  o.maxDownBytes = 1000;
  o.maxUpBytes = 1000;
  start(o);
  // The two directions treat excess differently: a download of 5000 is shortened to the cap of
  // 1000 and announces that length, while an upload is refused with 413. Exactly 1000 bytes still
  // pass, 1001 do not.
  auto d = get("/agent/v1/down?bytes=5000");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body.size(), 1000u);
  EXPECT_EQ(d.contentLength, "1000");
  EXPECT_EQ(post("/agent/v1/up", std::string(1000, 'x')).status, 200);
  EXPECT_EQ(post("/agent/v1/up", std::string(1001, 'x')).status, 413);
}

TEST_F(ServerTest, DownloadsStayInsideTheirFolder) {
  auto ok = get("/downloads/latest.json");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"version\":\"0.4.8\"}");
  EXPECT_EQ(get("/downloads/sub/file.bin").body, "abc");
  for (std::string path :
       {"/downloads/latest.json.sig", "/downloads/../key.pem", "/downloads/sub/../../key.pem",
        "/downloads/%2e%2e/key.pem", "/downloads/..%2Fkey.pem", "/downloads//etc/hostname",
        "/downloads/outside", "/downloads/sub", "/downloads/", "/downloads/%00"}) {
    // Sent as written, so the dots and escapes reach the server. All failures look alike, a plain
    // 404, and the search for BEGIN, the opening of a PEM block, catches key text in the body.
    auto g = get(path, true);
    EXPECT_EQ(g.status, 404) << path;
    EXPECT_EQ(g.body.find("BEGIN"), std::string::npos) << path;
  }
}

TEST_F(ServerTest, CheckRefusesPrivateTargetsUnlessAllowed) {
  // Loopback, private and link-local literals, an IPv4 address wrapped in IPv6, and a name that
  // resolves to loopback: the refusal has to look at the address behind each form.
  for (std::string target :
       {"http://127.0.0.1:1/", "http://[::1]:1/", "http://10.1.2.3/", "http://169.254.169.254/",
        "http://[::ffff:192.168.1.1]/", "https://localhost/"}) {
    auto j = check(target);
    EXPECT_EQ(j["error"], "blocked-target") << target;
    EXPECT_EQ(j["status"], 0) << target;
  }
  Options o;
  o.allowPrivateTargets = true;
  start(o);
  // The server checks itself: a status comes back, with its time.
  auto j = check(url("/agent/v1/ping"));
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["error"], "");
  EXPECT_GT(j["ms"].get<double>(), 0);
}

TEST(Check, ErrorWords) {
  TempCerts certs;
  Options so;
  so.certFile = certs.cert();
  so.keyFile = certs.key();
  so.listen = {"127.0.0.1"};
  so.httpsPort = 0;
  so.udpPort = -1;
  TestServer srv(so);
  ASSERT_FALSE(srv.start());
  std::string self = "https://localhost:" + std::to_string(srv.httpsPort()) + "/agent/v1/ping";

  // A port nobody listens on.
  int fd = bindSocket("127.0.0.1", 0, SOCK_STREAM).valueOr(-1);
  ASSERT_GE(fd, 0);
  int closedPort = boundPort(fd);
  close(fd);

  auto fakeDNS = [](const std::string& host) -> Result<std::vector<sockaddr_storage>> {
    if (host == "private.example") {
      sockaddr_storage ss{};
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(0x0A000001);
      return std::vector<sockaddr_storage>{ss};
    }
    if (host == "localhost") return systemResolve("127.0.0.1");
    return Error("no such host");
  };
  struct Case {
    std::string url;
    bool allowPrivate;
    std::string word;
  };
  // The cases that connect to loopback allow private targets; otherwise they would stop at
  // "blocked-target" and never reach the refusal or the TLS error they are about.
  const Case cases[] = {
      {"http://missing.example/", false, "dns"},
      {"http://private.example/", false, "blocked-target"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", true, "refused"},
      {self, true, "tls"},  // signed by a CA this check does not trust
      {"ftp://example.com/", true, "failed"},
  };
  for (const auto& c : cases) {
    CheckOptions o;
    o.allowPrivate = c.allowPrivate;
    o.resolve = fakeDNS;
    o.timeout = std::chrono::milliseconds(3000);
    auto r = checkURL(c.url, o);
    EXPECT_EQ(r.error, c.word) << c.url;
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_FALSE(r.ok) << c.url;
  }
}

TEST(Check, PublicAddresses) {
  struct Case {
    const char* addr;
    bool pub;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"2606:4700:4700::1111", true},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"203.0.113.7", false},
      {"198.18.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"2002:7f00:1::", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicAddress(c.addr), c.pub) << c.addr;
}

TEST_F(ServerTest, ConnectionLimit) {
  Options o;
  // Two raw TCP connections that never start a handshake are enough to fill this limit.
  o.limits.maxConnections = 2;
  start(o);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->httpsPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  // Both slots are taken by idle connections: a third client is turned away.
  std::this_thread::sleep_for(200ms);
  auto g = get("/agent/v1/ping");
  // The refusal may come before any HTTP, leaving the status at 0, so only a 200 is ruled out.
  EXPECT_NE(g.status, 200);
  for (int fd : held) close(fd);
  // The server needs a moment to notice the closes and free the slots before the next client is
  // let in.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get("/agent/v1/ping").status, 200);
}

TEST_F(ServerTest, EchoAnswersProbesOnlyAndNeverAmplifies) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->udpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Silence is proved by recv timing out, so each junk datagram costs 300 ms. On loopback a real
  // echo arrives well within that.
  timeval tv{0, 300'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto probe = udpprobe::encodeProbe(7, 123);
  ASSERT_EQ(send(fd, probe.data(), probe.size(), 0), 16);
  uint8_t buf[2048];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 16);
  EXPECT_EQ(std::memcmp(buf, probe.data(), 16), 0);

  // One byte short, one byte long, far too long, and last 16 bytes of the right length, which can
  // only be turned down for their content.
  std::vector<std::vector<uint8_t>> junk = {
      std::vector<uint8_t>(probe.begin(), probe.begin() + 15),
      [&] {
        std::vector<uint8_t> v(probe.begin(), probe.end());
        v.push_back(0);
        return v;
      }(),
      std::vector<uint8_t>(1400, 'V'),
      {'X', 'L', 'A', '1', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (auto& j : junk) {
    send(fd, j.data(), j.size(), 0);
    EXPECT_LT(recv(fd, buf, sizeof buf, 0), 0)
        << "a datagram of " << j.size() << " bytes was answered";
  }
  close(fd);
}

TEST(Echo, RateLimitPerSource) {
  // With 20 a second and a burst of 40, the 200 ms wait adds about 0.2 x 20 = 4, so some 44 of the
  // 200 probes are answered. The bounds of 30 and 50 leave room for scheduling.
  UdpEcho echo(20);
  auto port = echo.start({"127.0.0.1"}, 0);
  ASSERT_TRUE(port);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto probe = udpprobe::encodeProbe(1, 0);
  for (int i = 0; i < 200; ++i) send(fd, probe.data(), probe.size(), 0);
  std::this_thread::sleep_for(200ms);
  // A burst of 40 and about 20 a second after it.
  EXPECT_LE(echo.echoed(), 50);
  EXPECT_GE(echo.echoed(), 30);
  close(fd);
}

// One IPv6 client usually holds a whole /64, so its addresses share a key: 2001:db8:1:2::1 and
// 2001:db8:1:2:aaaa:bbbb:cccc:dddd both give 2001:db8:1:2::/64, while 2001:db8:1:3::1 gets its
// own. A mapped IPv4 address takes the key of the plain one, so switching notation gains nothing.
TEST(ClientKey, AnIPv6ClientIsItsSlash64) {
  struct Case {
    const char* addr;
    const char* key;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(sockaddrOf(c.addr)), c.key) << c.addr;
}

TEST_F(ServerTest, OneClientCannotTakeEveryConnection) {
  Options o;
  o.limits.maxConnectionsPerPeer = 1;
  o.listen = {"127.0.0.1", "::1"};
  server_.reset();
  o.certFile = certs_.cert();
  o.keyFile = certs_.key();
  o.httpsPort = 0;
  o.udpPort = -1;
  server_ = std::make_unique<TestServer>(o);
  ASSERT_FALSE(server_->start());
  std::string port = std::to_string(server_->httpsPort());
  Dripper held(server_->httpsPort());  // 127.0.0.1 has its one connection
  ASSERT_TRUE(held.connected());
  // The held connection has to be counted before the next one comes, or that one might take the
  // slot itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(fetch("https://127.0.0.1:" + port + "/agent/v1/ping", certs_.ca()).status, 200);
  // Another client (here ::1) is not held back by the first one's connections.
  EXPECT_EQ(fetch("https://[::1]:" + port + "/agent/v1/ping", certs_.ca()).status, 200);
}

class SlowClient : public ServerTest {
 protected:
  static constexpr auto kHead = 1500ms;  // the shipped value is Limits{}.head
  void SetUp() override {
    // The base SetUp makes the certificates and the folder and starts a first server; start() then
    // replaces it with one that has the short deadline.
    ServerTest::SetUp();
    Options o;
    o.limits.head = kHead;
    start(o);
  }
  // Sends text a byte every 100 ms (far more often than the deadline, so a timer that
  // started again with each byte would never fire) and expects the server to cut the
  // connection at the deadline.
  void expectCutOff(Dripper& d, const std::string& text) {
    // This clock starts after the connection is made, and after the handshake where there is one,
    // so the server's timer may already be running; hence the 200 ms allowed below the deadline.
    // With 1500 ms the cut has to fall between 1300 and 2500 ms. The text must take longer than
    // that to drip, or its end would be mistaken for slowness.
    auto start = std::chrono::steady_clock::now();
    d.drip(text, 100ms);
    ASSERT_TRUE(d.waitClosed(5s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kHead - 200ms);
    EXPECT_LT(took, kHead + 1s);
  }
};

// The SlowClient tests shorten the deadline, so the default is pinned here on its own.
TEST(TestServerLimits, ShippedHeadDeadline) {
  EXPECT_EQ(Limits{}.head, 15s);
}

TEST_F(SlowClient, IsCutOffInTheHandshake) {
  Dripper d(server_->httpsPort());
  ASSERT_TRUE(d.connected());
  // The start of a ClientHello record that announces 512 bytes.
  std::string hello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  expectCutOff(d, hello + std::string(501, '\x01'));
  // Before the handshake is done there is no session in which to send a 408, so the connection
  // ends without a byte.
  EXPECT_EQ(d.got, "");
}

TEST_F(SlowClient, IsCutOffInTheRequestHeadWith408) {
  Dripper d(server_->httpsPort());
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.shake());
  // The blank line that ends a head is never sent. The text has about 150 bytes, some 15 seconds
  // at this pace, so the deadline comes long before its end.
  expectCutOff(
      d, "GET /agent/v1/ping HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(100, 'a'));
  EXPECT_EQ(d.got.rfind("HTTP/1.1 408 ", 0), 0u) << d.got;
}

TEST_F(SlowClient, AnIdleKeptConnectionIsClosedAtTheDeadline) {
  Dripper d(server_->httpsPort());
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.shake());
  d.drip("GET /agent/v1/ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 0ms);
  ASSERT_TRUE(d.waitFor("pong"));
  // Timed from the answer, since the wait for a next request begins there. The 2.5 s bound shows
  // that the head deadline also covers a kept connection on which nothing is sent.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.waitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHead + 1s);
}

TEST_F(SlowClient, ABodyIsNotBoundByTheHeadDeadline) {
  // A speed-test upload streams for as long as the agent likes; only a stalled body
  // (the idle limit) or the request limit ends it.
  Dripper d(server_->httpsPort());
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.shake());
  d.drip("POST /agent/v1/up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 25\r\n\r\n", 0ms);
  // 25 bytes at 100 ms take 2.5 s, well past the 1.5 s head deadline, so a 200 proves that the
  // deadline stopped applying once the head was complete.
  d.drip(std::string(25, 'x'), 100ms);
  EXPECT_TRUE(d.waitFor("ok\n")) << d.got;
  EXPECT_EQ(d.got.rfind("HTTP/1.1 200 ", 0), 0u) << d.got;
}

TEST_F(ServerTest, AnHTTP10ClientGetsOneRequestAndTheClose) {
  // The answer does not promise to keep the connection, so the client waits for the close.
  Dripper d(server_->httpsPort());
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.shake());
  d.drip("GET /agent/v1/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0ms);
  // Three seconds is far below the default head deadline of 15 s, so the close must follow from
  // the answer and not from the idle timer, although the client asked for keep-alive.
  ASSERT_TRUE(d.waitClosed(3s));
  EXPECT_NE(d.got.find("pong"), std::string::npos) << d.got;
}

TEST_F(ServerTest, ReadsHeadsWithTheStrictParser) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"folded header", "GET /agent/v1/ping HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},
      {"bare LF", "GET /agent/v1/ping HTTP/1.1\nHost: a\n\n", 400},
      {"two lengths",
       "POST /agent/v1/up HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"chunked", "POST /agent/v1/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own connection, because the server is expected to close after the
    // error. It may answer before the whole head is sent; drip() then stops early and the answer
    // is still in got.
    Dripper d(server_->httpsPort());
    ASSERT_TRUE(d.connected());
    ASSERT_TRUE(d.shake());
    d.drip(c.head, 0ms);
    ASSERT_TRUE(d.waitClosed(5s));
    EXPECT_EQ(d.got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << d.got;
  }
}

TEST(CertAuthority, IssuesCertificatesThatVerifyForTheirNamesOnly) {
  auto ca = CertAuthority::create();
  auto other = CertAuthority::create("Some Other CA");
  ASSERT_TRUE(ca && other);
  auto id = ca->issue({"agent-sjc.velora-lab.test", "127.0.0.1", "::1"});
  ASSERT_TRUE(id) << id.error().text();

  // The caller owns the returned certificate and has to free it.
  auto read = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  // Whether leaf verifies against authority, for name (a host name or an address).
  auto verifies = [&](const CertAuthority& authority, const std::string& name) {
    X509* root = read(authority.pem().certPEM);
    X509* leaf = read(id->certPEM);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (name.find_first_not_of("0123456789.:") == std::string::npos)
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    bool ok = X509_verify_cert(ctx) == 1;
    // The context goes before the store and leaf it refers to. The store holds its own reference
    // to root, so root is still freed here.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(root);
    return ok;
  };
  EXPECT_TRUE(verifies(*ca, "agent-sjc.velora-lab.test"));
  EXPECT_TRUE(verifies(*ca, "127.0.0.1"));
  EXPECT_TRUE(verifies(*ca, "::1"));
  EXPECT_FALSE(verifies(*ca, "agent-iad.velora-lab.test"));
  EXPECT_FALSE(verifies(*ca, "127.0.0.2"));
  // The name is right but the issuer is not in the store, so a match on the name alone is not
  // enough.
  EXPECT_FALSE(verifies(*other, "agent-sjc.velora-lab.test"));
  // The key belongs to the certificate.
  BIO* kb = BIO_new_mem_buf(id->keyPEM.data(), static_cast<int>(id->keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  X509* leaf = read(id->certPEM);
  // Compares the public half in the certificate with the private key; 1 means they are a pair.
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  X509_free(leaf);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace velora::testserver
