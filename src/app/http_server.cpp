#include "app/http_server.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/fd.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/waker.h"

namespace velora::app::http {
namespace {

using Fd = velora::Fd;

using SteadyClock = std::chrono::steady_clock;

// Holds the place of one descriptor (Linux) or socket (Windows) in reserve: when the
// process has run out, it is given up for a moment to accept and close the connection at
// the head of the queue.
int openSpare() {
#ifdef _WIN32
  return net::socket(AF_INET, SOCK_STREAM, 0);
#else
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

// Whether the peer has closed its side: the connection reads as its end. Called only on a
// socket that polled readable, so the peek never waits.
bool peerGone(int fd) {
  char b;
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), &b, 1, MSG_PEEK) == 0;
#else
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

int waitMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Sends all of data by deadline. The deadline covers the whole answer, so a peer that
// takes a byte now and then cannot hold the connection for longer. A wake of cut ends it.
bool sendAll(int fd, const Waker& cut, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    net::ssize_t n = net::send(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = net::lastError();
    if (net::interrupted(err)) continue;
    if (!net::wouldBlock(err)) return false;
    int wait = waitMs(deadline);
    if (wait <= 0) return false;
    pollfd p[2] = {net::pollEntry(fd, POLLOUT), net::pollEntry(cut.fd(), POLLIN)};
    int ready = net::poll(p, 2, wait);
    if (ready < 0 && !net::interrupted(net::lastError())) return false;
    if (ready > 0 && ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || p[1].revents))
      return false;
  }
  return true;
}

int64_t nowTicks() {
  return SteadyClock::now().time_since_epoch().count();
}

class SocketWriter final : public StreamWriter {
 public:
  SocketWriter(int fd, const Waker& cut, Duration timeout)
      : fd_(fd), cut_(cut), timeout_(timeout) {}
  bool write(std::string_view data) override {
    return sendAll(fd_, cut_, data, SteadyClock::now() + timeout_);
  }

 private:
  int fd_;
  const Waker& cut_;
  Duration timeout_;
};

enum class ReadOutcome { kData, kClosed, kTimedOut };

// Appends what the socket has to buf, waiting no later than deadline for it. A wake of
// cut (stop, or the connection's place given to another) reads as closed.
ReadOutcome readSome(int fd, const Waker& cut, std::string& buf, SteadyClock::time_point deadline) {
  char chunk[16 * 1024];
  for (;;) {
    int wait = waitMs(deadline);
    if (wait <= 0) return ReadOutcome::kTimedOut;
    pollfd p[2] = {net::pollEntry(fd, POLLIN), net::pollEntry(cut.fd(), POLLIN)};
    int ready = net::poll(p, 2, wait);
    if (ready < 0 && !net::interrupted(net::lastError())) return ReadOutcome::kClosed;
    if (ready <= 0) continue;
    if (p[1].revents) return ReadOutcome::kClosed;
    net::ssize_t n = net::recv(fd, chunk, sizeof chunk);
    if (n < 0 && (net::interrupted(net::lastError()) || net::wouldBlock(net::lastError())))
      continue;
    if (n <= 0) return ReadOutcome::kClosed;  // closed by the peer, or cut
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
  // Woken to end the connection's waits: at stop, or when its place goes to another.
  Waker cut;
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
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return Error("socket: " + net::errorText(net::lastError()));
  net::reuseListenAddress(fd.get());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  auto ip = IPAddr::parse(address);
  if (!ip || ip->size() != 4 || address.find('%') != std::string::npos)
    return Error("bad listen address " + address);
  std::memcpy(&sa.sin_addr, ip->bytes().data(), 4);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Error("bind " + address + ": " + net::errorText(net::lastError()));
  // A long queue: a burst of connections from elsewhere must not crowd out the page's SYN.
  if (::listen(fd.get(), SOMAXCONN) < 0)
    return Error("listen: " + net::errorText(net::lastError()));
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return Error("getsockname: " + net::errorText(net::lastError()));

  Waker wake;
  if (auto err = wake.open()) return err;
  wake_ = std::move(wake);
  spareFd_ = openSpare();
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd.release();
  stopping_ = false;
  acceptThread_ = std::thread(guardedTask("vl-http-accept", [this] { acceptLoop(); }));
  return port_;
}

void Server::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  wake_.wake();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(connsMu_);
    // Wakes every thread waiting to read or write; each then sees stopping_ and ends.
    for (auto& c : conns_) {
      c->cut.wake();
      net::shutdown(c->fd.get());
    }
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->th.joinable()) c->th.join();
  closeFd(listenFd_);
  if (spareFd_ >= 0) closeFd(spareFd_);
  wake_ = Waker();
  listenFd_ = spareFd_ = -1;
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
#ifdef POLLRDHUP
  constexpr short kHangUp = POLLRDHUP;
#else
  constexpr short kHangUp = 0;  // Winsock: a peer's end reads as POLLHUP or an empty peek
#endif
  for (auto& c : conns_) {
    if (c->done || c->evicted || c->busy) continue;
    cands.push_back(c.get());
    fds.push_back(net::pollEntry(c->fd.get(), POLLIN | kHangUp));
  }
  if (cands.empty()) return false;
  // Which of them have a request waiting to be read: a connection just accepted whose
  // request is already here (the page's) is about to be served, so the places of those
  // with nothing to say are taken first, and those whose client has gone before all.
  net::poll(fds.data(), fds.size(), 0);
  std::vector<int> ranks(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    short ev = fds[i].revents;
    if (ev & (kHangUp | POLLHUP | POLLERR))
      ranks[i] = 0;
    else if (ev & POLLIN)
      ranks[i] = peerGone(cands[i]->fd.get()) ? 0 : 2;
    else
      ranks[i] = 1;
  }
  size_t best = 0;
  for (size_t i = 1; i < cands.size(); ++i) {
    if (ranks[i] < ranks[best] || (ranks[i] == ranks[best] && cands[i]->waitingSince.load() <
                                                                  cands[best]->waitingSince.load()))
      best = i;
  }
  Conn* victim = cands[best];
  victim->evicted = true;
  // Wakes its thread out of any read or write; it ends and is reaped like any other.
  victim->cut.wake();
  net::shutdown(victim->fd.get());
  return true;
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {net::pollEntry(listenFd_, POLLIN), net::pollEntry(wake_.fd(), POLLIN)};
    // No timer: a connection that ends wakes this loop to reap it, and so does stop.
    if (net::poll(fds, 2, -1) < 0 && !net::interrupted(net::lastError())) {
      logf("api: poll: {}", net::errorText(net::lastError()));
      return;
    }
    // Every wake so far is answered by the reaping below; a later one wakes the next wait.
    if (fds[1].revents & POLLIN) wake_.clear();
    reap();
    if (stopping_) return;
    if (fds[0].revents & POLLIN) acceptOne();
  }
}

