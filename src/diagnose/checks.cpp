/*
 * Measures how a site can be reached: repeated TCP connects, pings, a TLS handshake, a timed HTTP
 * request, and a question to a region server about the same URL. The direct checks take an address
 * that is already resolved, so no name look-up enters their timings. Each check reports failure
 * inside its result struct, and the Context it is given can end it early. The TLS check drives
 * OpenSSL over its own non-blocking socket, while the HTTP request and the region question run
 * libcurl through curldriver. systemNetwork binds all of them, with the look-ups, into one Network
 * value.
 */
#include "diagnose/checks.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "bandwidth/regions.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "base/text.h"
#include "base/useragent.h"
#include "curldriver/driver.h"
#include "curldriver/trust.h"
#include "netinfo/netinfo.h"
#include "netinfo/servers.h"
#include "probe/tcp.h"
#include "probe/tcp_fd.h"

#ifndef VELORA_AGENT_INFO_URL
#define VELORA_AGENT_INFO_URL "https://velora.example/agent"
#endif

namespace velora::diagnose {

namespace {

// "Jan 2, 2006": the day without a leading zero.
std::string dayText(SysTime t) {
  // The day is taken in UTC, so the text doesn't depend on the machine's time zone: 23:30 UTC on
  // January 2 gives "Jan 2" everywhere.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char mon[8];
  std::strftime(mon, sizeof mon, "%b", &tm);
  return fmt::format("{} {}, {}", mon, tm.tm_mday, tm.tm_year + 1900);
}

// The certificate's expiry time, or nullopt if the field is absent or doesn't parse.
// ASN1_TIME_to_tm fills tm in UTC, hence timegm or _mkgmtime: mktime would read it as local time
// and shift the result by the zone's offset.
std::optional<SysTime> notAfter(X509* cert) {
  const ASN1_TIME* na = X509_get0_notAfter(cert);
  std::tm tm{};
  if (!na || ASN1_TIME_to_tm(na, &tm) != 1) return std::nullopt;
#ifdef _WIN32
  return std::chrono::system_clock::from_time_t(_mkgmtime(&tm));
#else
  return std::chrono::system_clock::from_time_t(timegm(&tm));
#endif
}

// A certificate name or a redirect's target is text from the site: valid UTF-8 and bounded
// before it reaches a step's detail.
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxLocationBytes = 4096;

// The issuer's organization, or its common name if there is no usable organization; empty if
// neither yields text. name points into cert, so it is not freed here and cert must outlive the
// call.
std::string issuerName(X509* cert) {
  X509_NAME* name = X509_get_issuer_name(cert);
  auto entry = [&](int nid) -> std::string {
    int idx = -1;
    // A name may hold several entries of one kind. Passing the last index back continues the
    // search after it, so an entry that cleans up to nothing gives way to the next one.
    while ((idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0) {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
      if (n > 0) {
        // A name whose string type does not match its bytes converts to anything.
        std::string s = validUtf8({reinterpret_cast<char*>(utf8), size_t(n)}, kMaxNameBytes);
        OPENSSL_free(utf8);
        if (!s.empty()) return s;
      }
    }
    return "";
  };
  auto org = entry(NID_organizationName);
  return org.empty() ? entry(NID_commonName) : org;
}

// Waits until fd is ready for ev, the deadline passes or the context ends.
bool waitFd(int fd, short ev, const Context& ctx, probe::ContextWaker& waker) {
  // The poll lasts 200 ms at most, so the context is looked at again even when the waker has no
  // descriptor to interrupt it. A poll that fails or times out just goes round again.
  while (!ctx.done()) {
    pollfd p[2] = {net::pollEntry(fd, ev), net::pollEntry(waker.fd(), POLLIN)};
    int n = net::poll(p, waker.fd() >= 0 ? 2 : 1, 200);
    // Any event counts, errors and hang-ups included; the caller's next call on fd finds out which
    // it was.
    if (n > 0 && p[0].revents) return true;
  }
  return false;
}

// A non-blocking TCP connection to ip:port within the context; empty on failure.
Fd dial(const Context& ctx, const IPAddr& ip, int port) {
  auto to = toSockAddr(probe::Zone(ip).empty() ? ip.withoutZone() : ip, uint16_t(port));
  if (!to) return {};
  Fd fd(net::socket(to->family(), SOCK_STREAM, 0));
  if (!fd || !net::setNonBlocking(fd.get())) return {};
  // A non-blocking connect can complete at once; otherwise only a "still in progress" error is
  // worth waiting on.
  if (::connect(fd.get(), to->get(), to->len) == 0) return fd;
  if (!net::wouldBlock(net::lastError())) return {};
  probe::ContextWaker waker(ctx);
  if (!waitFd(fd.get(), POLLOUT, ctx, waker)) return {};
  // The socket also becomes writable when the connect has failed, so readiness alone proves
  // nothing: SO_ERROR holds the real outcome, 0 for connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
      err != 0)
    return {};
  return fd;
}

// What certificate verification found, from the errors OpenSSL reported for the chain.
struct VerifySeen {
  bool expired = false;
  bool wrongName = false;
  bool untrusted = false;
  bool other = false;
};

// The slot under which an SSL object carries its VerifySeen. It is allocated once per process, on
// first use, and tlsCheck and recordVerify must both go through here to agree on it.
int verifyIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// OpenSSL's verify callback, which may run several times for one chain. Each error sets a flag in
// the VerifySeen attached to the connection, so several flags can be set by the time the handshake
// ends.
int recordVerify(int ok, X509_STORE_CTX* sctx) {
  if (ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<VerifySeen*>(SSL_get_ex_data(ssl, verifyIndex())) : nullptr;
  if (seen) {
    switch (X509_STORE_CTX_get_error(sctx)) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        seen->expired = true;
        break;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        seen->wrongName = true;
        break;
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
        seen->untrusted = true;
        break;
      default:
        seen->other = true;
    }
  }
  return 1;  // carry on: the handshake finishes and the findings are classified after it
}

}  // namespace

// Up to three connects of 5 seconds each. One success is enough for OK, and MS is the median of
// the successful ones. A refusal ends the series: success then refusal gives Tries 2, Fails 1,
// with both OK and Refused set.
TCPResult tcpCheck(const Context& ctx, const IPAddr& ip, int port) {
  TCPResult r;
  std::vector<double> times;
  for (int i = 0; i < 3 && !ctx.done(); i++) {
    r.Tries++;
    auto c = probe::TCPConnect(ctx, ip, port, 5s);
    if (c.ok) {
      times.push_back(msOf(c.connectTime));
      continue;
    }
    r.Fails++;
    if (c.refused) {
      r.Refused = true;
      break;
    }
  }
  r.OK = !times.empty();
  r.MS = median(times);
  r.Times = std::move(times);
  return r;
}

// Four echo requests with sequence numbers 1000 to 1003, each waiting up to 1.5 seconds. Only an
// actual Reply counts, and the average is over replies, not over requests sent.
PingResult pingCheck(const Context& ctx, const IPAddr& ip) {
  PingResult p;
  double sum = 0;
  for (int i = 0; i < 4 && !ctx.done(); i++) {
    p.Sent++;
    auto r = probe::Ping(ctx, ip, 1000 + i, 1500ms);
    if (r.Kind == probe::ReplyKind::Reply) {
      p.Replies++;
      // Going through microseconds keeps the fraction: 12345 µs adds 12.345 ms, where a cast to
      // milliseconds would add 12.
      sum += double(std::chrono::duration_cast<std::chrono::microseconds>(r.RTT).count()) / 1000;
    }
  }
  p.AvgMS = p.Replies ? sum / p.Replies : 0;
  return p;
}

// Connects, shakes hands and classifies the certificate. Connecting and the handshake have 6
// seconds each, and MS covers the handshake alone. With addressTyped there is no name to match, so
// verification is off and a completed handshake is OK; issuer and expiry are still filled in.
TLSResult tlsCheck(const Context& ctx, const IPAddr& ip, int port, const std::string& serverName,
                   bool addressTyped) {
  TLSResult r;
  auto fail = [&](const char* state, std::string detail) {
    r.OK = false;
    r.State = state;
    r.Detail = std::move(detail);
    return r;
  };
  Fd fd;
  {
    auto [dctx, cancel] = withTimeout(ctx, 6s);
    fd = dial(dctx, ip, port);
    cancel();
  }
  if (!fd) return fail("failed", "couldn't connect");

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return fail("failed", "the secure connection failed");
  // The same roots as every other client, without reading the bundle again.
  curldriver::trustRoots(sctx.get());
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return fail("failed", "the secure connection failed");
  VerifySeen seen;
  if (!addressTyped) {
    // The first call sends the name to the server (SNI) so it can choose its certificate; the
    // second makes OpenSSL compare the certificate with that name. Without the second, a valid
    // certificate for another site would raise no error.
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl.get()), serverName.c_str(), 0);
    // recordVerify finds seen through this pointer, so seen has to stay alive for the whole
    // handshake.
    SSL_set_ex_data(ssl.get(), verifyIndex(), &seen);
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, recordVerify);
  } else {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL_set_fd(ssl.get(), fd.get());

  auto [hctx, cancel] = withTimeout(ctx, 6s);
  probe::ContextWaker waker(hctx);
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  while (true) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      done = true;
      break;
    }
    int err = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket SSL_connect stops whenever it needs the network and says which
    // direction. Waiting for that and calling again resumes the handshake; any other error leaves
    // ev at 0 and ends the loop.
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev || !waitFd(fd.get(), ev, hctx, waker)) break;
  }
  cancel();
  // OpenSSL's error queue belongs to the thread; entries left there could be taken for errors of a
  // later, unrelated call.
  ERR_clear_error();
  r.MS = msSince(start);
  // SSL_get1 hands over a reference of our own, which X509_free gives back.
  if (X509* cert = SSL_get1_peer_certificate(ssl.get())) {
    r.Issuer = issuerName(cert);
    r.Expires = notAfter(cert);
    X509_free(cert);
  }
  if (!done) {
    // The certificate may have arrived before the handshake broke off; its details are dropped so
    // that a failed result carries none.
    r.Issuer.clear();
    r.Expires.reset();
    return fail("failed", "the secure connection failed");
  }
  // Several flags may be set, and the first match wins: an expired certificate from an unknown
  // issuer is reported as "expired", not "untrusted".
  if (seen.expired) {
    std::string d = "the certificate has expired";
    if (r.Expires) d += " (on " + dayText(*r.Expires) + ")";
    return fail("expired", d);
  }
  if (seen.wrongName) return fail("wrong-name", "the certificate is for a different name");
  if (seen.untrusted) return fail("untrusted", "the certificate isn't from a trusted authority");
  if (seen.other) return fail("failed", "the secure connection failed");
  r.OK = true;
  return r;
}

