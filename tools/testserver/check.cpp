/*
 * Fetches one URL with curl and reduces the outcome to a status, a duration or a one-word error,
 * while limiting which addresses may be contacted. checkURL parses the URL, resolves the host
 * itself, filters the results through isPublicAddress and pins curl to what is left. SocketGate
 * repeats the judgement when curl asks for a socket, and its refused flag later tells a blocked
 * target from an ordinary connection failure. Unless allowPrivate is set, both stages apply the
 * same v4Public and v6Public tables.
 */
#include "testserver/check.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/ip.h"

namespace velora::testserver {
namespace {

bool v4Public(uint32_t a) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static const Net kBlocked[] = {
      {0x00000000, 8},   // "this" network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const auto& n : kBlocked) {
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for a zero prefix
    // length.
    uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return true;
}

uint32_t v4At(const uint8_t* b) {
  // Each byte is widened before shifting, because b[0] << 24 as a signed int could overflow for
  // values from 128 up. Bytes 10, 0, 0, 1 give 0x0A000001.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool v6Public(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return v4Public(v4At(b + 12));
  // Only global unicast (2000::/3) is public, less its special blocks.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;  // 2001::/23 protocol assignments
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)
    return false;                                  // 2001:db8::/32 documentation
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 2002::/16 6to4 (embeds IPv4)
  // The mask keeps the upper half of the third byte, which completes the 20 bits: 3fff:0fff:: is
  // still inside the block, 3fff:1000:: is not.
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;  // 3fff::/20 documentation
  return true;
}

std::string errWord(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_CONNECT:
      // A connect timeout reported by the kernel gets the same word as curl's own. The errno
      // matters in this case alone.
      return osErrno == ECONNREFUSED ? "refused" : osErrno == ETIMEDOUT ? "timeout" : "connect";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls";
    default:
      return "failed";
  }
}

// Drops port and scope, leaving bare text for the pin list. Whatever is not AF_INET6 is read as
// IPv4.
std::string literalOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return buf;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Opens curl's sockets, judging the address each is for: the last word on where a check
// may connect, whatever the URL, the resolver or curl's own name handling said before.
struct SocketGate {
  // Borrowed from the caller of checkURL, so it must outlive the transfer.
  const CheckOptions* opt;
  // Stays set once one address is refused, even if curl goes on to another. checkURL reads it only
  // when no status arrived.
  bool refused = false;

  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* a) {
    auto* g = static_cast<SocketGate*>(self);
    const auto* to = reinterpret_cast<const sockaddr*>(&a->addr);
    // The address rule comes first and short-circuits, so beforeConnect is not asked about an
    // address already refused. With allowPrivate set, the hook is still asked.
    if ((!g->opt->allowPrivate && !isPublicAddress(to)) ||
        (g->opt->beforeConnect && !g->opt->beforeConnect(to))) {
      g->refused = true;
      return CURL_SOCKET_BAD;
    }
    // The close-on-exec flag keeps a program started during a check from inheriting the socket.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }
};

}  // namespace

bool isPublicAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return v4Public(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6)
    return v6Public(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  // Other address families, such as Unix sockets, count as not public.
  return false;
}

bool isPublicAddress(const std::string& literal) {
  auto ip = IPAddr::parse(literal);
  // A zone ties an address to a local interface, so a literal like fe80::1%eth0 is refused
  // outright, as is text that does not parse.
  if (!ip || !ip->zone().empty() || literal.find('%') != std::string::npos) return false;
  sockaddr_storage ss{};
  if (ip->size() == 4) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    std::memcpy(&a4->sin_addr, ip->bytes().data(), 4);
  } else {
    // An IPv4-mapped address is judged as the IPv6 address it is written as.
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    std::memcpy(&a6->sin6_addr, ip->bytes().data(), 16);
  }
  return isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
}

Result<std::vector<sockaddr_storage>> systemResolve(const std::string& host) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Returns before the guard is built, since there is no list to free on failure.
  if (rc != 0) return Error(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  std::vector<sockaddr_storage> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    out.push_back(ss);
  }
  return out;
}

