#include "testserver/https.h"

#include <arpa/inet.h>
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

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

bool parseLength(const std::string& v, int64_t& out) {
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoll(v);
  return true;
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

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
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
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

bool HttpRequest::queryParam(std::string_view name, std::string& value) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) {
      value = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
      return true;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

// One client connection: its TLS session, a read buffer, and the loop over its requests.
class Connection {
 public:
  Connection(HttpsServer& srv, int fd, std::string peer)
      : srv_(srv), fd_(fd), peer_(std::move(peer)) {}

  void run() {
    ssl_.reset(SSL_new(srv_.ctx_));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return;
    if (SSL_accept(ssl_.get()) != 1) {
      std::string why = sslErrorText();
      // Port scanners and health checks that only open a connection are not worth a line.
      if (why != "Success") logf("testserver: {}: tls handshake failed: {}", peer_, why);
      return;
    }
    for (int served = 0; served < 10000; ++served) {
      HttpRequest req;
      int status = 0;
      std::string why;
      if (!readRequest(req, status, why)) {
        if (status) {
          req.peer = peer_;
          Exchange ex(*this, std::move(req));
          ex.reject(status, why);
        } else if (!why.empty()) {
          logf("testserver: {}: {}", peer_, why);
        }
        break;
      }
      Exchange ex(*this, std::move(req));
      ex.bodyLeft_ = ex.req_.contentLength;
      ex.deadline_ = std::chrono::steady_clock::now() + srv_.limits_.request;
      srv_.handler_(ex);
      if (ex.broken_ || !ex.answered_) break;
      // What the handler left of the body must go before the next request can be read.
      if (ex.bodyLeft_ > 64 * 1024) break;
      char sink[4096];
      while (ex.bodyLeft_ > 0)
        if (ex.readBody(sink, sizeof sink) <= 0) break;
      if (ex.bodyLeft_ > 0 || closeAfter_) break;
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
    if (n > 0) return n;
    return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  bool rawWrite(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      int n = SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(len, 1 << 30)));
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  const std::string& peer() const { return peer_; }
  void closeAfter() { closeAfter_ = true; }

 private:
  bool readRequest(HttpRequest& req, int& status, std::string& why) {
    std::string buf = std::move(pending_);
    pending_.clear();
    size_t end;
    auto headerDeadline = std::chrono::steady_clock::now() + srv_.limits_.idle;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > srv_.limits_.maxHeader) {
        status = 431;
        why = "request header too large";
        closeAfter_ = true;
        return false;
      }
      if (std::chrono::steady_clock::now() > headerDeadline) {
        if (!buf.empty()) why = "timed out reading the request header";
        return false;
      }
      char chunk[4096];
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        int e = SSL_get_error(ssl_.get(), n);
        if (!buf.empty())
          why = e == SSL_ERROR_ZERO_RETURN ? "connection closed inside a request header"
                                           : "timed out reading the request header";
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (end > srv_.limits_.maxHeader) {
      status = 431;
      why = "request header too large";
      closeAfter_ = true;
      return false;
    }
    pending_ = buf.substr(end + 4);
    std::string_view head(buf.data(), end);
    req.peer = peer_;

    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      status = 400;
      why = "malformed request line";
      closeAfter_ = true;
      return false;
    }
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      status = 400;
      why = "unsupported protocol version";
      closeAfter_ = true;
      return false;
    }
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      auto colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        status = 400;
        why = "malformed header line";
        closeAfter_ = true;
        return false;
      }
      req.headers[lower(std::string(h.substr(0, colon)))] = trim(h.substr(colon + 1));
    }
    if (version == "HTTP/1.0" || lower(req.header("connection")) == "close") closeAfter_ = true;
    if (!req.header("transfer-encoding").empty()) {
      status = 501;
      why = "chunked request bodies are not accepted";
      closeAfter_ = true;
      return false;
    }
    auto cl = req.header("content-length");
    if (!cl.empty() && !parseLength(cl, req.contentLength)) {
      status = 400;
      why = "bad Content-Length";
      closeAfter_ = true;
      return false;
    }
    return true;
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
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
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

bool HttpsServer::admit(const std::string& peerAddr) {
  std::lock_guard lk(mu_);
  if (stopping_ || active_.load() >= limits_.maxConnections) return false;
  if (perPeer_[peerAddr] >= limits_.maxConnectionsPerPeer) return false;
  ++perPeer_[peerAddr];
  ++active_;
  return true;
}

void HttpsServer::release(int fd, const std::string& peerAddr) {
  std::lock_guard lk(mu_);
  open_.erase(fd);
  ::close(fd);
  if (--perPeer_[peerAddr] <= 0) perPeer_.erase(peerAddr);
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
    if (!admit(addr)) {
      logf("testserver: {}: connection refused: too many connections", peer);
      ::close(fd);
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
    std::thread([this, fd, peer, addr] { serve(fd, peer, addr); }).detach();
  }
}

void HttpsServer::serve(int fd, std::string peer, std::string peerAddr) {
  {
    Connection c(*this, fd, peer);
    c.run();
  }
  release(fd, peerAddr);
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
