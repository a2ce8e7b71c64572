#pragma once

// The metrics listener: a socket of its own (never the dashboard's), answering
// GET /metrics with the text a render function builds at that moment. It is read-only:
// nothing it receives changes anything. Bound beyond loopback, every request must carry
// the listener's own bearer token.
//
// One thread serves every connection: it waits on all of them at once, so a client that
// connects and says nothing holds up nobody, and is cut at its deadline. A scrape is one
// short request, answered whole and the connection closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "base/waker.h"
#include "httpwire/request_head.h"

namespace velora::metrics {

// Where the listener binds: an IPv4 or IPv6 literal and a port, as "127.0.0.1:9469",
// "0.0.0.0:9469" or "[::1]:9469".
struct ListenAddress {
  std::string host;  // the literal, IPv6 without brackets
  int port = 0;

  // Only this computer can reach it (127.0.0.0/8, ::1).
  bool loopback() const;
  std::string text() const;
  bool operator==(const ListenAddress&) const = default;
};

// Reads "host:port"; the error says what is wrong with the text.
Result<ListenAddress> parseListen(std::string_view text);

// The default address: loopback, on the port set aside for this agent.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:9469";

// A fresh token: 32 random bytes in lower-case hex.
Result<std::string> newToken();

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What one request gets. token empty with tokenRequired: nobody is let in. render is
// called only for an admitted GET or HEAD of /metrics (HEAD gets no body).
Answer answer(const httpwire::RequestHead& req, bool tokenRequired, std::string_view token,
              const std::function<std::string()>& render);

struct EndpointOptions {
  ListenAddress listen;
  std::string token;             // required from every client when listen is beyond loopback
  Duration deadline = 5s;        // for the whole request to arrive, and for the answer to leave
  int maxConnections = 16;       // open at once; more are closed on arrival
  std::string name = "metrics";  // the log lines' prefix
};

class Endpoint {
 public:
  using Render = std::function<std::string()>;

  Endpoint(Render render, EndpointOptions opt);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds and starts serving; the error names the address.
  Error start();
  // Stops serving and closes every connection; returns once the thread has ended.
  void stop();
  // The port bound (the chosen one for port 0).
  int port() const { return port_; }
  // Requests answered since start, and how many of them were refused for their token.
  int64_t served() const { return served_.load(); }
  int64_t refused() const { return refused_.load(); }

 private:
  struct Conn;
  void loop();
  void respond(Conn& c, const Answer& a);

  Render render_;
  EndpointOptions opt_;
  Fd listen_;
  Waker stop_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int64_t> served_{0}, refused_{0};
};

}  // namespace velora::metrics
