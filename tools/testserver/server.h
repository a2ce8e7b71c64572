#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/endpoint.h"
#include "testserver/check.h"
#include "testserver/https.h"
#include "testserver/udp_echo.h"

namespace velora::testserver {

struct Options {
  std::string certFile, keyFile;
  std::vector<std::string> listen{"::"};
  int httpsPort = 443;
  int udpPort = 8447;     // 0 = an ephemeral port; -1 = no echo
  std::string downloads;  // folder served under /downloads/; empty = none
  bool allowPrivateTargets = false;
  int pingDelayMs = 0;  // every answer of /agent/v1/ping waits this long (a slow service)

  int64_t maxDownBytes = int64_t{1} << 30;  // per request; larger asks get this many
  int64_t maxUpBytes = int64_t{1} << 30;    // per request; larger bodies get 413
  int maxChecks = 16;                       // /check requests at once; more get 429
  int udpPerSecond = 100;  // echoes per second to one source (agents behind one NAT share it)
  Limits limits;
  // The metrics endpoint ("127.0.0.1:9470"; empty: none) and the bearer token it asks for
  // beyond loopback (required there).
  std::string metricsListen;
  std::string metricsToken;
  std::string checkCAFile;  // tests only: the CA the check trusts
  Resolve checkResolve;     // tests only: the check's resolver
};

// The agent's routes: /agent/v1/ping, /down, /up, /check and /downloads/….
class AgentRoutes {
 public:
  explicit AgentRoutes(const Options& opt);
  void operator()(Exchange& ex);

 private:
  void down(Exchange& ex);
  void up(Exchange& ex);
  void check(Exchange& ex);
  void downloads(Exchange& ex);

  const Options& opt_;
  std::shared_ptr<std::atomic<int>> checks_;
};

// The whole server: HTTPS and the UDP echo.
class TestServer {
 public:
  explicit TestServer(Options opt);
  ~TestServer();
  Error start();
  void stop();
  int httpsPort() const { return httpsPort_; }
  int udpPort() const { return udpPort_; }
  int metricsPort() const { return metrics_ ? metrics_->port() : 0; }
  const UdpEcho& echo() const { return echo_; }
  const HttpsServer& https() const { return https_; }
  // The metrics text one scrape gets.
  std::string metricsText() const;

 private:
  Options opt_;
  AgentRoutes routes_;
  HttpsServer https_;
  UdpEcho echo_;
  std::unique_ptr<metrics::Endpoint> metrics_;
  int httpsPort_ = 0;
  int udpPort_ = 0;
};

// The block of bytes /down streams from (random, so nothing compresses it).
const std::string& payloadBlock();

}  // namespace velora::testserver
