/*
 * Serves metrics from one thread that polls the stop waker, the listening socket and the open
 * connections, gathers each client's bytes until the request head parses, then replies and closes.
 * start() has the socket bound, listening and stored before that thread exists; stop() wakes the
 * thread and joins it before the listening socket is reset. The connection list is local to
 * loop(), so it needs no lock, while the served and refused counts are atomic because other
 * threads may read them. answer() picks the reply without touching a socket, and respond() sends
 * it.
 */
#include "metrics/endpoint.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <list>

#include "base/ip.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "base/thread.h"
#include "metrics/text.h"

namespace velora::metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kScheme = "Bearer ";

// An empty token matches nobody, and a repeated Authorization header is refused rather than
// choosing one. The size test must come before the comparison, which reads token.size() bytes past
// the scheme: a 64-character token needs a value of exactly 7 + 64 = 71 bytes.
bool tokenMatches(const httpwire::RequestHead& req, std::string_view token) {
  if (token.empty() || req.headerCount("authorization") != 1) return false;
  auto auth = req.header("authorization");
  if (!auth || auth->size() != kScheme.size() + token.size() || !auth->starts_with(kScheme))
    return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a guess was right.
  return CRYPTO_memcmp(auth->data() + kScheme.size(), token.data(), token.size()) == 0;
}

Answer plain(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

std::string sysError(const char* what) {
  return std::string(what) + ": " + net::errorText(net::lastError());
}

}  // namespace

// A host that does not parse counts as not loopback, so loop() then demands the token.
bool ListenAddress::loopback() const {
  auto ip = IPAddr::parse(host);
  return ip && ip->isLoopback();
}

std::string ListenAddress::text() const {
  auto ip = IPAddr::parse(host);
  if (ip && ip->is6()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Without brackets the last colon splits host from port, so "::1:9469" gives "::1" and "9469"; the
// family check further down then rejects it for its missing brackets. That check also turns away a
// bracketed IPv4 address.
Result<ListenAddress> parseListen(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("metrics listen address \"{}\": {}", text, why));
  };
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad("expected [address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected address:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IPAddr::parse(host);
  if (!ip || host.find('%') != std::string_view::npos) return bad("not an IP address");
  if (ip->is6() != text.starts_with("[")) return bad("an IPv6 address goes in brackets");
  int p = -1;
  // from_chars skips no spaces and fails on empty or overflowing digits; comparing end with the
  // end of the text rejects leftovers such as "80x". Port 0 passes, and start() later learns the
  // real port.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return bad("the port is a number from 0 to 65535");
  return ListenAddress{std::string(host), p};
}

Result<std::string> newToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no random bytes for the metrics token");
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The high half of each byte goes first: 0xa7 becomes "a7". The 32 bytes make 64 characters.
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Answer answer(const httpwire::RequestHead& req, bool tokenRequired, std::string_view token,
              const std::function<std::string()>& render) {
  // Without the token nothing is told, not even which paths exist.
  if (tokenRequired && !tokenMatches(req, token)) {
    Answer a = plain(401, "a bearer token is required\n");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"velora metrics\"");
    return a;
  }
  const bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) {
    Answer a = plain(405, "only GET and HEAD\n");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  if (req.path != "/metrics") return plain(404, "the metrics are at /metrics\n");
  Answer a;
  a.headers = {{"Content-Type", std::string(kContentType)},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"}};
  // HEAD renders too, so that its Content-Length is the one a GET would get. The size has to be
  // taken before the body is cleared, and respond() then keeps that header instead of counting an
  // empty body.
  a.body = render();
  if (head) {
    a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
    a.body.clear();
  }
  return a;
}

// One client between accept and close. The deadline is set once at accept and no read extends it,
// so sending the answer gets only what reading left over. Erasing the entry closes the socket.
struct Endpoint::Conn {
  Fd fd;
  std::string buf;
  Clock::time_point deadline;
};

Endpoint::Endpoint(Render render, EndpointOptions opt)
    : render_(std::move(render)), opt_(std::move(opt)) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
Endpoint::~Endpoint() {
  stop();
}

// Until the socket moves into listen_, it belongs to a local Fd, so each early return closes it.
Error Endpoint::start() {
  auto ip = IPAddr::parse(opt_.listen.host);
  auto sa = ip ? toSockAddr(*ip, static_cast<uint16_t>(opt_.listen.port)) : std::nullopt;
  if (!sa) return Error("metrics: bad listen address " + opt_.listen.text());
  Fd fd(net::socket(sa->family(), SOCK_STREAM, 0));
  if (!fd || !net::setNonBlocking(fd.get())) return Error(sysError("metrics: socket"));
  net::reuseListenAddress(fd.get());
  // With IPV6_V6ONLY set, a listener on "::" takes no IPv4 connections.
  if (sa->family() == AF_INET6) net::setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (::bind(fd.get(), sa->get(), sa->len) < 0)
    return Error(
        fmt::format("metrics: bind {}: {}", opt_.listen.text(), net::errorText(net::lastError())));
  if (::listen(fd.get(), 16) < 0) return Error(sysError("metrics: listen"));
  // Asking the socket for its address gives the port the system chose when 0 was requested.
  SockAddr bound;
  bound.len = sizeof bound.ss;
  if (::getsockname(fd.get(), bound.get(), &bound.len) < 0)
    return Error(sysError("metrics: getsockname"));
  if (auto err = stop_.open()) return err;
  port_ = portOf(bound.get());
  listen_ = std::move(fd);
  thread_ = std::thread(guardedTask("vl-metrics", [this] { loop(); }));
  return {};
}

// Does nothing if the thread never started or was already joined, so the destructor may call it
// after an explicit stop.
void Endpoint::stop() {
  if (!thread_.joinable()) return;
  stop_.wake();
  thread_.join();
  listen_.reset();
}

void Endpoint::respond(Conn& c, const Answer& a) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, httpwire::reasonPhrase(a.status));
  bool length = false;
  for (const auto& [k, v] : a.headers) {
    out += k + ": " + v + "\r\n";
    length = length || k == "Content-Length";
  }
  if (!length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += a.body;
  std::string_view left = out;
  while (!left.empty()) {
    net::ssize_t n = net::send(c.fd.get(), left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && !net::wouldBlock(net::lastError()) && !net::interrupted(net::lastError())) return;
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left waits 1 ms, where
    // rounding down would give 0 and drop the answer early.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - Clock::now()).count();
    if (wait <= 0) return;
    // The stop waker is polled here as well, so a client that reads slowly cannot hold up stop().
    // Nothing here drains it, which leaves it for loop() to see.
    pollfd p[2] = {net::pollEntry(c.fd.get(), POLLOUT), net::pollEntry(stop_.fd(), POLLIN)};
    if (net::poll(p, 2, static_cast<int>(wait)) < 0 && !net::interrupted(net::lastError())) return;
    if (p[1].revents & POLLIN) return;
  }
}