void Server::acceptOne() {
  Fd cfd(net::accept(listenFd_));
  if (!cfd) {
    if (!net::outOfDescriptors(net::lastError())) return;
    // Out of descriptors (or memory): turn the connection at the head of the queue away
    // with the spare descriptor, so the queue moves and the loop does not spin on it.
    if (spareFd_ >= 0) {
      closeFd(spareFd_);
      spareFd_ = -1;
      Fd turnedAway(net::accept(listenFd_));
      turnedAway.reset();
      spareFd_ = openSpare();
    }
    if (spareFd_ < 0) {
      // Not even that: wait a moment (or for stop) before the next try.
      pollfd w = net::pollEntry(wake_.fd(), POLLIN);
      net::poll(&w, 1, 100);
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
  auto c = std::make_unique<Conn>();
  // Without a wake-up line of its own (out of descriptors) the connection is closed.
  if (c->cut.open() || !net::setNonBlocking(cfd.get())) return;
  net::setInt(cfd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  c->fd = std::move(cfd);
  Conn* raw = c.get();
  try {
    raw->th = std::thread([this, raw] {
      nameThisThread("vl-http-conn");
      runGuarded("vl-http-conn", [&] { serve(*raw); });
      // The peer sees the end now, not when the descriptor is reaped.
      net::shutdown(raw->fd.get());
      raw->done = true;
      wake_.wake();  // to be reaped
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
    return sendAll(fd, c.cut, wire, SteadyClock::now() + limits_.writeTimeout);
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
      ReadOutcome got = readSome(fd, c.cut, buf, deadline);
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
    Response resp;
    try {
      resp = handler_(req);
    } catch (...) {
      // A handler's fault costs this request alone: it is answered and the server goes on.
      logf("http: {} {} failed: {}", req.method, validUtf8(req.path, 200), currentExceptionText());
      resp = Response{};
      resp.status = 500;
      resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      resp.body = "internal error\n";
    }
    // Writing the answer out is waiting on the peer again: a reader too slow to take it
    // may lose its place to a new connection.
    c.waitingSince = nowTicks();
    c.busy = static_cast<bool>(resp.stream);
    bool keep = req.keepAlive() && !resp.stream && !stopping_;
    if (!answer(serialise(resp, keep))) return;
    if (resp.stream) {
      SocketWriter w(fd, c.cut, limits_.writeTimeout);
      runGuarded("http: event stream", [&] { resp.stream(w); });
      return;
    }
    if (!keep) return;
  }
}

}  // namespace velora::app::http
