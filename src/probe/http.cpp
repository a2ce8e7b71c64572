#include "probe/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/net.h"
#include "base/text.h"
#include "curldriver/driver.h"
#include "curldriver/trust.h"

#ifndef VELORA_AGENT_INFO_URL
// The maker's page about the agent, named in the User-Agent so that a server operator
// who sees the checks in a log can find out what sends them.
#define VELORA_AGENT_INFO_URL "https://velora.example/agent"
#endif

namespace velora::probe {
namespace {

using std::chrono::steady_clock;

constexpr long kIdleSeconds = 120;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using curldriver::Easy;
using curldriver::globalInit;
using curldriver::Multi;
using curldriver::Slist;
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// The parts of a check's URL that decide how it is sent.
struct Target {
  std::string poolKey;  // scheme://host:port, one warm connection each
  bool hostIsLiteral = false;
};

std::optional<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* s = nullptr;
    if (curl_url_get(u.get(), p, &s, flags) != CURLUE_OK || !s) return std::nullopt;
    CurlStr owned(s);
    return std::string(owned.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  std::string s = *scheme;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s != "http" && s != "https") return std::nullopt;
  std::string h = *host;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  Target t;
  t.poolKey = s + "://" + h + ":" + *port;
  in_addr a4;
  t.hostIsLiteral = h.front() == '[' || inet_pton(AF_INET, h.c_str(), &a4) == 1;
  return t;
}

// One easy handle driven through a multi handle of its own. The multi handle holds the
// connection cache, so a kept Session keeps its warm connection.
struct Session {
  Multi multi{curl_multi_init()};
  Easy easy{curl_easy_init()};
  Slist headers;
  steady_clock::time_point idleSince{};
  bool valid() const { return multi && easy; }
};

// The quick client's warm connections: at most one idle session per host, dropped after
// kIdleSeconds unused. A check that finds its host's session taken by a concurrent check
// makes its own, which is closed afterwards if the slot has been refilled meanwhile.
class QuickPool {
 public:
  std::unique_ptr<Session> take(const std::string& key) {
    std::vector<std::unique_ptr<Session>> expired;
    std::unique_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      auto now = steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->second->idleSince >= std::chrono::seconds(kIdleSeconds)) {
          expired.push_back(std::move(it->second));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (auto it = idle_.find(key); it != idle_.end()) {
        s = std::move(it->second);
        idle_.erase(it);
      }
    }
    return s;  // expired sessions close their connections here, outside the lock
  }

  void give(const std::string& key, std::unique_ptr<Session> s) {
    std::lock_guard lk(mu_);
    if (idle_.count(key)) return;  // s closes on return
    s->idleSince = steady_clock::now();
    idle_.emplace(key, std::move(s));
  }

  void clear() {
    std::map<std::string, std::unique_ptr<Session>> old;
    std::lock_guard lk(mu_);
    old.swap(idle_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Session>> idle_;
};

QuickPool& quickPool() {
  static auto* p = new QuickPool();  // lives to the end of the process, like its connections
  return *p;
}

// What the callbacks of one check see.
struct Transfer {
  CURL* easy = nullptr;
  bool wantBody = false;
  bool headOnly = false;
  bool headersDone = false;
  long status = 0;
  int64_t bodyBytes = 0;
  size_t headBytes = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headBytes += len;
  if (t->headBytes > kHeadLimit) return 0;  // the transfer stops here, the head unfinished
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx head is followed by the real one.
    if (code >= 200) {
      t->headersDone = true;
      t->status = code;
      // Leaving the body unread: with keep-alives off, closing the connection is all
      // that "closing the body" means.
      if (!t->wantBody && !t->headOnly) return 0;
    }
  }
  return len;
}

size_t onBody(char* /*data*/, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->wantBody) return 0;
  auto room = static_cast<size_t>(kBodyLimit - t->bodyBytes);
  size_t take = std::min(len, room);
  t->bodyBytes += static_cast<int64_t>(take);
  return take;  // short of len once the limit is reached: the transfer stops there
}

// Options both clients share.
void setCommon(CURL* e, const std::string& ua) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Always direct: an empty proxy overrides any proxy the environment names.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The one trust store, shared with every other client and read before the check's
  // clock starts: parsing the bundle per connection would land in the TLS phase.
  curldriver::trustRoots(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
}

// Runs the transfer of e until it ends or ctx does (which ends it at once).
CURLcode drive(CURLM* m, CURL* e, const Context& ctx) {
  auto run = curldriver::perform(m, e, ctx);
  switch (run.ended) {
    case curldriver::Ended::Finished:
      return run.result;
    case curldriver::Ended::Cancelled:
      return CURLE_ABORTED_BY_CALLBACK;
    default:
      return CURLE_FAILED_INIT;
  }
}

// Milliseconds left before ctx's deadline, at least 1; 0 when it has passed or ended.
long msLeft(const Context& ctx) {
  if (ctx.done()) return 0;
  auto dl = ctx.deadline();
  if (!dl) return 0x7fffffffL;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<long>(std::min<int64_t>(left, 0x7fffffff));
}

Duration fromUs(curl_off_t us) {
  return std::chrono::microseconds(us);
}

curl_off_t info(CURL* e, CURLINFO what) {
  curl_off_t v = 0;
  if (curl_easy_getinfo(e, what, &v) != CURLE_OK) return 0;
  return v;
}

// The server wait and first byte, which both checks report. curl times from when it
// started the transfer; sinceStart is how long after the check's start that was. The
// request is written when curl is about to transfer (pre-transfer), since a request
// without a body goes out in one write.
void firstByteTimes(CURL* e, Duration sinceStart, HTTPTimings& t) {
  curl_off_t first = info(e, CURLINFO_STARTTRANSFER_TIME_T);
  if (first <= 0) return;
  t.TTFB = sinceStart + fromUs(first);
  curl_off_t written = info(e, CURLINFO_PRETRANSFER_TIME_T);
  if (written > 0 && written <= first) t.HTTPLatency = fromUs(first - written);
}

