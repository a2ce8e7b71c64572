#include "testserver/https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "testserver/net.h"

namespace velora::testserver {
namespace {

// How much of a connection's socket one read may take ahead of the record being decrypted
// (four full TLS records).
constexpr size_t kReadAhead = 4 * (16 * 1024 + 256);

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::strerror(errno);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// One client connection: its TLS session, a read buffer, and the loop over its requests.
class Connection {
 public:
  Connection(HttpsServer& srv, int fd, std::string peer)
      : srv_(srv), fd_(fd), peer_(std::move(peer)) {}

  void run() {
    ssl_.reset(SSL_new(srv_.ctx_));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return;
    // The handshake and each head are read without blocking, against one deadline; the
    // handler's reads and writes block (with the idle limit) as a stream wants.
    auto deadline = std::chrono::steady_clock::now() + srv_.limits_.head;
    setBlocking(fd_, false);
    Step hs = untilDeadline([&] { return SSL_accept(ssl_.get()); }, deadline);
    if (hs.n <= 0) {
      ++srv_.counters_.handshakeFailures;
      std::string why = hs.timedOut ? "took too long" : sslErrorText();
      // Port scanners and health checks that only open a connection are not worth a line.
      if (why != "Success")
        srv_.floodLines_.line("tls handshake failed",
                              fmt::format("testserver: {}: tls handshake failed: {}", peer_, why));
      return;
    }
    for (int served = 0; served < 10000; ++served) {
      HttpRequest req;
      int status = 0;
      std::string why;
      bool ok = readRequest(req, status, why, deadline);
      setBlocking(fd_, true);
      if (ok || status) ++srv_.counters_.requests;
      if (!ok) {
        if (status) {
          req.peer = peer_;
          Exchange ex(*this, std::move(req));
          ex.reject(status, why);
          SSL_shutdown(ssl_.get());
          lingerClose();
          return;
        } else if (!why.empty()) {
          logf("testserver: {}: {}", peer_, why);
        }
        break;
      }
      Exchange ex(*this, std::move(req));
      ex.bodyLeft_ = static_cast<int64_t>(ex.req_.bodyLength());
      ex.deadline_ = std::chrono::steady_clock::now() + srv_.limits_.request;
      srv_.handler_(ex);
      if (ex.broken_ || !ex.answered_) break;
      // What the handler left of the body must go before the next request can be read.
      if (ex.bodyLeft_ > 64 * 1024) break;
      char sink[4096];
      while (ex.bodyLeft_ > 0)
        if (ex.readBody(sink, sizeof sink) <= 0) break;
      if (ex.bodyLeft_ > 0 || closeAfter_) break;
      setBlocking(fd_, false);
      deadline = std::chrono::steady_clock::now() + srv_.limits_.head;
    }
    SSL_shutdown(ssl_.get());
  }