namespace {

// What the two curl callbacks below gather during one request: the redirect target, and the byte
// counts that enforce their limits.
struct HTTPTransfer {
  std::string location;
  size_t bodyRead = 0;
  size_t headRead = 0;
};

// The most of a response head the check takes (as much as a browser does); past it the
// request ends, with the status line already read.
constexpr size_t kHeadLimit = 256 * 1024;

// Whether s begins with the lower-case ASCII prefix, in any letter case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// libcurl calls this once per header line, status line included. Returning 0 aborts the transfer.
// "Location: /en\r\n" leaves "/en" in location, and a later Location line replaces an earlier one.
size_t onHTTPHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<HTTPTransfer*>(p);
  t->headRead += size * n;
  if (t->headRead > kHeadLimit) return 0;
  std::string_view line(data, size * n);
  if (line.size() > 9 && startsWithNoCase(line, "location:")) {
    auto v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    t->location = validUtf8(v, kMaxLocationBytes);
  }
  return size * n;
}

// Counts the body and discards it. Past 64 KiB the short return makes libcurl abort, which
// httpOnce still treats as success because the status is known by then.
size_t onHTTPBody(char*, size_t size, size_t n, void* p) {
  auto* t = static_cast<HTTPTransfer*>(p);
  t->bodyRead += size * n;
  if (t->bodyRead > 65536) return 0;  // enough: the answer is measured, not downloaded
  return size * n;
}

