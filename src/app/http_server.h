#pragma once

// A small HTTP/1.1 server for the dashboard: one listening socket, one thread per
// connection, Content-Length bodies, keep-alive. It knows nothing about the API; the
// handler decides every answer. Request heads are read by the shared strict parser
// (httpwire), which is pure and tested on texts.
//
// Any local program can connect, so a full house must not lock the page out: when every
// slot is taken, a new connection takes the place of the one that has waited longest
// without a request being handled (an idle keep-alive, a client dripping its head, a
// reader too slow to take its answer). A connection whose request is being handled, or
// whose event stream is open, keeps its place.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/waker.h"
#include "httpwire/request_head.h"

namespace velora::app::http {

struct Limits {
  size_t maxHead = 16 * 1024;    // request line and headers
  size_t maxBody = 1024 * 1024;  // Content-Length
  // The whole of one request, head and body, must arrive within this time of the
  // connection opening or of the previous answer; a client that sends a byte now and then
  // cannot hold a connection longer. A connection with nothing to say is closed after it.
  Duration requestDeadline = 30s;
  Duration writeTimeout = 30s;  // for the peer to take one answer (or one block of a stream)
  int maxConnections = 64;
};

// A request as the handler sees it: the head as the shared parser read it, and the body.
struct Request : httpwire::RequestHead {
  std::string body;
};

// Writes the body of a streamed answer. write returns false once the peer has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view data) = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the headers go out without a length, then this writes the body for as long
  // as it likes; the connection closes after it returns.
  std::function<void(StreamWriter&)> stream;
};

// The answer's head and body as they go on the wire.
std::string serialise(const Response& r, bool keepAlive);

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit Server(Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the IPv4 address (a literal) and port (0: any free port) and starts accepting.
  // Returns the port bound.
  Result<int> start(const std::string& address, int port);
  // Stops accepting, cuts every open connection and waits for their threads.
  void stop();
  int port() const { return port_; }

 private:
  struct Conn;
  void acceptLoop();
  void acceptOne();
  void serve(Conn& c);
  void reap();
  // Ends the connection that has waited longest outside the handler; false when every
  // connection is being handled. Called with connsMu_ held.
  bool evictOldestLocked();

  Handler handler_;
  Limits limits_;
  int listenFd_ = -1;
  // Wakes the accept loop: a connection has ended (to be reaped), or stop.
  Waker wake_;
  // A descriptor held in reserve: when the process has run out, it is given up for a moment
  // to accept and close the connection at the head of the queue, rather than leave the
  // queue full and the accept loop spinning on a listening socket that stays readable.
  int spareFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connsMu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace velora::app::http