CheckResult checkURL(const std::string& url, const CheckOptions& opt) {
  static std::once_flag once;
  // Runs curl's global setup once per process, even when first checks start on several threads
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CheckResult r;
  auto begin = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
        .count();
  };

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With no flags curl does not guess a scheme, so a URL such as "example.org/x" fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    r.error = "failed";
    return r;
  }
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::string();
    std::unique_ptr<char, CurlFree> g(v);
    return std::string(v);
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string host = part(CURLUPART_HOST);
  // The flag fills in the scheme's port when the URL names none, 443 for https, because the pin
  // entry below needs a number.
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if ((scheme != "http" && scheme != "https") || host.empty() || port.empty()) {
    r.error = "failed";
    return r;
  }
  // Strips the brackets of an IPv6 host, "[::1]" becoming "::1", since the address parser and
  // resolver take the bare form.
  std::string bare =
      host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;

  // Resolve here, judge every address, and hand curl only the ones that passed.
  std::vector<std::string> allowed;
  bool literal = bare.find('%') == std::string::npos && IPAddr::parse(bare).has_value();
  if (literal) {
    if (opt.allowPrivate || isPublicAddress(bare)) allowed.push_back(bare);
  } else {
    auto addrs = opt.resolve ? opt.resolve(bare) : systemResolve(bare);
    // A failed lookup and an empty answer both count as "dns". The time is recorded, as the lookup
    // itself may have been slow.
    if (!addrs || addrs->empty()) {
      r.error = "dns";
      r.ms = elapsedMs();
      return r;
    }
    for (const auto& a : *addrs)
      if (opt.allowPrivate || isPublicAddress(reinterpret_cast<const sockaddr*>(&a)))
        allowed.push_back(literalOf(a));
  }
  // One passing address is enough to go on. A name resolving to a private and a public address is
  // checked through the public one alone.
  if (allowed.empty()) {
    r.error = "blocked-target";
    return r;
  }

  std::unique_ptr<CURL, EasyDeleter> e(curl_easy_init());
  if (!e) {
    r.error = "failed";
    return r;
  }
  // curl keeps a pointer to this list rather than a copy, so it must live until the transfer is
  // done.
  std::unique_ptr<curl_slist, ListDeleter> pin;
  if (!literal) {
    // Builds curl's host:port:addresses form. Port 443 with an IPv4 address A and an IPv6 address
    // B gives "host:443:A,[B]", the brackets keeping B's colons apart from the separators.
    std::string entry = bare + ":" + port + ":";
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i) entry += ",";
      entry += allowed[i].find(':') != std::string::npos ? "[" + allowed[i] + "]" : allowed[i];
    }
    pin.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(e.get(), CURLOPT_RESOLVE, pin.get());
  }
  size_t bodySeen = 0;
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning 0 for a non-empty chunk makes curl abort the transfer, here
  // once more than 65536 bytes have come.
  auto sink = +[](char*, size_t size, size_t n, void* p) -> size_t {
    auto* seen = static_cast<size_t*>(p);
    *seen += size * n;
    // The status is all the agent needs; a little of the body proves the answer came.
    return *seen > 64 * 1024 ? 0 : size * n;
  };
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is therefore reported with its own status, such as 302, and its target is not
  // contacted.
  curl_easy_setopt(e.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.get(), CURLOPT_MAXREDIRS, 0L);
  SocketGate gate{&opt};
  curl_easy_setopt(e.get(), CURLOPT_OPENSOCKETFUNCTION, &SocketGate::open);
  curl_easy_setopt(e.get(), CURLOPT_OPENSOCKETDATA, &gate);
  curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  // Limits the curl transfer but not the lookup above, so r.ms can exceed it. A zero timeout means
  // no overall limit to curl.
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(e.get(), CURLOPT_USERAGENT, "velora-testserver");
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &bodySeen);
  if (!opt.caFile.empty()) curl_easy_setopt(e.get(), CURLOPT_CAINFO, opt.caFile.c_str());
  CURLcode rc = curl_easy_perform(e.get());
  long status = 0, osErr = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e.get(), CURLINFO_OS_ERRNO, &osErr);
  r.ms = elapsedMs();
  // Tested before rc, because cutting off a long body makes curl return an error although the
  // status is known.
  if (status > 0) {  // the site answered, even if its body was cut short
    r.status = static_cast<int>(status);
    // A 404 still shows a working server and is ok. A 503 is not, and leaves error empty because a
    // status did arrive.
    r.ok = status < 500;
    return r;
  }
  // The gate's flag takes precedence, since curl sees a refused socket merely as a failure to
  // connect.
  r.error = gate.refused ? "blocked-target" : errWord(rc, osErr);
  return r;
}

}  // namespace velora::testserver