// Despite the name, the value stays in microseconds, as libcurl's *_TIME_T fields give it; usToMS
// converts it.
double secs(CURL* e, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(e, what, &us);
  return double(us);
}

// Rounds to a tenth of a millisecond: 12345 µs becomes 123.45, plus 0.5 and cut to 123, giving
// 12.3. Valid for values of zero and up, which the callers ensure with std::max.
double usToMS(double us) {
  return double(int64_t((us / 1000) * 10 + 0.5)) / 10;
}

// One request on a new connection, timed phase by phase. A status line is all it takes to be OK,
// whatever the status and however the transfer ended; Err is filled only if none came.
HTTPResult httpOnce(const Context& ctx, const IPAddr& ip, bool skipVerify, const Target& t) {
  HTTPResult r;
  r.Attempted = true;
  curldriver::globalInit();
  curldriver::Multi multi(curl_multi_init());
  curldriver::Easy easy(curl_easy_init());
  if (!multi || !easy) {
    r.Err = "bad address";
    return r;
  }
  CURL* e = easy.get();
  // Every connection goes to the address already found: no second look-up.
  std::string addr = ip.text();
  // Colons mark an IPv6 address, which needs brackets in a CONNECT_TO entry: example.com on 443
  // with 2001:db8::1 becomes "example.com:443:[2001:db8::1]:443". The URL keeps its host, so the
  // Host header and SNI still carry the name.
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  std::string from = t.Host.find(':') != std::string::npos ? "[" + t.Host + "]" : t.Host;
  auto connectTo =
      curldriver::append(nullptr, fmt::format("{}:{}:{}:{}", from, t.Port, addr, t.Port));
  auto headers = curldriver::append(nullptr, "Accept: text/html,application/xhtml+xml,*/*;q=0.8");
  HTTPTransfer tr;
  curl_easy_setopt(e, CURLOPT_URL, t.URL.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT,
                   "Mozilla/5.0 (compatible; VeloraMonitor-Troubleshoot; +" VELORA_AGENT_INFO_URL
                   ")");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
  // Together with FRESH_CONNECT this rules out a reused connection, whose connect and TLS times
  // would be zero.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect is an answer in itself: its status and Location go back to the caller.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHTTPHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onHTTPBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr);
  if (skipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curldriver::trustRoots(e);
  }
  auto [hctx, cancel] = withTimeout(ctx, 15s);
  auto out = curldriver::perform(multi.get(), e, hctx);
  cancel();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    // libcurl's times all count from the start of the request, so each phase is a difference. With
    // look-up at 1 ms, connect 21, TLS 51, pretransfer 51.2 and first byte 131.2, the result is
    // connect 20, TLS 30, wait 80 and total 130.2.
    double lookup = secs(e, CURLINFO_NAMELOOKUP_TIME_T);
    double conn = secs(e, CURLINFO_CONNECT_TIME_T);
    double app = secs(e, CURLINFO_APPCONNECT_TIME_T);
    double pre = secs(e, CURLINFO_PRETRANSFER_TIME_T);
    double first = secs(e, CURLINFO_STARTTRANSFER_TIME_T);
    r.OK = true;
    r.Status = int(status);
    r.Location = tr.location;
    r.ConnectMS = usToMS(std::max(0.0, conn - lookup));
    // The TLS time point is 0 for plain HTTP, and then so is the phase.
    r.TLSMS = app > 0 ? usToMS(std::max(0.0, app - conn)) : 0;
    r.WaitMS = usToMS(std::max(0.0, first - pre));
    r.TotalMS = usToMS(std::max(0.0, first - lookup));
    return r;
  }
  bool timedOut =
      (out.ended == curldriver::Ended::Cancelled && hctx.err().is(kDeadlineExceeded)) ||
      (out.ended == curldriver::Ended::Finished && out.result == CURLE_OPERATION_TIMEDOUT);
  r.Err =
      timedOut ? "no response within 15 seconds" : "the connection failed before the site answered";
  return r;
}

}  // namespace

