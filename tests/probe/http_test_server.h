#pragma once

// A small HTTP/1.1 server for tests, plain or over TLS, bound to a loopback address on a
// port the system picks, and the test server's certificate authority (made at run time)
// to sign its certificates. Header-only so that any test folder can include it; the
// folder links velora::certauthority.
//
//   TestCA ca;                                   // a fresh authority
//   auto id = ca.issue();                         // 127.0.0.1, ::1 and localhost
//   TestHTTPServer srv([](const TestRequest& r) { return TestResponse{404}; }, {&id});
//   srv.url("/x")                                 // "https://127.0.0.1:PORT/x"
//   ca.writePem(dir)                              // the authority's file for a client

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../base/portable.h"
#include "base/fd.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "base/waker.h"
#include "testserver/certgen.h"

namespace velora::testkit {

// ---- certificates -----------------------------------------------------------------

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Ossl = std::unique_ptr<T, OsslFree>;

// A server's certificate and key, in PEM.
struct TLSIdentity {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority of its own, trusted by nobody until a test says so (the one
// authority of the test server's tools, here throwing when OpenSSL fails, as a test wants).
class TestCA {
 public:
  explicit TestCA(const std::string& name = "Velora Test CA") {
    auto ca = testserver::CertAuthority::create(name);
    if (!ca) throw std::runtime_error("test CA: " + ca.error().text());
    ca_ = std::make_unique<testserver::CertAuthority>(std::move(*ca));
  }

  // A certificate for the given subject alternative names ("IP:…" and "DNS:…", comma
  // separated), signed by this authority.
  TLSIdentity issue(const std::string& altNames = "IP:127.0.0.1,IP:::1,DNS:localhost") {
    std::vector<std::string> names;
    for (size_t start = 0; start <= altNames.size();) {
      size_t comma = altNames.find(',', start);
      std::string n = altNames.substr(start, comma == std::string::npos ? comma : comma - start);
      n = n.substr(n.find(':') + 1);  // the kind follows from the text of the name
      if (!n.empty()) names.push_back(n);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto id = ca_->issue(names);
    if (!id) throw std::runtime_error("test CA: " + id.error().text());
    return {id->certPEM, id->keyPEM};
  }

  std::string pem() const { return ca_->pem().certPEM; }

  // A certificate for one DNS name, signed by this authority, whose validity ended two
  // days ago.
  TLSIdentity issueExpired(const std::string& dnsName) const {
    auto read = [](const std::string& pem) {
      return Ossl<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    };
    auto cb = read(ca_->pem().certPEM), kb = read(ca_->pem().keyPEM);
    Ossl<X509> caCert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Ossl<EVP_PKEY> caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    Ossl<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Ossl<X509> x(X509_new());
    if (!caCert || !caKey || !key || !x) throw std::runtime_error("test CA: expired certificate");
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 77);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -30L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), -2L * 24 * 3600);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(caCert.get()));
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, caCert.get(), x.get(), nullptr, nullptr, 0);
    std::string san = "DNS:" + dnsName;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x.get(), caKey.get(), EVP_sha256());
    Ossl<BIO> co(BIO_new(BIO_s_mem())), ko(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(co.get(), x.get());
    PEM_write_bio_PrivateKey(ko.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    auto text = [](BIO* b) {
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      return std::string(p, static_cast<size_t>(n));
    };
    return {text(co.get()), text(ko.get())};
  }

  // Writes the authority's certificate into dir and returns the file's path.
  std::string writePem(const std::filesystem::path& dir, const std::string& file = "ca.pem") const {
    auto path = dir / file;
    std::ofstream f(path, std::ios::binary);
    std::string p = pem();
    if (!f || !f.write(p.data(), static_cast<std::streamsize>(p.size())))
      throw std::runtime_error("test CA: cannot write " + path.string());
    return path.string();
  }

 private:
  std::unique_ptr<testserver::CertAuthority> ca_;
};

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    path_ = test::makeTempDir("velora-test");
    if (path_.empty()) throw std::runtime_error("no temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- the server -------------------------------------------------------------------

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;                          // which accepted connection, from 1
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-zero, a body of this many bytes is sent in place of body (without holding
  // it in memory).
  uint64_t bodySize = 0;
  // Reads the request and never answers; the connection stays open until the server goes.
  bool hang = false;
  // When non-zero, the head (with the whole body's length) and only this many bytes of the
  // body go out, then nothing more until the server goes: a download that stalls midway.
  size_t stallAfter = 0;

  static TestResponse with(int status, std::string body = "") {
    TestResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static TestResponse sized(uint64_t bytes) {
    TestResponse r;
    r.bodySize = bytes;
    return r;
  }
  static TestResponse never() {
    TestResponse r;
    r.hang = true;
    return r;
  }
  static TestResponse stalling(std::string body, size_t after) {
    TestResponse r;
    r.body = std::move(body);
    r.stallAfter = after;
    return r;
  }
  TestResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

struct TestServerOptions {
  const TLSIdentity* tls = nullptr;  // plain HTTP when null
  bool ipv6 = false;                 // ::1 instead of 127.0.0.1
  bool anyAddress = false;           // every address of the namespace (a lab's site)
  int port = 0;                      // 0: a port the system picks
};

class TestHTTPServer {
 public:
  using Options = TestServerOptions;

  explicit TestHTTPServer(TestHandler handler, Options opt = {})
      : handler_(std::move(handler)), opt_(opt) {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test binary
#endif
    if (stop_.open()) throw std::runtime_error("no wake-up line");
    if (opt_.tls) setUpTLS(*opt_.tls);
    IPAddr ip = opt_.ipv6 ? (opt_.anyAddress ? *IPAddr::parse("::") : *IPAddr::parse("::1"))
                          : (opt_.anyAddress ? IPAddr::v4(0, 0, 0, 0) : IPAddr::v4(127, 0, 0, 1));
    auto sa = toSockAddr(ip, static_cast<uint16_t>(opt_.port));
    lfd_.reset(net::socket(opt_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    if (!lfd_ || !sa) throw std::runtime_error("socket failed");
    net::reuseListenAddress(lfd_.get());
    if (::bind(lfd_.get(), sa->get(), sa->len) != 0 || ::listen(lfd_.get(), 64) != 0)
      throw std::runtime_error("bind or listen failed");
    SockAddr got;
    got.len = sizeof got.ss;
    ::getsockname(lfd_.get(), got.get(), &got.len);
    port_ = portOf(got.get());
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHTTPServer() {
    stopping_ = true;
    stop_.wake();
    {
      std::lock_guard lk(mu_);
      for (int fd : live_) net::shutdown(fd);
    }
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  int port() const {
    return port_;
  }
  std::string url(const std::string& path = "/") const {
    std::string host = opt_.ipv6 ? "[::1]" : "127.0.0.1";
    return std::string(opt_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
           path;
  }

  // Connections accepted so far (TLS ones count once the handshake is done).
  int connections() const {
    return connections_;
  }
  uint64_t bodyBytesSent() const {
    return bodyBytes_;
  }
  std::vector<TestRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Blocks until n requests have arrived or the time is up; true when they have.
  bool waitForRequests(size_t n,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return requests_.size() >= n; });
  }

 private:
  // One accepted connection, over TLS or not.
  struct Conn {
    int fd = -1;
    Ossl<SSL> ssl;
    std::string buf;

    long read(char* p, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl.get(), p, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      auto r = net::recv(fd, p, n);
      return r > 0 ? static_cast<long>(r) : -1;
    }
    bool write(const char* p, size_t n) {
      while (n > 0) {
        long w;
        if (ssl)
          w = SSL_write(ssl.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        else
          w = static_cast<long>(net::send(fd, p, n));
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    }
  };

  void setUpTLS(const TLSIdentity& id) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    Ossl<BIO> cb(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
    Ossl<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Ossl<BIO> kb(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
    Ossl<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!ctx_ || !cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1)
      throw std::runtime_error("test server: TLS set-up failed");
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {net::pollEntry(lfd_.get(), POLLIN), net::pollEntry(stop_.fd(), POLLIN)};
      if (net::poll(fds, 2, -1) < 0 && !net::interrupted(net::lastError())) return;
      if (fds[1].revents || stopping_) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = net::accept(lfd_.get());
      if (fd < 0) continue;
      // A small send buffer keeps what the server has sent close to what the client read.
      net::setInt(fd, SOL_SOCKET, SO_SNDBUF, 64 * 1024);
      std::lock_guard lk(mu_);
      live_.insert(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until fd has something to read or the server stops; false when stopping.
  bool waitReadable(int fd) {
    pollfd fds[2] = {net::pollEntry(fd, POLLIN), net::pollEntry(stop_.fd(), POLLIN)};
    for (;;) {
      int n = net::poll(fds, 2, -1);
      if (n < 0 && net::interrupted(net::lastError())) continue;
      return n > 0 && !fds[1].revents && !stopping_;
    }
  }

  // Waits until the server stops.
  void waitStopped() {
    pollfd p = net::pollEntry(stop_.fd(), POLLIN);
    while (!stopping_) {
      if (net::poll(&p, 1, -1) < 0 && !net::interrupted(net::lastError())) return;
    }
  }

  void serve(int fd) {
    Conn c;
    c.fd = fd;
    bool ok = true;
    if (ctx_) {
      c.ssl.reset(SSL_new(ctx_.get()));
      SSL_set_fd(c.ssl.get(), fd);
      ok = SSL_accept(c.ssl.get()) == 1;
    }
    int id = 0;
    if (ok) id = ++connections_;
    while (ok && !stopping_) {
      TestRequest req;
      if (!readRequest(c, req)) break;
      req.connection = id;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      TestResponse resp = handler_(req);
      if (resp.hang) {
        waitStopped();
        break;
      }
      ok = writeResponse(c, req, resp);
      if (resp.stallAfter) {
        waitStopped();
        break;
      }
      if (lower(req.header("connection")) == "close") break;
    }
    if (c.ssl) SSL_shutdown(c.ssl.get());
    {
      std::lock_guard lk(mu_);
      live_.erase(fd);
    }
    c.ssl.reset();
    net::close(fd);
  }

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    return s;
  }

  bool readRequest(Conn& c, TestRequest& req) {
    size_t end;
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
      if (!(c.ssl && SSL_pending(c.ssl.get()) > 0) && !waitReadable(c.fd)) return false;
      char tmp[4096];
      long n = c.read(tmp, sizeof tmp);
      if (n <= 0) return false;
      c.buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = c.buf.substr(0, end);
    c.buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        req.headers[lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    return true;
  }

  bool writeResponse(Conn& c, const TestRequest& req, const TestResponse& resp) {
    uint64_t size = resp.bodySize ? resp.bodySize : resp.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " Test\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!c.write(head.data(), head.size())) return false;
    if (req.method == "HEAD") return true;
    if (!resp.bodySize) {
      size_t n = resp.stallAfter ? std::min(resp.stallAfter, resp.body.size()) : resp.body.size();
      if (!c.write(resp.body.data(), n)) return false;
      bodyBytes_ += n;
      return true;
    }
    std::string chunk(64 * 1024, 'v');
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!c.write(chunk.data(), n)) return false;
      bodyBytes_ += n;
      left -= n;
    }
    return true;
  }

  TestHandler handler_;
  Options opt_;
  Ossl<SSL_CTX> ctx_;
  Fd lfd_;
  Waker stop_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> bodyBytes_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TestRequest> requests_;
  std::set<int> live_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace velora::testkit
