#include "app/http_server.h"
#include "base/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace velora::app::http {
namespace {

using Fd = velora::Fd;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, which is all a header name or a method may hold.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
  });
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

void setTimeout(int fd, int opt, Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class SocketWriter final : public StreamWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  bool write(std::string_view data) override { return sendAll(fd_, data); }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

int Request::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return h.first == name; }));
}

bool Request::keepAlive() const {
  auto c = header("connection");
  std::string v = c ? lower(*c) : "";
  if (version == "HTTP/1.0") return v.find("keep-alive") != std::string::npos;
  return v.find("close") == std::string::npos;
}

std::optional<size_t> headEnd(std::string_view buf) {
  auto p = buf.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

ParsedHead parseHead(std::string_view head, const Limits& limits) {
  ParsedHead out;
  auto fail = [&](int status, std::string why) {
    out.status = status;
    out.error = std::move(why);
    return out;
  };
  if (head.size() > limits.maxHead) return fail(431, "request head too large");

  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail(400, "malformed request line");
  Request& r = out.req;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (!isToken(r.method)) return fail(400, "malformed method");
  if (r.target.empty() || r.target[0] != '/' || hasControl(r.target))
    return fail(400, "malformed target");
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0")
    return fail(505, "unsupported HTTP version");
  r.path = r.target.substr(0, r.target.find('?'));

  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    if (h.empty()) continue;
    // A folded line would let one header hide inside another.
    if (h.front() == ' ' || h.front() == '\t') return fail(400, "folded header");
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return fail(400, "malformed header");
    std::string_view name = h.substr(0, colon);
    if (!isToken(name)) return fail(400, "malformed header name");
    std::string_view value = trim(h.substr(colon + 1));
    if (hasControl(value)) return fail(400, "malformed header value");
    r.headers.emplace_back(lower(name), std::string(value));
  }

  if (r.header("transfer-encoding")) return fail(411, "a body needs a Content-Length");
  std::optional<size_t> length;
  for (const auto& [k, v] : r.headers) {
    if (k != "content-length") continue;
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail(400, "malformed Content-Length");
    size_t n = std::stoull(v);
    if (length && *length != n) return fail(400, "conflicting Content-Length");
    length = n;
  }
  if (length && *length > limits.maxBody) return fail(413, "request body too large");
  out.contentLength = length.value_or(0);
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string serialise(const Response& r, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += (keepAlive && !r.stream) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!r.stream) out += r.body;
  return out;
}

struct Server::Conn {
  Fd fd;
  std::thread th;
  std::atomic<bool> done{false};
};

Server::Server(Handler handler, Limits limits) : handler_(std::move(handler)), limits_(limits) {}

Server::~Server() {
  stop();
}

Result<int> Server::start(const std::string& address, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return Error("bad listen address " + address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Error("bind " + address + ": " + std::strerror(errno));
  if (::listen(fd.get(), 64) < 0) return Error(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return Error(std::string("getsockname: ") + std::strerror(errno));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd.release();
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void Server::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(connsMu_);
    // Wakes every thread blocked reading or writing; each then sees stopping_ and ends.
    for (auto& c : conns_) ::shutdown(c->fd.get(), SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->th.joinable()) c->th.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  listenFd_ = wakeRead_ = wakeWrite_ = -1;
}

void Server::reap() {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lk(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->th.joinable()) c->th.join();
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
      logf("api: poll: {}", std::strerror(errno));
      return;
    }
    reap();
    if (stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd cfd(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (cfd.get() < 0) continue;
    std::lock_guard lk(connsMu_);
    if (static_cast<int>(conns_.size()) >= limits_.maxConnections) continue;  // closed by cfd
    int one = 1;
    ::setsockopt(cfd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(cfd.get(), SO_RCVTIMEO, limits_.readTimeout);
    setTimeout(cfd.get(), SO_SNDTIMEO, limits_.writeTimeout);
    auto c = std::make_unique<Conn>();
    c->fd = std::move(cfd);
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    raw->th = std::thread([this, raw] {
      serve(*raw);
      // The peer sees the end now, not when the descriptor is reaped.
      ::shutdown(raw->fd.get(), SHUT_RDWR);
      raw->done = true;
    });
  }
}

void Server::serve(Conn& c) {
  const int fd = c.fd.get();
  std::string buf;
  char chunk[16 * 1024];
  auto refuse = [&](int status, const std::string& why) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = why + "\n";
    sendAll(fd, serialise(r, false));
  };
  while (!stopping_) {
    std::optional<size_t> end;
    while (!(end = headEnd(buf))) {
      if (buf.size() > limits_.maxHead) return refuse(431, "request head too large");
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // closed, cut at stop, or silent past the read timeout
      buf.append(chunk, static_cast<size_t>(n));
    }
    ParsedHead ph = parseHead(std::string_view(buf).substr(0, *end - 4), limits_);
    if (ph.status) return refuse(ph.status, ph.error);
    buf.erase(0, *end);
    while (buf.size() < ph.contentLength) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    ph.req.body = buf.substr(0, ph.contentLength);
    buf.erase(0, ph.contentLength);

    Response resp = handler_(ph.req);
    bool keep = ph.req.keepAlive() && !resp.stream && !stopping_;
    if (!sendAll(fd, serialise(resp, keep))) return;
    if (resp.stream) {
      SocketWriter w(fd);
      resp.stream(w);
      return;
    }
    if (!keep) return;
  }
}

}  // namespace velora::app::http