// A second request runs only after a successful first, and replaces it only if it also succeeds
// with a lower TotalMS. A failed repeat therefore never spoils a good result.
HTTPResult httpCheck(const Context& ctx, const IPAddr& ip, bool skipVerify, const Target& t) {
  auto best = httpOnce(ctx, ip, skipVerify, t);
  if (best.OK && !ctx.done()) {
    auto again = httpOnce(ctx, ip, skipVerify, t);
    if (again.OK && again.TotalMS < best.TotalMS) best = again;
  }
  return best;
}

namespace {

// Keeps roughly the first 64 KiB (the last piece may run over) but reports everything as taken, so
// a long reply is cut short without failing the transfer.
size_t collect(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<std::string*>(p);
  if (s->size() < 64 * 1024) s->append(data, size * n);
  return size * n;
}

}  // namespace

// Asks one region's server to check url from where it stands. The result starts as "none" and
// "unavailable", so each early return below means the region gave no usable answer, which says
// nothing about the site itself.
RegionResult askRegion(const Context& ctx, const RegionServer& region, const std::string& url) {
  RegionResult r;
  r.Slug = region.Slug;
  r.Name = region.Name;
  r.State = "none";
  r.Text = "unavailable";
  curldriver::globalInit();
  curldriver::Multi multi(curl_multi_init());
  curldriver::Easy easy(curl_easy_init());
  if (!multi || !easy) return r;
  CURL* e = easy.get();
  std::string host = bandwidth::hostOnly(region.Host);
  auto hp = netinfo::splitHostPort(region.Host);
  // A region host without a port is reached on the HTTPS default.
  std::string port = hp ? hp->port : "443";
  std::string target = netinfo::joinHostPort(host, port);
  auto d = netinfo::ServerDial("tcp", target);
  long ipresolve = d.network == "tcp6" ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4;
  curldriver::Slist connectTo;
  // If ServerDial picks a different address, the connection goes there, while the URL and so the
  // certificate check keep the region's own name.
  if (d.address != target) {
    if (auto dp = netinfo::splitHostPort(d.address)) {
      std::string from = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      std::string to = dp->host.find(':') != std::string::npos ? "[" + dp->host + "]" : dp->host;
      connectTo = curldriver::append(nullptr, from + ":" + port + ":" + to + ":" + dp->port);
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
    }
  }
  // libcurl keeps only pointers to the POST body and the lists, so body, headers and connectTo
  // must live until perform returns.
  std::string body = dumpJSON(nlohmann::json{{"url", url}});
  std::string reply;
  auto headers = curldriver::append(nullptr, "Content-Type: application/json");
  auto ua = userAgent();
  std::string reqURL = "https://" + region.Host + "/agent/v1/check";
  curl_easy_setopt(e, CURLOPT_URL, reqURL.c_str());
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipresolve);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 25000L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  curldriver::trustRoots(e);
  auto [rctx, cancel] = withTimeout(ctx, 25s);
  auto out = curldriver::perform(multi.get(), e, rctx);
  cancel();
  if (out.ended != curldriver::Ended::Finished || out.result != CURLE_OK) return r;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    if (status == 429) r.Text = "busy — try later";
    return r;
  }
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  int st = 0;
  double ms = 0;
  std::string err;
  // value() supplies the default for a missing key but throws if the type is wrong, such as text
  // under "status"; that reply is treated as unavailable.
  try {
    st = j.value("status", 0);
    ms = j.value("ms", 0.0);
    err = j.value("error", std::string());
  } catch (const nlohmann::json::exception&) {
    return r;
  }
  r.Asked = true;
  r.Status = st;
  r.MS = ms;
  r.Err = validUtf8(err, 64);
  // The region declined to look, so this counts as not asked rather than as a failure of the site.
  if (err == "blocked-target") {
    r.Asked = false;
    r.State = "none";
    r.Text = "can't check private addresses";
  } else if (st != 0 && st < 500) {
    r.Worked = true;
    r.State = ms >= 3000 ? "warn" : "ok";
    r.Text = fmt::format("HTTP {} · {}", st, fmtMS(ms));
  } else if (st >= 500) {
    r.State = "bad";
    r.Text = fmt::format("HTTP {}", st);
  } else {
    // Status 0 means the region got no HTTP answer, so its error word is turned into the text; an
    // unknown word reads "failed".
    r.State = "bad";
    r.Text = err == "dns"       ? "name not found"
             : err == "tls"     ? "certificate error"
             : err == "refused" ? "refused"
             : err == "timeout" ? "timed out"
                                : "failed";
  }
  return r;
}

