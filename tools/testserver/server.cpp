/*
 * Answers the agent's HTTPS requests and ties the HTTPS server, UDP echo and optional metrics
 * endpoint into one start and stop. Each request reaches AgentRoutes as an Exchange. The path
 * picks a handler, which checks the input, then either rejects it or sends a head and streams the
 * body in blocks. The routes read their limits from the Options that TestServer owns, and checks
 * share one atomic count of those in progress. Starting goes certificate, HTTPS, echo, metrics,
 * and a failure on the way stops what was already running.
 */
#include "testserver/server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "metrics/process.h"
#include "metrics/text.h"

namespace velora::testserver {
namespace {

// The unit of streaming: the random payload, the upload buffer and the file buffer all have this
// size, so memory per transfer doesn't grow with its length.
constexpr size_t kBlock = 256 * 1024;

// Takes digits only, so a sign, a space or an empty string fails. The limit of 18 digits keeps the
// largest value, 999999999999999999, within int64_t, so stoll can't throw. On failure out is left
// as it was.
bool parseCount(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoll(s);
  return true;
}

std::string percentDecode(std::string_view s, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the string: "%41" gives "A", while "%4" and "%zz" set ok to
    // false and return an empty string. The digits are checked here so that stoi never sees
    // anything it would throw on.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return "";
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A file beneath dir, never outside it: no "..", no absolute path, and symbolic links
// that would lead out are refused by the kernel.
int openBeneath(const std::string& dir, const std::string& rel) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how));
  // Only a missing system call leads to the fallback. Any other error stands, so a path the kernel
  // refused isn't tried again by other means.
  if (fd < 0 && errno == ENOSYS) {
    // An older kernel: resolve the path and make sure it stays inside the folder.
    char base[PATH_MAX], full[PATH_MAX];
    std::string joined = dir + "/" + rel;
    // Both paths are resolved first, so links and ".." are gone before the prefix is compared. The
    // '/' after the prefix matters: with base "/srv/dl", "/srv/dl2/x" shares the prefix but has
    // '2' at that position and is refused.
    if (::realpath(dir.c_str(), base) && ::realpath(joined.c_str(), full)) {
      std::string b = base, f = full;
      if (f.size() > b.size() && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/')
        fd = ::open(full, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
  }
  ::close(dfd);
  return fd;
}

std::string contentTypeOf(const std::string& name) {
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".json")) return "application/json";
  if (ends(".sig") || ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

// Filled once, on the first call; threads arriving meanwhile wait for the static to be ready.
// Afterwards it is only read, so downloads share it without a lock.
const std::string& payloadBlock() {
  static const std::string block = [] {
    std::string b(kBlock, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size()));
    return b;
  }();
  return block;
}

// Keeps a reference to opt, which must outlive this object. Copies of the object share one check
// count through the pointer.
AgentRoutes::AgentRoutes(const Options& opt)
    : opt_(opt), checks_(std::make_shared<std::atomic<int>>(0)) {}

void AgentRoutes::operator()(Exchange& ex) {
  const auto& r = ex.req();
  // Sends the 405 itself when the method differs, so a caller does nothing more on false.
  auto only = [&](const char* method) {
    if (r.method == method) return true;
    ex.reject(405, "use " + std::string(method));
    return false;
  };
  if (r.path == "/agent/v1/ping") {
    // A service that thinks before it answers, for the agent's slow-application checks.
    if (opt_.pingDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(opt_.pingDelayMs));
    if (only("GET")) ex.send(200, "pong\n");
  } else if (r.path == "/agent/v1/down") {
    if (only("GET")) down(ex);
  } else if (r.path == "/agent/v1/up") {
    if (only("POST")) up(ex);
  } else if (r.path == "/agent/v1/check") {
    if (only("POST")) check(ex);
  } else if (r.path.starts_with("/downloads/")) {
    if (only("GET")) downloads(ex);
  } else {
    ex.reject(404, "no such path");
  }
}

void AgentRoutes::down(Exchange& ex) {
  auto v = ex.req().queryParam("bytes");
  int64_t n = 0;
  if (!v || !parseCount(*v, n)) {
    ex.reject(400, "bytes must be a whole number of bytes");
    return;
  }
  // Must come before the head, which announces the length: a larger request is cut to the limit,
  // and the announced size has to match what the loop writes. For 600000 bytes the loop sends
  // 262144, 262144 and 75712.
  n = std::min(n, opt_.maxDownBytes);
  if (!ex.head(200, n)) return;
  const std::string& block = payloadBlock();
  while (n > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(block.size())));
    // A client that stops reading (a speed-test stream ends after its time) is how a
    // download normally ends, not an error worth a line.
    if (!ex.write(block.data(), chunk)) return;
    n -= static_cast<int64_t>(chunk);
  }
}

