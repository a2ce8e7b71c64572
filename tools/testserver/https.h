#pragma once

// A small HTTPS/1.1 server: one thread per connection, blocking TLS, keep-alive, limits
// on connections, header size, handshake-and-head time, idle time and request time. What a
// request does is the handler's business; the server reads heads (through the shared
// strict parser), frames and logs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "httpwire/request_head.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velora::testserver {

struct Limits {
  int maxConnections = 256;        // at once, over all clients
  int maxConnectionsPerPeer = 64;  // at once, from one client (an IPv4 address, an IPv6 /64)
  // New connections from one client: a TLS handshake costs the server a signature, so a
  // client that opens and closes connections as fast as it can is held to this rate
  // (after a burst). Connections over it are closed before any TLS.
  int handshakesPerSecond = 32;
  int handshakeBurst = 128;
  size_t maxHeader = 8 * 1024;  // request line and headers
  // The TLS handshake and the first request head must arrive within this time of the
  // connection opening, and each later head within it of the previous answer: a client
  // that sends a byte now and then cannot hold a connection. Bodies are not bounded by it
  // (a speed-test stream runs for as long as the agent wants), but by idle and request.
  std::chrono::milliseconds head{15'000};
  std::chrono::seconds idle{15};     // no byte of a body moving for this long ends a connection
  std::chrono::seconds request{60};  // longest time one request may take, once its head is in
};

// A request as the handlers see it: the head as the shared parser read it, and its sender.
struct HttpRequest : httpwire::RequestHead {
  std::string peer;  // "203.0.113.5:41234"
};

class Connection;

// One request and the means to answer it.
class Exchange {
 public:
  Exchange(Connection& c, HttpRequest req) : c_(c), req_(std::move(req)) {}
  const HttpRequest& req() const { return req_; }

  // Sends the status line and headers of an answer whose body follows through write().
  bool head(int status, int64_t contentLength,
            std::string_view contentType = "application/octet-stream",
            std::string_view extraHeaders = "");
  bool write(const void* data, size_t len);
  // A whole answer with a short body.
  bool send(int status, std::string_view body,
            std::string_view contentType = "text/plain; charset=utf-8");
  // An error answer with a short text, logged as one line naming the request.
  void reject(int status, const std::string& why);
  // Logs one line about this request.
  void logError(const std::string& what) const;

  // Reads the request body: up to cap bytes into buf; 0 at its end; -1 on failure.
  long readBody(char* buf, size_t cap);
  int64_t bodyLeft() const { return bodyLeft_; }
  bool expired() const;

 private:
  friend class Connection;
  Connection& c_;
  HttpRequest req_;
  int64_t bodyLeft_ = 0;
  bool answered_ = false;
  bool continueSent_ = false;
  bool broken_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

using Handler = std::function<void(Exchange&)>;

// What the server has done since it started, for its metrics.
struct HttpsCounters {
  std::atomic<int64_t> requests{0};              // request heads read, refused ones included
  std::atomic<int64_t> refusedRequests{0};       // answered with reject() (4xx, 5xx)
  std::atomic<int64_t> refusedConnections{0};    // closed on arrival: too many at once
  std::atomic<int64_t> handshakeFailures{0};     // TLS never got going
  std::atomic<int64_t> bytesIn{0}, bytesOut{0};  // inside TLS: heads and bodies
};

struct ListenSpec {
  std::string addr;  // "::" (both families), "0.0.0.0", "127.0.0.1" …
  int port = 0;      // 0 = an ephemeral port
};

class HttpsServer {
 public:
  HttpsServer(Limits limits, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate chain and key (PEM files).
  Error loadCertificate(const std::string& certFile, const std::string& keyFile);
  // Binds every address (all on one port: the first one's when port is 0) and starts
  // accepting. Returns the bound port.
  Result<int> start(const std::vector<std::string>& addrs, int port);
  // Stops accepting, ends every connection and waits for their threads.
  void stop();

  int activeConnections() const { return active_.load(); }
  const HttpsCounters& counters() const { return counters_; }

 private:
  friend class Connection;
  void acceptLoop(int fd);
  void serve(int fd, std::string peer, std::string client);
  // Takes a place for a new connection of client; false (with the reason to log) when the
  // server, the client's places or the client's handshake rate are exhausted.
  bool admit(const std::string& client, std::string& why);

  void release(int fd, const std::string& client);

  Limits limits_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  std::vector<int> listeners_;
  int wake_ = -1;
  std::vector<std::thread> acceptors_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  std::map<std::string, int> perClient_;  // open connections by clientKey
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Bucket> handshakes_;  // new-connection allowance by clientKey
  std::chrono::steady_clock::time_point lastSweep_{};
  // Lines a flood would repeat (turned-away connections, failed handshakes): one a second
  // for each kind, not one each.
  log::Throttle floodLines_{std::chrono::seconds(1)};
  std::atomic<int> active_{0};
  HttpsCounters counters_;
  bool stopping_ = false;
};

}  // namespace velora::testserver