// Builds the Network that uses the real system. The look-ups capture copies of internetFamily and
// call them on each look-up, so a change of address family is noticed, but replacing
// n.internetFamily afterwards doesn't affect them.
Network systemNetwork() {
  Network n;
  n.internetFamily = [] { return netinfo::InternetFamily(); };
  n.lookupSystem = [fam = n.internetFamily](const Context& ctx, const std::string& host) {
    return lookupSystem(ctx, host, fam());
  };
  n.lookupPublic = [fam = n.internetFamily](const Context& ctx, const std::string& label,
                                            const std::string& resolver, const std::string& host) {
    return lookupPublic(ctx, label, resolver, host, fam());
  };
  n.tcpCheck = tcpCheck;
  n.pingCheck = pingCheck;
  n.tlsCheck = tlsCheck;
  n.httpCheck = httpCheck;
  n.probeTTL = [](const Context& ctx, const IPAddr& dst, int ttl, int seq, Duration timeout) {
    return probe::ProbeTTL(ctx, dst, ttl, seq, timeout);
  };
  n.askRegion = askRegion;
  for (const auto& r : bandwidth::TroubleshooterRegions())
    n.regions.push_back({r.Slug, r.Name, r.Host});
  n.viaTunnel = [](const std::string& addr) { return netinfo::PathVia(addr).tunnel; };
  return n;
}

}  // namespace velora::diagnose