void AgentRoutes::up(Exchange& ex) {
  const auto& r = ex.req();
  if (!r.contentLength) {
    ex.reject(411, "a Content-Length is required");
    return;
  }
  // Judged by the announced length, before any of the body is read.
  if (*r.contentLength > static_cast<uint64_t>(opt_.maxUpBytes)) {
    ex.reject(413, "body larger than " + std::to_string(opt_.maxUpBytes) + " bytes");
    return;
  }
  std::string buf(kBlock, '\0');
  // Each read overwrites the last; the body is drained and thrown away, and the answer follows
  // only once all of it has arrived.
  while (ex.bodyLeft() > 0) {
    if (ex.readBody(buf.data(), buf.size()) <= 0) return;  // the client gave up: nothing to answer
  }
  ex.send(200, "ok\n");
}

void AgentRoutes::check(Exchange& ex) {
  const auto& r = ex.req();
  if (r.bodyLength() > 8192) {
    ex.reject(413, "check request too large");
    return;
  }
  std::string body(static_cast<size_t>(r.bodyLength()), '\0');
  size_t got = 0;
  // One read may return less than asked for, so the loop goes on until the body is complete.
  while (got < body.size()) {
    long n = ex.readBody(body.data() + got, body.size() - got);
    if (n <= 0) {
      ex.logError("check request body cut short");
      return;
    }
    got += static_cast<size_t>(n);
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value and gets the 400
  // below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("url") || !j["url"].is_string()) {
    ex.reject(400, "expected {\"url\": \"…\"}");
    return;
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  };
  // Counting first and comparing the result makes admission a single atomic step. With a limit of
  // 16, a seventeenth request sees 17, takes its count back and gets 429.
  if (++*checks_ > opt_.maxChecks) {
    --*checks_;
    ex.reject(429, "too many checks at once");
    return;
  }
  // Made only after admission, so its destructor gives back exactly the one count taken above,
  // even if the check throws.
  Slot slot{*checks_};
  CheckOptions co;
  co.allowPrivate = opt_.allowPrivateTargets;
  co.resolve = opt_.checkResolve;
  co.caFile = opt_.checkCAFile;
  std::string url = j["url"].get<std::string>();
  CheckResult res = checkURL(url, co);
  if (res.error == "blocked-target")
    ex.logError("check of " + url + " refused: not a public address");
  nlohmann::json out = {
      {"ok", res.ok}, {"status", res.status}, {"ms", res.ms}, {"error", res.error}};
  // A failed check is still a 200: the request itself was served, and the outcome is in the JSON.
  ex.send(200, velora::dumpJSON(out), "application/json");
}

void AgentRoutes::downloads(Exchange& ex) {
  if (opt_.downloads.empty()) {
    ex.reject(404, "no downloads here");
    return;
  }
  bool ok = false;
  // Decoding comes before the checks below, so "%2e%2e" is judged as "..".
  std::string rel = percentDecode(ex.req().path.substr(std::string("/downloads/").size()), ok);
  // A NUL would end the name early once it is passed on as a C string.
  bool bad = !ok || rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos ||
             rel.find('\\') != std::string::npos;
  // Walks the segments between slashes: "a/../b" yields "a", then "..", and stops as bad.
  for (size_t start = 0; !bad && start <= rel.size();) {
    size_t slash = rel.find('/', start);
    std::string seg =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == ".." || seg == ".") bad = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (bad) {
    ex.reject(404, "no such file");
    return;
  }
  int fd = openBeneath(opt_.downloads, rel);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ex.reject(404, "no such file");
    return;
  }
  // The size is fixed from here on: bytes added to the file later aren't sent, and if it shrinks,
  // read returns 0 and the transfer ends with a log line, since the status has already gone out.
  if (!ex.head(200, st.st_size, contentTypeOf(rel))) return;
  std::string buf(kBlock, '\0');
  int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kBlock)));
    if (n <= 0) {
      ex.logError("reading " + rel + " failed");
      return;
    }
    if (!ex.write(buf.data(), static_cast<size_t>(n))) return;
    left -= n;
  }
}

