/*
 * Serves the page, its API, an event stream and one-time downloads on the loopback address. Each
 * request passes the Host and Origin checks first; API paths then need the bearer token made by
 * start, while downloads carry their own token in the path. Operations go through the route table
 * and come back as JSON. Events pass from emit to the open streams through a short numbered
 * backlog guarded by evMu_, and downloads wait in a separate queue under dlMu_.
 */
#include "app/api_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "app/app.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace velora::app {
namespace {

using nlohmann::json;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kEventsPath = "/api/events";
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// Events a slow page may still catch up on; older ones are dropped.
constexpr size_t kEventBacklog = 32;
// The page runs only its own files: scripts, modules, styles and pictures from this
// server, calls to this server alone, no inline script, no frame around it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

http::Response jsonResponse(int status, const json& body) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  // Invalid UTF-8 in stored text (an address, an event detail) must not fail the answer.
  r.body = dumpJSON(body);
  return r;
}

http::Response errorResponse(int status, const std::string& text) {
  return jsonResponse(status, {{"error", text}});
}

// Two lower-case digits per byte, high half first: 0xAF gives "af".
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

// The shell's routes come after the page's; lookup takes the first match, so a page route would
// win over a shell route of the same name.
std::vector<Route> routeTable(App& app) {
  auto routes = routesOf(app);
  for (auto& r : shellRoutes(app)) routes.push_back(std::move(r));
  return routes;
}

// 32 random bytes become 64 hex digits, a form fromDashboardURL accepts. The raw bytes are wiped
// with a call the compiler does not drop as a dead store.
Result<std::string> newToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no random bytes for the page token");
  std::string t = hex(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return t;
}

bool tokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // Equal lengths are a precondition of the comparison below, which reads token.size() bytes from
  // both sides. An empty token matches nothing, so the bare scheme never passes.
  if (token.empty() || authorization.size() != kScheme.size() + token.size()) return false;
  if (authorization.substr(0, kScheme.size()) != kScheme) return false;
  return CRYPTO_memcmp(authorization.data() + kScheme.size(), token.data(), token.size()) == 0;
}

// The handler captures this, so the object must stay at its address while the server can call it.
ApiServer::ApiServer(std::vector<Route> routes, std::vector<Asset> assets, http::Limits limits)
    : routes_(std::move(routes)),
      assets_(std::move(assets)),
      server_([this](const http::Request& r) { return handle(r); }, limits) {}

ApiServer::~ApiServer() {
  stop();
}

// Makes a new token on each start, so an address from an earlier run no longer opens the API. The
// token and closed_ are set before the server starts, because requests may read them from then on.
Error ApiServer::start(int port) {
  auto t = newToken();
  if (!t) return t.error();
  token_ = *t;
  {
    std::lock_guard lk(evMu_);
    closed_ = false;
  }
  // The port is known to the server before its first connection is accepted.
  auto p = server_.start(kLoopback, port);
  if (!p) return p.error();
  return {};
}

void ApiServer::stop() {
  {
    // Set under the lock so that a stream between its check and its wait cannot miss it. Streams
    // are woken before the server stops; otherwise an idle one could sleep on until its next
    // keep-alive.
    std::lock_guard lk(evMu_);
    closed_ = true;
  }
  evCv_.notify_all();
  server_.stop();
}

// The token stands after '#', a part that browsers keep to themselves and do not send in the
// request.
std::string ApiServer::url() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(port()) + "/#token=" + token_;
}

void ApiServer::emit(const std::string& event, const nlohmann::json& arg) {
  {
    std::lock_guard lk(evMu_);
    // The event is put into its wire form once for all streams. Numbers keep rising when old
    // entries are dropped: after 33 events the first is gone and the other 32 keep theirs.
    events_.emplace_back(nextEvent_++, "event: " + event + "\ndata: " + dumpJSON(arg) + "\n\n");
    while (events_.size() > kEventBacklog) events_.pop_front();
  }
  evCv_.notify_all();
}

bool ApiServer::hostAllowed(const http::Request& req) const {
  if (req.headerCount("host") != 1) return false;
  std::string host = *req.header("host");
  const std::string suffix = ":" + std::to_string(port());
  return host == kLoopback + suffix || host == "localhost" + suffix;
}

bool ApiServer::originAllowed(const http::Request& req) const {
  int n = req.headerCount("origin");
  // Clients that are not browsers, such as this program's own, send no Origin, so its absence is
  // allowed.
  if (n == 0) return true;
  if (n > 1) return false;
  std::string origin = *req.header("origin");
  const std::string suffix = ":" + std::to_string(port());
  return origin == "http://" + std::string(kLoopback) + suffix ||
         origin == "http://localhost" + suffix;
}

