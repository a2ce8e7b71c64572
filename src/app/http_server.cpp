#include "app/http_server.h"
#include "base/fd.h"
#include "base/thread.h"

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
#include <system_error>
#include <vector>

#include "base/ip.h"
#include "base/log.h"

namespace velora::app::http {
namespace {

using Fd = velora::Fd;

using SteadyClock = std::chrono::steady_clock;

// Sends all of data by deadline. The deadline covers the whole answer, so a peer that
// takes a byte now and then cannot hold the connection for longer.
bool sendAll(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

int64_t nowTicks() {
  return SteadyClock::now().time_since_epoch().count();
}

class SocketWriter final : public StreamWriter {
 public:
  SocketWriter(int fd, Duration timeout) : fd_(fd), timeout_(timeout) {}
  bool write(std::string_view data) override {
    return sendAll(fd_, data, SteadyClock::now() + timeout_);
  }

 private:
  int fd_;
  Duration timeout_;
};

enum class ReadOutcome { kData, kClosed, kTimedOut };

// Appends what the socket has to buf, waiting no later than deadline for it.
ReadOutcome readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  char chunk[16 * 1024];
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadOutcome::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return ReadOutcome::kClosed;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadOutcome::kClosed;  // closed by the peer, or cut at stop
    buf.append(chunk, static_cast<size_t>(n));
    return ReadOutcome::kData;
  }
}

}  // namespace

