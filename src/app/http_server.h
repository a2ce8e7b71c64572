#pragma once

// A small HTTP/1.1 server for the dashboard: one listening socket, one thread per
// connection, Content-Length bodies, keep-alive. It knows nothing about the API; the
// handler decides every answer. Parsing is pure and separate from the sockets so that it
// can be tested on texts.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velora::app::http {

struct Limits {
  size_t maxHead = 16 * 1024;    // request line and headers
  size_t maxBody = 1024 * 1024;  // Content-Length
  Duration readTimeout = 30s;    // to send one request, and idle between requests
  Duration writeTimeout = 30s;   // for the peer to take one block of an answer
  int maxConnections = 64;
};

struct Request {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target without its query
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of the first header of that (lower-case) name, or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The number of headers of that name (a request may repeat one to confuse a check).
  int headerCount(std::string_view name) const;
  bool keepAlive() const;
};

// The outcome of reading a request head: the request, or the status to refuse it with.
struct ParsedHead {
  Request req;
  size_t contentLength = 0;
  int status = 0;  // 0: parsed; otherwise 400, 411, 413, 431, 505
  std::string error;
};

// Parses the request line and headers (the text before the blank line, without it).
ParsedHead parseHead(std::string_view head, const Limits& limits = {});

// The end of the head in buf (the index just past "\r\n\r\n"), or nothing yet.
std::optional<size_t> headEnd(std::string_view buf);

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

// The reason phrase of a status code ("Forbidden").
const char* reasonPhrase(int status);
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
  void serve(Conn& c);
  void reap();

  Handler handler_;
  Limits limits_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connsMu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace velora::app::http