// Picks the answer in order of Host and Origin, token, path and method. An API caller without the
// token gets 403 whatever path or method it tried. The page's files need no token, since they must
// load before the page's script can use the one in its address.
http::Response ApiServer::handle(const http::Request& req) {
  http::Response r;
  const bool api = startsWith(req.path, "/api/");
  if (!hostAllowed(req) || !originAllowed(req)) {
    r = errorResponse(403, "forbidden");
  } else if (api) {
    auto auth = req.header("authorization");
    // The count is tested first, so auth is not dereferenced when the header is missing.
    if (req.headerCount("authorization") != 1 || !tokenMatches(*auth, token_)) {
      r = errorResponse(403, "forbidden");
    } else if (req.path == kEventsPath) {
      r = req.method == "GET" ? eventStream() : errorResponse(405, "method not allowed");
    } else if (req.method != "POST") {
      r = errorResponse(405, "method not allowed");
    } else {
      // Drops "/api/", 5 characters: "/api/Status" calls "Status".
      r = callRoute(req.path.substr(5), req);
    }
  } else if (startsWith(req.path, kDownloadPrefix)) {
    r = req.method == "GET"
            ? takeDownload(std::string_view(req.path).substr(std::strlen(kDownloadPrefix)))
            : errorResponse(405, "method not allowed");
  } else {
    std::string_view path = req.path == "/" ? "/index.html" : std::string_view(req.path);
    // Paths are compared whole with the assets in memory; no file path is built from the request.
    auto it = std::find_if(assets_.begin(), assets_.end(),
                           [&](const Asset& a) { return a.path == path; });
    if (it == assets_.end()) {
      r = errorResponse(404, "not found");
    } else if (req.method != "GET") {
      r = errorResponse(405, "method not allowed");
    } else {
      r.headers = {{"Content-Type", std::string(it->contentType)},
                   {"Cache-Control", "no-cache"},
                   {"Content-Security-Policy", kPagePolicy}};
      r.body = std::string(it->body);
    }
  }
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (api) r.headers.emplace_back("Cache-Control", "no-store");
  // HTTP requires a 405 answer to name the methods allowed.
  if (r.status == 405)
    r.headers.emplace_back("Allow", api ? (req.path == kEventsPath ? "GET" : "POST") : "GET");
  return r;
}

http::Response ApiServer::callRoute(const std::string& name, const http::Request& req) {
  Outcome o;
  try {
    // Qualified, because the plain name would find this member function instead.
    o = app::callRoute(routes_, name, req.body);
  } catch (...) {
    // An operation's fault answers this call alone; the page shows the error as any other.
    std::string what = currentExceptionText();
    logf("api: {} failed: {}", validUtf8(name, 100), what);
    return errorResponse(500, "internal error: " + what);
  }
  if (o.status == 200) return jsonResponse(200, {{"result", o.result}});
  return errorResponse(o.status, o.error);
}

http::Response ApiServer::eventStream() {
  http::Response r;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  uint64_t from;
  {
    std::lock_guard lk(evMu_);
    // Taken while the request is handled, not when the stream begins to write, so events emitted
    // in between are still delivered.
    from = nextEvent_;
  }
  r.stream = [this, from](http::StreamWriter& w) mutable {
    // A comment sent at once; a client's parser gives it no event name.
    if (!w.write(": connected\n\n")) return;
    std::unique_lock lk(evMu_);
    while (!closed_) {
      std::string out;
      for (const auto& [seq, text] : events_)
        if (seq >= from) out += text;
      // Moves past everything numbered so far. If nextEvent_ was 7 and two events came, out holds
      // 7 and 8 and from becomes 9. Events a slow page lost from the backlog are skipped for good.
      from = nextEvent_;
      if (out.empty()) {
        // The wait releases the lock. A new event or a stop goes back to the loop's start; a
        // timeout falls through to the keep-alive, whose failed write also reveals a client that
        // has gone.
        if (evCv_.wait_for(lk, kKeepAliveEvery, [&] { return closed_ || nextEvent_ != from; }))
          continue;
        out = ": keep-alive\n\n";
      }
      // Written without the lock, so a slow client holds up neither emit nor other streams; out is
      // this stream's own copy.
      lk.unlock();
      bool ok = w.write(out);
      lk.lock();
      if (!ok) return;
    }
  };
  return r;
}

// Keeps a document in memory and returns the path that fetches it once.
Result<std::string> ApiServer::offerDownload(std::string fileName, std::string contentType,
                                             std::string body) {
  auto t = newToken();
  if (!t) return t.error();
  std::lock_guard lk(dlMu_);
  const auto now = std::chrono::steady_clock::now();
  // Every entry gets the same lifetime, so the front is the first to expire and no later one needs
  // checking. A full queue gives up its oldest entry even if still valid.
  while (!downloads_.empty() &&
         (downloads_.size() >= kDownloadsKept || downloads_.front().until <= now))
    downloads_.pop_front();
  downloads_.push_back(
      {*t, std::move(fileName), std::move(contentType), std::move(body), now + kDownloadLife});
  return kDownloadPrefix + *t;
}

http::Response ApiServer::takeDownload(std::string_view token) {
  std::optional<Download> found;
  {
    std::lock_guard lk(dlMu_);
    const auto now = std::chrono::steady_clock::now();
    // Every waiting token is compared in full, in constant time.
    auto match = downloads_.end();
    for (auto it = downloads_.begin(); it != downloads_.end(); ++it)
      if (it->token.size() == token.size() &&
          CRYPTO_memcmp(it->token.data(), token.data(), token.size()) == 0)
        match = it;
    if (match != downloads_.end()) {
      // A match is removed whether or not it has expired, so a path works at most once. An expired
      // one is answered like an unknown one. The document is moved out under the lock and the
      // answer built after it.
      if (match->until > now) found = std::move(*match);
      downloads_.erase(match);
    }
  }
  if (!found) return errorResponse(404, "not found");
  http::Response r;
  r.headers = {{"Content-Type", found->type},
               {"Content-Disposition", "attachment; filename=\"" + found->name + "\""},
               {"Cache-Control", "no-store"},
               // Opened rather than saved, the document still runs nothing and fetches nothing.
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox"}};
  r.body = std::move(found->body);
  return r;
}

// Records where the page is served. dir comes without a trailing slash, and the error names the
// file.
Error writeUIFile(const std::string& dir, const std::string& url, int port,
                  const std::string& token) {
  std::string body = dumpJSON(json{{"url", url}, {"port", port}, {"token", token}}) + "\n";
  if (auto e = file::writePrivate(dir + "/ui.json", body)) return Error::wrap("ui.json: ", e);
  return {};
}

void removeUIFile(const std::string& dir) {
  // Must be the same path that writeUIFile uses.
  file::remove(dir + "/ui.json");
}

}  // namespace velora::app
