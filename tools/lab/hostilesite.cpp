// velora-hostilesite: web sites and a DNS zone that misbehave on purpose, for the lab suite
// that checks nothing a site sends can stop the agent or hold it for long
// (tests/lab/hostile_lab_test.cpp). It runs in the lab's internet namespace:
//
//   velora-hostilesite --ca-out FILE.pem --pid-file FILE
//
// Every site has an address of its own (tools/lab/hosts names them); the server tells the
// sites apart by the address a connection arrived on and answers the same way on port 80
// (plain) and on port 443 (TLS, with the certificate described below). Whatever the request
// says, only its end is waited for. The sites:
//
//   latin1-redirect  301 whose Location carries Latin-1 bytes (not UTF-8), as old servers send
//   long-redirect    302 whose Location is 100,000 bytes long (just under curl's own limit
//                    for one header line, so the client's code sees all of it)
//   huge-header      200 whose head is a megabyte of header lines of 1,000 bytes each
//   endless-body     200 whose body never ends: it is written as fast as it is read
//   trickle          the whole answer one byte a second
//   bad-cert-name    a plain page; the hostile part is the certificate of port 443
//   cname-end        a plain page, where the CNAME chain below ends
//
// The certificate of port 443 names every site (subject alternative names), and its
// subject and issuer names are not UTF-8: common and organisation names are T61Strings
// holding Latin-1 bytes. (OpenSSL refuses to encode or to parse a certificate whose
// UTF8String names hold invalid UTF-8, so a client built on it never meets those.) It is
// issued by an authority made at start, written to --ca-out for the lab to trust.
//
// The DNS zone cname-chain.velora-lab.test (the lab's DNS forwards it here, port 5353): the name
// itself is a CNAME chain of 20 links (c1, c2 … c20 under the zone), the last of which has
// cname-end's address. A query for cK.… gets the chain from K on.
//
// Each connection has a thread; a thread ends when its peer goes or stops reading for 20 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pidfile.h"