// The kind of a transfer's failure, from curl's code and, for a connect that failed, the
// system's.
HTTPFailure failureOf(CURL* e, CURLcode rc) {
#ifdef _WIN32
  constexpr long kRefused = 10061;  // WSAECONNREFUSED
#else
  constexpr long kRefused = ECONNREFUSED;
#endif
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HTTPFailure::DNS;
    case CURLE_COULDNT_CONNECT: {
      long sysErr = 0;
      if (curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &sysErr) == CURLE_OK && sysErr == kRefused)
        return HTTPFailure::Refused;
      return HTTPFailure::Unreachable;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HTTPFailure::TLS;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return HTTPFailure::Dropped;
    default:
      return HTTPFailure::Other;
  }
}

// What a finished transfer tells about itself: the address it reached and, when no
// response head came, curl's reason.
void transferFacts(CURL* e, CURLcode rc, const char* errbuf, HTTPResult& r) {
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) r.address = ip;
  if (rc == CURLE_OK) return;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    r.error = "no response in time";
    r.failure = HTTPFailure::Timeout;
    return;
  }
  r.error = validUtf8(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc), 300);
  r.failure = failureOf(e, rc);
}

struct Release {
  CancelFunc& cancel;
  ~Release() { cancel(); }
};

}  // namespace

std::string checkUserAgent() {
  return std::string("Velora-Agent/1.0 (+") + VELORA_AGENT_INFO_URL + ")";
}

void setHTTPCAFile(const std::string& path) {
  curldriver::setCAFile(path);
  quickPool().clear();
}

HTTPResult HTTPCheckQuick(const Context& parent, const std::string& url, Duration timeout) {
  globalInit();
  auto [ctx, cancel] = withTimeout(parent, timeout);
  Release release{cancel};
  const auto start = steady_clock::now();

  auto target = parseTarget(url);
  if (!target) return {.error = "not an http or https address"};

  auto session = quickPool().take(target->poolKey);
  if (!session) {
    session = std::make_unique<Session>();
    if (!session->valid()) return {};
    CURL* e = session->easy.get();
    setCommon(e, checkUserAgent());
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_multi_setopt(session->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  }
  CURL* e = session->easy.get();

  HTTPResult r;
  long left = msLeft(ctx);
  if (left == 0) return r;

  Transfer t;
  t.easy = e;
  t.headOnly = true;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const auto began = steady_clock::now();
  CURLcode rc = drive(session->multi.get(), e, ctx);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);  // the session may outlive errbuf
  transferFacts(e, rc, errbuf, r);
  firstByteTimes(e, began - start, r.timings);
  if (!t.headersDone) return r;  // the session and its connection close here
  r.failure = HTTPFailure::None;
  r.timings.Status = static_cast<int>(t.status);
  r.timings.Transfer = kNotMeasured;
  r.timings.TTLB = kNotMeasured;
  r.ok = t.status < 500;
  if (rc == CURLE_OK) quickPool().give(target->poolKey, std::move(session));
  return r;
}

HTTPResult HTTPCheckDetailed(const Context& parent, const std::string& url, Duration timeout,
                             bool readBody) {
  globalInit();
  auto [ctx, cancel] = withTimeout(parent, timeout);
  Release release{cancel};
  const auto start = steady_clock::now();

  auto target = parseTarget(url);
  if (!target) return {.error = "not an http or https address"};

  // A fresh handle pair every time: no connection and no name look-up is carried over.
  Session s;
  if (!s.valid()) return {};
  CURL* e = s.easy.get();
  setCommon(e, checkUserAgent());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  s.headers.reset(curl_slist_append(nullptr, "Connection: close"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers.get());

  HTTPResult r;
  long left = msLeft(ctx);
  if (left == 0) return r;

  Transfer t;
  t.easy = e;
  t.wantBody = readBody;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const auto began = steady_clock::now();
  CURLcode rc = drive(s.multi.get(), e, ctx);
  const auto end = steady_clock::now();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  transferFacts(e, rc, errbuf, r);

  HTTPTimings& tm = r.timings;
  curl_off_t lookup = info(e, CURLINFO_NAMELOOKUP_TIME_T);
  curl_off_t connected = info(e, CURLINFO_CONNECT_TIME_T);
  curl_off_t handshake = info(e, CURLINFO_APPCONNECT_TIME_T);
  // An address literal needs no look-up, though curl still reports a few microseconds.
  if (!target->hostIsLiteral && lookup > 0) tm.DNS = fromUs(lookup);
  if (connected > 0) tm.Connect = fromUs(std::max<curl_off_t>(connected - lookup, 0));
  if (handshake > 0 && connected > 0)
    tm.TLS = fromUs(std::max<curl_off_t>(handshake - connected, 0));
  firstByteTimes(e, began - start, tm);

  // A failure before the response head is a failed check. Once the head is in, a body
  // read cut short (deadline, reset, the size limit) only shortens the last-byte times.
  if (!t.headersDone) return r;
  r.error.clear();  // the response came; a body read cut short does not fail the check
  r.failure = HTTPFailure::None;
  tm.Status = static_cast<int>(t.status);
  r.ok = t.status < 500;
  if (readBody) {
    tm.TTLB = end - start;
    if (tm.TTFB > Duration::zero()) tm.Transfer = std::max(tm.TTLB - tm.TTFB, Duration::zero());
  } else {
    tm.Transfer = kNotMeasured;
    tm.TTLB = kNotMeasured;
  }
  return r;
}

}  // namespace velora::probe
