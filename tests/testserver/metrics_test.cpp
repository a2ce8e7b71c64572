// The test server's metrics: what its counters say after known traffic, and promtool's
// reading of the text.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "testserver/fixture.h"
#include "testserver/server.h"
#include "udpprobe/wire.h"

namespace velora::testserver {
namespace {

// Returns the HTTP status, or 0 when the transfer failed. The response code is read only after
// CURLE_OK, so a refused handshake shows up as 0 and cannot be mistaken for an answer.
long get(const std::string& url, const std::string& ca) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  // The callback has to report every byte as taken, or libcurl aborts the transfer with a write
  // error. The unary plus turns the lambda into a plain function pointer, which a variadic call
  // such as curl_easy_setopt needs.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  return status;
}

// GET /metrics over plain HTTP on loopback: the whole answer, head and body.
std::string scrape(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reading goes on until recv returns 0 or an error, so the answer is whole once the server
    // closes the connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Matches a whole line: the newlines on both sides keep "x_total 1" from matching inside "x_total
// 10". The very first line of text has no newline before it and so cannot match.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(TestServerMetrics, CountersAfterKnownTraffic) {
  TempCerts certs;
  ASSERT_TRUE(certs.ok());
  Options o;
  o.certFile = certs.cert();
  o.keyFile = certs.key();
  o.listen = {"127.0.0.1"};
  // Port 0 lets the kernel pick a free port; the real numbers are read back through the server's
  // accessors after start().
  o.httpsPort = 0;
  o.udpPort = 0;
  o.metricsListen = "127.0.0.1:0";
  TestServer srv(o);
  ASSERT_FALSE(srv.start());
  ASSERT_GT(srv.metricsPort(), 0);

  const std::string base = "https://localhost:" + std::to_string(srv.httpsPort());
  EXPECT_EQ(get(base + "/agent/v1/ping", certs.ca()), 200);
  EXPECT_EQ(get(base + "/agent/v1/down?bytes=1000", certs.ca()), 200);
  // Answered, but with 400, so it counts both among the three requests and as the one refused
  // request below.
  EXPECT_EQ(get(base + "/agent/v1/down?bytes=-1", certs.ca()), 400);
  // A client that does not trust the server's certificate: a failed handshake.
  EXPECT_EQ(get(base + "/agent/v1/ping", "/dev/null"), 0);

  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.udpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A lost echo makes recv fail after two seconds instead of hanging the test.
  timeval tv{2, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto probe = udpprobe::encodeProbe(1, 1);
  ASSERT_EQ(::send(u, probe.data(), probe.size(), 0), 16);
  uint8_t buf[64];
  EXPECT_EQ(::recv(u, buf, sizeof buf, 0), 16);
  ::close(u);

  // The server counts the refused handshake a moment after the client gave up on it, and
  // an echo just after sending it.
  for (int i = 0; i < 100 && (srv.https().counters().handshakeFailures.load() == 0 ||
                              srv.echo().echoed() == 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string answer = scrape(srv.metricsPort());
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const std::string text = answer.substr(answer.find("\r\n\r\n") + 4);
  // Three of the four get() calls became requests; the fourth ended in its handshake and appears
  // only as a handshake failure.
  for (const char* line :
       {"velora_testserver_requests_total 3", "velora_testserver_refused_requests_total 1",
        "velora_testserver_refused_connections_total 0",
        "velora_testserver_tls_handshake_failures_total 1",
        "velora_testserver_udp_echo_replies_total 1", "velora_testserver_udp_ignored_total 0"})
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // The 1000 bytes of the download went out, with heads; three request heads came in.
  auto figure = [&](const std::string& name) {
    // The offset skips the name plus the newline and the space around it. A missing metric gives
    // -1, which fails both comparisons below.
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(figure("velora_testserver_sent_bytes_total"), 1000);
  // A low floor of 20 bytes a head: the line "GET /agent/v1/ping HTTP/1.1" alone has 27.
  EXPECT_GT(figure("velora_testserver_received_bytes_total"), 3 * 20);

  // promtool reads it without a complaint.
  const std::string file = certs.dir() + "/scrape.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(file) << text;
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(reinterpret_cast<char*>(buf), n);
  // A shell that cannot find promtool also exits with a nonzero status, so the tool must be
  // installed for this to pass.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "");
}

TEST(TestServerMetrics, BeyondLoopbackOnlyWithAToken) {
  TempCerts certs;
  ASSERT_TRUE(certs.ok());
  Options o;
  o.certFile = certs.cert();
  o.keyFile = certs.key();
  o.listen = {"127.0.0.1"};
  o.httpsPort = 0;
  o.udpPort = -1;
  o.metricsListen = "0.0.0.0:0";
  TestServer srv(o);
  auto err = srv.start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "metrics: an address beyond loopback needs a token");
  // The name is refused although it usually means loopback: the setting takes a literal address
  // only.
  o.metricsListen = "localhost:9470";
  TestServer named(o);
  err = named.start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("not an IP address"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace velora::testserver