namespace {

using namespace std::chrono_literals;

enum class Kind { Latin1Redirect, LongRedirect, HugeHeader, EndlessBody, Trickle, Plain };

struct Site {
  const char* addr;
  const char* name;
  Kind kind;
};

// As in tools/lab/hosts.
constexpr Site kSites[] = {
    {"203.0.113.101", "latin1-redirect.velora-lab.test", Kind::Latin1Redirect},
    {"203.0.113.102", "long-redirect.velora-lab.test", Kind::LongRedirect},
    {"203.0.113.103", "huge-header.velora-lab.test", Kind::HugeHeader},
    {"203.0.113.104", "endless-body.velora-lab.test", Kind::EndlessBody},
    {"203.0.113.105", "trickle.velora-lab.test", Kind::Trickle},
    {"203.0.113.106", "bad-cert-name.velora-lab.test", Kind::Plain},
    {"203.0.113.107", "cname-end.velora-lab.test", Kind::Plain},
};
// The chain's server: port 5353, since the lab's DNS (listening on port 53 of every address)
// would take a server on its own port for itself and not forward to it.
constexpr const char* kDNSAddr = "203.0.113.100";
constexpr int kDNSPort = 5353;
constexpr const char* kChainZone = "cname-chain.velora-lab.test";
constexpr int kChainLinks = 20;
constexpr const char* kChainEnd = "203.0.113.107";

// More connections than this at once are closed at once: the server stays small whatever
// a client does.
constexpr int kMaxConnections = 200;
std::atomic<int> live{0};

// ── Certificates ──

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// A name of common and organisation names stored as T61Strings with the bytes as given:
// Latin-1, which is not UTF-8.
Ptr<X509_NAME> latin1Name(std::string_view cn, std::string_view org) {
  Ptr<X509_NAME> n(X509_NAME_new());
  auto add = [&](int nid, std::string_view bytes) {
    X509_NAME_add_entry_by_NID(n.get(), nid, V_ASN1_T61STRING,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
  };
  add(NID_organizationName, org);
  add(NID_commonName, cn);
  return n;
}

Ptr<X509> makeCert(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuerKey,
                   const std::string& san) {
  Ptr<X509> x(X509_new());
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto ext = [&](int nid, const std::string& value) {
    Ptr<X509_EXTENSION> e(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    if (e) X509_add_ext(x.get(), e.get(), -1);
  };
  ext(NID_subject_key_identifier, "hash");
  if (!issuer) {
    ext(NID_basic_constraints, "critical,CA:TRUE");
    ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ext(NID_authority_key_identifier, "keyid:always");
    ext(NID_basic_constraints, "critical,CA:FALSE");
    ext(NID_key_usage, "critical,digitalSignature");
    ext(NID_ext_key_usage, "serverAuth");
    ext(NID_subject_alt_name, san);
  }
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return x;
}

// The TLS context of port 443; the authority's certificate goes to caOut. Null on failure.
Ptr<SSL_CTX> makeTLS(const std::string& caOut) {
  Ptr<EVP_PKEY> caKey(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return nullptr;
  auto caName = latin1Name("R\xe9seau hostile \xff CA", "Soci\xe9t\xe9 G\xe9n\xe9rale des Essais");
  Ptr<X509> ca = makeCert(caKey.get(), caName.get(), nullptr, caKey.get(), "");
  std::string san;
  for (const auto& s : kSites) san += std::string(san.empty() ? "" : ",") + "DNS:" + s.name;
  auto leafName = latin1Name("bad-cert-name \xe9\xe8\xff", "Caf\xe9 cr\xe8me br\xfbl\xe9\x65");
  Ptr<X509> leaf = ca ? makeCert(key.get(), leafName.get(), ca.get(), caKey.get(), san) : nullptr;
  if (!leaf) return nullptr;
  {
    Ptr<BIO> b(BIO_new_file(caOut.c_str(), "w"));
    if (!b || PEM_write_bio_X509(b.get(), ca.get()) != 1) return nullptr;
  }
  Ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return nullptr;
  return ctx;
}

// ── Web sites ──

// One connection, plain or TLS, with blocking writes that give up after 20 s.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  bool send(std::string_view s) {
    while (!s.empty()) {
      int n = ssl_
                  ? SSL_write(ssl_, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)))
                  : static_cast<int>(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the end of the request head (or 16 KB, or 10 s of nothing).
  bool readHead() {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf)
                   : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string head(const char* status, const std::string& headers) {
  return std::string("HTTP/1.1 ") + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

void answer(Conn& c, Kind kind) {
  switch (kind) {
    case Kind::Latin1Redirect:
      c.send(
          head("301 Moved Permanently",
               "Location: http://latin1-redirect.velora-lab.test/caf\xe9-cr\xe8me-br\xfbl\xe9\x65"
               "\r\nContent-Length: 0\r\n"));
      return;
    case Kind::LongRedirect:
      c.send(head("302 Found", "Location: http://long-redirect.velora-lab.test/" +
                                   std::string(100000, 'x') + "\r\nContent-Length: 0\r\n"));
      return;
    case Kind::HugeHeader: {
      std::string h;
      for (int i = 0; i < 1024; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "X-Filler-%04d: ", i);
        h += name + std::string(1000, 'h') + "\r\n";
      }
      c.send(head("200 OK", h + "Content-Length: 3\r\n") + "ok\n");
      return;
    }
    case Kind::EndlessBody: {
      if (!c.send(head("200 OK", "Content-Type: text/html\r\n"))) return;
      const std::string chunk(16384, 'e');
      while (c.send(chunk)) {
      }
      return;
    }
    case Kind::Trickle: {
      for (char ch : head("200 OK", "Content-Length: 5\r\n") + "slow\n") {
        if (!c.send(std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(1s);
      }
      return;
    }
    case Kind::Plain:
      c.send(head("200 OK", "Content-Type: text/html\r\nContent-Length: 13\r\n") +
             "<p>hello</p>\n");
      return;
  }
}

void serve(int fd, SSL_CTX* tls, Kind kind) {
  if (live.fetch_add(1) >= kMaxConnections) {
    live.fetch_sub(1);
    ::close(fd);
    return;
  }
  timeval t{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  t = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    if (ssl) SSL_set_fd(ssl, fd);
    if (!ssl || SSL_accept(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
      ::close(fd);
      live.fetch_sub(1);
      return;
    }
  }
  {
    Conn c(fd, ssl);
    if (c.readHead()) answer(c, kind);
  }
  ERR_clear_error();
  live.fetch_sub(1);
}

int listenOn(const char* addr, int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    std::fprintf(stderr, "velora-hostilesite: cannot listen on %s:%d: %s\n", addr, port,
                 std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// ── The CNAME chain ──

// The answer to one query (bytes q), or empty to stay silent. Names are compressed, so
// the whole chain fits a plain 512-byte answer.
std::string chainAnswer(const std::string& q) {
  if (q.size() < 12 + 5 || (q[4] != 0 || q[5] != 1)) return "";
  // The question's name as lower-case text, and where its labels start.
  std::string name;
  std::vector<size_t> labels;
  size_t p = 12;
  while (p < q.size() && q[p] != 0) {
    size_t len = static_cast<unsigned char>(q[p]);
    if (len > 63 || p + 1 + len >= q.size()) return "";
    labels.push_back(p);
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; i++) name += static_cast<char>(std::tolower(q[p + 1 + i]));
    p += 1 + len;
  }
  p++;
  if (p + 4 > q.size()) return "";
  const int qtype = static_cast<unsigned char>(q[p]) << 8 | static_cast<unsigned char>(q[p + 1]);
  p += 4;

  // Where the chain starts, and the offset of the zone's name in the question (for
  // pointers to it).
  int from = -1;
  size_t zone = 12;
  const std::string z = kChainZone;
  if (name == z) {
    from = 0;
  } else if (name.size() > z.size() && name.ends_with("." + z) && name[0] == 'c' &&
             labels.size() > 1) {
    std::string k = name.substr(1, name.size() - z.size() - 2);
    if (!k.empty() && k.size() <= 2 && std::all_of(k.begin(), k.end(), ::isdigit) &&
        std::stoi(k) >= 1 && std::stoi(k) <= kChainLinks) {
      from = std::stoi(k);
      zone = labels[1];
    }
  }

  std::string out = q.substr(0, p);
  out[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // answer, authoritative, RD as asked
  out[3] = from < 0 ? 3 : 0;                         // NXDOMAIN outside the chain
  auto u16 = [&](int v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  };
  int count = 0;
  size_t owner = 12;  // the question's name
  for (int k = from + 1; from >= 0 && k <= kChainLinks; k++, count++) {
    std::string label = "c" + std::to_string(k);
    u16(0xc000 | static_cast<int>(owner));
    u16(5);  // CNAME
    u16(1);
    u16(0);
    u16(60);
    u16(static_cast<int>(label.size()) + 3);
    owner = out.size();
    out += static_cast<char>(label.size());
    out += label;
    u16(0xc000 | static_cast<int>(zone));
  }
  if (from >= 0 && (qtype == 1 || qtype == 255)) {
    u16(0xc000 | static_cast<int>(owner));
    u16(1);  // A
    u16(1);
    u16(0);
    u16(60);
    u16(4);
    in_addr a{};
    inet_pton(AF_INET, kChainEnd, &a);
    out.append(reinterpret_cast<const char*>(&a), 4);
    count++;
  }
  out[6] = static_cast<char>(count >> 8);
  out[7] = static_cast<char>(count & 0xff);
  for (int i = 8; i < 12; i++) out[i] = 0;
  return out;
}

void serveDNS(int fd) {
  for (;;) {
    char buf[512];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    std::string a = chainAnswer(std::string(buf, static_cast<size_t>(n)));
    if (!a.empty()) ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut, pidFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--ca-out")
      caOut = argv[i + 1];
    else if (a == "--pid-file")
      pidFile = argv[i + 1];
  }
  if (caOut.empty() || pidFile.empty()) {
    std::fprintf(stderr, "usage: velora-hostilesite --ca-out FILE.pem --pid-file FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Only the main thread takes the signal that ends the server (the threads started below
  // inherit the mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto tls = makeTLS(caOut);
  if (!tls) {
    std::fprintf(stderr, "velora-hostilesite: cannot make the certificates\n");
    return 1;
  }
  std::vector<std::thread> listeners;
  for (const auto& s : kSites) {
    for (int port : {80, 443}) {
      int fd = listenOn(s.addr, SOCK_STREAM, port);
      if (fd < 0) return 1;
      SSL_CTX* ctx = port == 443 ? tls.get() : nullptr;
      listeners.emplace_back([fd, ctx, kind = s.kind] {
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0)
            std::thread(serve, c, ctx, kind).detach();
          else
            std::this_thread::sleep_for(10ms);  // out of descriptors: not a busy loop
        }
      });
    }
  }
  int dns = listenOn(kDNSAddr, SOCK_DGRAM, kDNSPort);
  if (dns < 0) return 1;
  listeners.emplace_back(serveDNS, dns);
  if (!velora::lab::writePidFile(pidFile)) return 1;
  // Until the lab (or the test) ends the process.
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