// opt_ has to be the first member declared: routes_ keeps a reference to it, and https_ and echo_
// are built from its values.
TestServer::TestServer(Options opt)
    : opt_(std::move(opt)),
      routes_(opt_),
      https_(opt_.limits, [this](Exchange& ex) { routes_(ex); }),
      echo_(opt_.udpPerSecond) {}

TestServer::~TestServer() {
  stop();
}

Error TestServer::start() {
  (void)payloadBlock();
  if (auto err = https_.loadCertificate(opt_.certFile, opt_.keyFile)) return err;
  auto hp = https_.start(opt_.listen, opt_.httpsPort);
  if (!hp) return hp.error();
  httpsPort_ = *hp;
  if (opt_.udpPort >= 0) {
    auto up = echo_.start(opt_.listen, opt_.udpPort);
    if (!up) {
      https_.stop();
      return up.error();
    }
    udpPort_ = *up;
  }
  if (!opt_.metricsListen.empty()) {
    auto at = metrics::parseListen(opt_.metricsListen);
    Error err = at ? Error() : at.error();
    // Checked before the endpoint is created, so nothing listens beyond loopback without a token.
    if (at && !at->loopback() && opt_.metricsToken.empty())
      err = Error("metrics: an address beyond loopback needs a token");
    if (!err) {
      metrics_ = std::make_unique<metrics::Endpoint>(
          [this] { return metricsText(); },
          metrics::EndpointOptions{.listen = *at, .token = opt_.metricsToken});
      err = metrics_->start();
    }
    if (err) {
      metrics_.reset();
      https_.stop();
      echo_.stop();
      return err;
    }
  }
  return {};
}

// Metrics go first, because a scrape reads the counters of the other two.
void TestServer::stop() {
  if (metrics_) metrics_->stop();
  https_.stop();
  echo_.stop();
}

// Values are read one after another while traffic continues, so a scrape isn't a single consistent
// snapshot.
std::string TestServer::metricsText() const {
  using metrics::Type;
  metrics::Writer w;
  const auto& c = https_.counters();
  auto counter = [&w](const char* name, const char* help, int64_t v) {
    w.family(name, Type::kCounter, help);
    w.sample(static_cast<double>(v));
  };
  counter("velora_testserver_requests_total", "HTTPS requests read, refused ones included.",
          c.requests.load());
  counter("velora_testserver_refused_requests_total",
          "HTTPS requests answered with an error (malformed, too large, too many checks …).",
          c.refusedRequests.load());
  counter("velora_testserver_refused_connections_total",
          "HTTPS connections closed on arrival: too many at once.", c.refusedConnections.load());
  counter("velora_testserver_tls_handshake_failures_total",
          "Connections whose TLS handshake failed or took too long.", c.handshakeFailures.load());
  counter("velora_testserver_received_bytes_total", "Bytes received inside TLS.", c.bytesIn.load());
  counter("velora_testserver_sent_bytes_total", "Bytes sent inside TLS.", c.bytesOut.load());
  counter("velora_testserver_udp_echo_replies_total", "Real-time UDP probes echoed.",
          echo_.echoed());
  counter("velora_testserver_udp_ignored_total",
          "UDP datagrams not echoed: malformed, or over a source's rate.", echo_.ignored());
  w.family("velora_testserver_connections", Type::kGauge, "HTTPS connections open now.");
  w.sample(https_.activeConnections());
  metrics::writeProcess(w);
  return w.take();
}

}  // namespace velora::testserver