  // Reads from the TLS session into buf; 0 at the peer's close; -1 on failure or timeout.
  long rawRead(char* buf, size_t cap) {
    if (!pending_.empty()) {
      size_t n = std::min(cap, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<long>(n);
    }
    int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
    if (n > 0) {
      srv_.counters_.bytesIn += n;
      return n;
    }
    return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  void countRefusal() { ++srv_.counters_.refusedRequests; }

  bool rawWrite(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      int n = SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(len, 1 << 30)));
      if (n <= 0) return false;
      srv_.counters_.bytesOut += n;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  const std::string& peer() const { return peer_; }
  void closeAfter() { closeAfter_ = true; }

 private:
  // After an error answer the client may still be sending (a head past the limit, or a
  // byte of a dripped one): closing with unread bytes would reset the connection and could
  // take the answer with it. So the server stops sending and drops what still comes for a
  // moment before it closes.
  void lingerClose() {
    ::shutdown(fd_, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (size_t dropped = 0; dropped < 256 * 1024;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  // The outcome of one TLS call made to finish by a deadline.
  struct Step {
    int n = -1;  // the call's result: above 0 when it succeeded
    bool timedOut = false;
    bool closed = false;  // the peer ended the session cleanly
  };

  // Repeats op (SSL_accept or SSL_read on the non-blocking socket) until it succeeds or
  // fails, waiting for the socket between tries no later than deadline.
  template <class Op>
  Step untilDeadline(Op op, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      errno = 0;
      ERR_clear_error();
      int n = op();
      if (n > 0) return {n};
      int e = SSL_get_error(ssl_.get(), n);
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!events) return {n, false, e == SSL_ERROR_ZERO_RETURN};
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {-1, true};
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return {-1};
    }
  }

  // Reads one request head by deadline. False with a status to answer, or with only a
  // reason to log (or none, for a connection that simply ended between requests).
  bool readRequest(HttpRequest& req, int& status, std::string& why,
                   std::chrono::steady_clock::time_point deadline) {
    std::string buf = std::move(pending_);
    pending_.clear();
    httpwire::Limits wire;
    wire.maxHead = srv_.limits_.maxHeader;
    for (;;) {
      httpwire::Parsed p = httpwire::parseRequestHead(buf, wire);
      if (p.state == httpwire::Parsed::State::kDone) {
        static_cast<httpwire::RequestHead&>(req) = std::move(p.head);
        req.peer = peer_;
        pending_ = buf.substr(p.used);
        // Answers never say "Connection: keep-alive", which an HTTP/1.0 client would need
        // to hear before it sent another request: such a client gets one request.
        if (!req.keepAlive() || req.version == "HTTP/1.0") closeAfter_ = true;
        return true;
      }
      if (p.state == httpwire::Parsed::State::kRefused) {
        status = p.status;
        why = p.error;
        closeAfter_ = true;
        return false;
      }
      char chunk[4096];
      Step got = untilDeadline([&] { return SSL_read(ssl_.get(), chunk, sizeof chunk); }, deadline);
      if (got.n <= 0) {
        closeAfter_ = true;
        if (buf.empty()) return false;
        if (got.timedOut) {
          status = 408;
          why = "request head took too long";
        } else {
          why = got.closed ? "connection closed inside a request header"
                           : "reading the request header failed";
        }
        return false;
      }
      srv_.counters_.bytesIn += got.n;
      buf.append(chunk, static_cast<size_t>(got.n));
    }
  }

  HttpsServer& srv_;
  int fd_;
  std::string peer_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::string pending_;
  bool closeAfter_ = false;
};

bool Exchange::expired() const {
  return std::chrono::steady_clock::now() > deadline_;
}

bool Exchange::head(int status, int64_t contentLength, std::string_view contentType,
                    std::string_view extra) {
  answered_ = true;
  std::string h =
      "HTTP/1.1 " + std::to_string(status) + " " + httpwire::reasonPhrase(status) + "\r\n";
  h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  h += "Content-Type: " + std::string(contentType) + "\r\n";
  h += "Cache-Control: no-store\r\n";
  h += std::string(extra);
  // An unread body left over would be read as the next request: close instead.
  if (bodyLeft_ > 64 * 1024) c_.closeAfter();
  h += "\r\n";
  if (!c_.rawWrite(h.data(), h.size())) {
    broken_ = true;
    return false;
  }
  return true;
}

bool Exchange::write(const void* data, size_t len) {
  if (broken_ || expired() || !c_.rawWrite(data, len)) {
    broken_ = true;
    return false;
  }
  return true;
}

bool Exchange::send(int status, std::string_view body, std::string_view contentType) {
  return head(status, static_cast<int64_t>(body.size()), contentType) &&
         write(body.data(), body.size());
}

void Exchange::logError(const std::string& what) const {
  logf("testserver: {} {} {}: {}", req_.peer, req_.method.empty() ? "-" : req_.method,
       req_.target.empty() ? "-" : req_.target, what);
}

void Exchange::reject(int status, const std::string& why) {
  c_.countRefusal();
  logError(std::to_string(status) + " " + why);
  send(status, why + "\n");
}

long Exchange::readBody(char* buf, size_t cap) {
  if (bodyLeft_ <= 0) return 0;
  if (broken_ || expired()) {
    broken_ = true;
    return -1;
  }
  if (!continueSent_ && !answered_ && req_.header("expect") == "100-continue") {
    continueSent_ = true;
    static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!c_.rawWrite(k100, sizeof k100 - 1)) {
      broken_ = true;
      return -1;
    }
  }
  long n =
      c_.rawRead(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), bodyLeft_)));
  if (n <= 0) {
    broken_ = true;
    return -1;
  }
  bodyLeft_ -= n;
  return n;
}