void Endpoint::loop() {
  const bool tokenRequired = !opt_.listen.loopback();
  std::list<Conn> conns;
  std::vector<pollfd> fds;
  for (;;) {
    // Slot 0 is the waker, slot 1 the listener, and the connections follow from slot 2 in list
    // order. The walk below relies on that order.
    fds.clear();
    fds.push_back(net::pollEntry(stop_.fd(), POLLIN));
    fds.push_back(net::pollEntry(listen_.get(), POLLIN));
    auto next = Clock::time_point::max();
    for (auto& c : conns) {
      fds.push_back(net::pollEntry(c.fd.get(), POLLIN));
      next = std::min(next, c.deadline);
    }
    // With no connections there is no deadline to meet, and -1 makes poll wait without limit.
    int wait = -1;
    if (next != Clock::time_point::max())
      wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
    if (net::poll(fds.data(), fds.size(), wait) < 0 && !net::interrupted(net::lastError())) {
      logf("{}: poll: {}", opt_.name, net::errorText(net::lastError()));
      return;
    }
    if (fds[0].revents & POLLIN) return;  // the connections close as conns goes

    const auto now = Clock::now();
    size_t i = 2;
    // i advances even when an entry is erased, because fds still has a slot for it.
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      bool done = false;
      if (fds[i].revents) {
        char chunk[4096];
        net::ssize_t n = net::recv(it->fd.get(), chunk, sizeof chunk);
        if (n > 0) {
          it->buf.append(chunk, static_cast<size_t>(n));
          // The whole buffer is parsed again after each read, since no parser state is kept
          // between reads. The head limit is also what stops a client from growing buf until its
          // deadline.
          auto parsed = httpwire::parseRequestHead(it->buf, {.maxHead = 8 * 1024});
          if (parsed.state == httpwire::Parsed::State::kDone) {
            Answer a;
            // A fault while rendering costs this scrape alone: it is answered 500.
            if (!runGuarded("metrics: scrape",
                            [&] { a = answer(parsed.head, tokenRequired, opt_.token, render_); }))
              a = plain(500, "internal error\n");
            // A 401 counts in both totals; a head the parser refuses counts in neither.
            if (a.status == 401) ++refused_;
            ++served_;
            respond(*it, a);
            done = true;
          } else if (parsed.state == httpwire::Parsed::State::kRefused) {
            respond(*it, plain(parsed.status, parsed.error + "\n"));
            done = true;
          }
        } else if (n == 0 ||
                   (!net::wouldBlock(net::lastError()) && !net::interrupted(net::lastError()))) {
          done = true;
        }
      }
      if (done || now >= it->deadline)
        it = conns.erase(it);
      else
        ++it;
    }

    // Accepting comes after the walk, so a new connection is never matched to a slot it does not
    // have, and places freed this round count. One is taken per round; others still waiting make
    // the next poll return at once. At the limit, c closes as it leaves scope.
    if (fds[1].revents & POLLIN) {
      Fd c(net::accept(listen_.get()));
      if (c && net::setNonBlocking(c.get()) && static_cast<int>(conns.size()) < opt_.maxConnections)
        conns.push_back({std::move(c), {}, Clock::now() + opt_.deadline});
    }
  }
}

}  // namespace velora::metrics