std::string serialise(const Response& r, bool keepAlive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + httpwire::reasonPhrase(r.status) + "\r\n";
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
  // A request is being handled, or an event stream is open: the connection keeps its place.
  std::atomic<bool> busy{false};
  // Since when the connection has waited outside the handler (steady clock ticks).
  std::atomic<int64_t> waitingSince{nowTicks()};
  bool evicted = false;  // under connsMu_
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
  auto ip = IPAddr::parse(address);
  if (!ip || ip->size() != 4 || address.find('%') != std::string::npos)
    return Error("bad listen address " + address);
  std::memcpy(&sa.sin_addr, ip->bytes().data(), 4);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Error("bind " + address + ": " + std::strerror(errno));
  // A long queue: a burst of connections from elsewhere must not crowd out the page's SYN.
  if (::listen(fd.get(), SOMAXCONN) < 0)
    return Error(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return Error(std::string("getsockname: ") + std::strerror(errno));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd.release();
  stopping_ = false;
  acceptThread_ = std::thread([this] {
    nameThisThread("vl-http-accept");
    acceptLoop();
  });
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
  if (spareFd_ >= 0) ::close(spareFd_);
  listenFd_ = wakeRead_ = wakeWrite_ = spareFd_ = -1;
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

bool Server::evictOldestLocked() {
  std::vector<Conn*> cands;
  std::vector<pollfd> fds;
  for (auto& c : conns_) {
    if (c->done || c->evicted || c->busy) continue;
    cands.push_back(c.get());
    fds.push_back({c->fd.get(), POLLIN | POLLRDHUP, 0});
  }
  if (cands.empty()) return false;
  // Which of them have a request waiting to be read: a connection just accepted whose
  // request is already here (the page's) is about to be served, so the places of those
  // with nothing to say are taken first, and those whose client has gone before all.
  ::poll(fds.data(), fds.size(), 0);
  auto rank = [&](size_t i) {
    short ev = fds[i].revents;
    if (ev & (POLLRDHUP | POLLHUP | POLLERR)) return 0;
    return ev & POLLIN ? 2 : 1;
  };
  size_t best = 0;
  for (size_t i = 1; i < cands.size(); ++i) {
    int r = rank(i), rb = rank(best);
    if (r < rb || (r == rb && cands[i]->waitingSince.load() < cands[best]->waitingSince.load()))
      best = i;
  }
  Conn* victim = cands[best];
  victim->evicted = true;
  // Wakes its thread out of any read or write; it ends and is reaped like any other.
  ::shutdown(victim->fd.get(), SHUT_RDWR);
  return true;
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // No timer: a connection that ends wakes this loop to reap it, and so does stop.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      logf("api: poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    reap();
    if (stopping_) return;
    if (fds[0].revents & POLLIN) acceptOne();
  }
}

void Server::acceptOne() {
  Fd cfd(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (!cfd) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
    // Out of descriptors (or memory): turn the connection at the head of the queue away
    // with the spare descriptor, so the queue moves and the loop does not spin on it.
    if (spareFd_ >= 0) {
      ::close(spareFd_);
      spareFd_ = -1;
      Fd turnedAway(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
      turnedAway.reset();
      spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (spareFd_ < 0) {
      // Not even that: wait a moment (or for stop) before the next try.
      pollfd w{wakeRead_, POLLIN, 0};
      ::poll(&w, 1, 100);
    }
    return;
  }
  std::lock_guard lk(connsMu_);
  int live = 0;
  for (auto& c : conns_)
    if (!c->done && !c->evicted) ++live;
  // Ended connections still being reaped count against a hard bound of their own, so the
  // threads stay bounded however fast connections come.
  if (static_cast<int>(conns_.size()) >= 2 * limits_.maxConnections) return;  // closed by cfd
  if (live >= limits_.maxConnections && !evictOldestLocked()) return;
  int one = 1;
  ::setsockopt(cfd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = std::move(cfd);
  Conn* raw = c.get();
  try {
    raw->th = std::thread([this, raw] {
      nameThisThread("vl-http-conn");
      serve(*raw);
      // The peer sees the end now, not when the descriptor is reaped.
      ::shutdown(raw->fd.get(), SHUT_RDWR);
      raw->done = true;
      char b = 0;
      (void)!::write(wakeWrite_, &b, 1);  // to be reaped
    });
  } catch (const std::system_error& e) {
    logf("api: no thread for a connection: {}", e.what());
    return;  // closed with c
  }
  conns_.push_back(std::move(c));
}

void Server::serve(Conn& c) {
  const int fd = c.fd.get();
  std::string buf;
  auto answer = [&](const std::string& wire) {
    return sendAll(fd, wire, SteadyClock::now() + limits_.writeTimeout);
  };
  auto refuse = [&](int status, const std::string& why) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = why + "\n";
    answer(serialise(r, false));
  };
  httpwire::Limits wire;
  wire.maxHead = limits_.maxHead;
  wire.maxBody = limits_.maxBody;
  while (!stopping_) {
    // One deadline for the whole request: it does not start again with every byte.
    const auto deadline = SteadyClock::now() + limits_.requestDeadline;
    c.waitingSince = nowTicks();
    bool begun = false;
    auto more = [&] {
      ReadOutcome got = readSome(fd, buf, deadline);
      // Only a request begun and left unfinished is told why; an idle one is just closed.
      if (got == ReadOutcome::kTimedOut && (begun || !buf.empty()))
        refuse(408, "request took too long");
      return got == ReadOutcome::kData;
    };
    httpwire::Parsed head;
    while ((head = httpwire::parseRequestHead(buf, wire)).state ==
           httpwire::Parsed::State::kNeedMore)
      if (!more()) return;
    if (head.state == httpwire::Parsed::State::kRefused) return refuse(head.status, head.error);
    buf.erase(0, head.used);
    begun = true;
    const size_t length = head.head.bodyLength();
    while (buf.size() < length)
      if (!more()) return;
    Request req;
    static_cast<httpwire::RequestHead&>(req) = std::move(head.head);
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    c.busy = true;
    Response resp = handler_(req);
    // Writing the answer out is waiting on the peer again: a reader too slow to take it
    // may lose its place to a new connection.
    c.waitingSince = nowTicks();
    c.busy = static_cast<bool>(resp.stream);
    bool keep = req.keepAlive() && !resp.stream && !stopping_;
    if (!answer(serialise(resp, keep))) return;
    if (resp.stream) {
      SocketWriter w(fd, limits_.writeTimeout);
      resp.stream(w);
      return;
    }
    if (!keep) return;
  }
}

}  // namespace velora::app::http