HttpsServer::HttpsServer(Limits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)) {}

HttpsServer::~HttpsServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

Error HttpsServer::loadCertificate(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) return Error("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(c, selectHttp11, nullptr);
  // AES-128-GCM first: as safe as the 256-bit suite for this traffic and about a third
  // cheaper per byte, which matters when a speed test makes both ends encrypt at line rate.
  SSL_CTX_set_ciphersuites(
      c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Each connection reads its socket in blocking calls and never asks the socket whether
  // more is waiting, so records read ahead are safe: an upload then costs one read() per
  // few records instead of two per record.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_read_buffer_len(c, kReadAhead);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    std::string why = sslErrorText();
    SSL_CTX_free(c);
    return Error("certificate " + certFile + ": " + why);
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    std::string why = sslErrorText();
    SSL_CTX_free(c);
    return Error("key " + keyFile + ": " + why);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = c;
  return {};
}

Result<int> HttpsServer::start(const std::vector<std::string>& addrs, int port) {
  if (!ctx_) return Error("no certificate loaded");
  // TLS writes go through plain write(): a peer that vanished must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  for (const auto& a : addrs) {
    auto fd = bindSocket(a, port, SOCK_STREAM);
    if (!fd) {
      stop();
      return fd.error();
    }
    listeners_.push_back(*fd);
    if (port == 0) port = boundPort(*fd);
  }
  for (int fd : listeners_) acceptors_.emplace_back([this, fd] { acceptLoop(fd); });
  return port;
}

bool HttpsServer::admit(const std::string& client, std::string& why) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  if (active_.load() >= limits_.maxConnections) {
    why = "too many connections";
    return false;
  }
  auto it = perClient_.find(client);
  if (it != perClient_.end() && it->second >= limits_.maxConnectionsPerPeer) {
    why = "too many connections";
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  const double burst = limits_.handshakeBurst, rate = limits_.handshakesPerSecond;
  auto refilled = [&](const Bucket& b) {
    return std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
  };
  // A full bucket is the same as none: forgotten without loss, at most one sweep a second.
  if (handshakes_.size() > 4096 && now - lastSweep_ >= std::chrono::seconds(1)) {
    lastSweep_ = now;
    std::erase_if(handshakes_, [&](auto& kv) { return refilled(kv.second) >= burst; });
  }
  auto [b, fresh] = handshakes_.try_emplace(client, Bucket{burst, now});
  b->second.tokens = refilled(b->second);
  b->second.at = now;
  if (b->second.tokens < 1) {
    why = "too many new connections";
    return false;
  }
  b->second.tokens -= 1;
  ++perClient_[client];
  ++active_;
  return true;
}

void HttpsServer::release(int fd, const std::string& client) {
  std::lock_guard lk(mu_);
  open_.erase(fd);
  ::close(fd);
  if (--perClient_[client] <= 0) perClient_.erase(client);
  --active_;
  cv_.notify_all();
}

void HttpsServer::acceptLoop(int lfd) {
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string addr;
    std::string peer = peerText(ss, addr);
    std::string client = clientKey(ss);
    std::string why;
    if (!admit(client, why)) {
      ++counters_.refusedConnections;
      ::close(fd);
      // A flood of them must not flood the log as well.
      if (!why.empty())
        floodLines_.line(why, fmt::format("testserver: {}: connection refused: {}", peer, why));
      continue;
    }
    timeval tv{static_cast<time_t>(limits_.idle.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lk(mu_);
      open_.insert(fd);
    }
    try {
      std::thread([this, fd, peer, client] { serve(fd, peer, client); }).detach();
    } catch (const std::system_error& e) {
      logf("testserver: {}: no thread for the connection: {}", peer, e.what());
      release(fd, client);
    }
  }
}

void HttpsServer::serve(int fd, std::string peer, std::string client) {
  {
    Connection c(*this, fd, peer);
    c.run();
  }
  release(fd, client);
}

void HttpsServer::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  for (auto& t : acceptors_) t.join();
  acceptors_.clear();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  {
    std::unique_lock lk(mu_);
    // Ending the sockets wakes every connection thread out of its blocking read or write.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lk, [&] { return active_.load() == 0; });
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

}  // namespace velora::testserver
