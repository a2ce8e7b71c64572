/*
 * Carries the speed test's requests over libcurl, with one easy handle and one multi handle per
 * client, so that a later request can reuse the open connection. The constructor sets what holds
 * for the client's life: the dialled address, timeouts, buffers and trust roots. Do adds what one
 * request needs and runs it to its end; meanwhile curl calls onHeader, onWrite and onRead, which
 * share one Transfer on Do's stack. Requests on one client must follow one another, since they
 * share the handles and the error buffer.
 */
#include "bandwidth/http.h"

#include <curl/curl.h>

#include "base/text.h"
#include "base/useragent.h"
#include "curldriver/driver.h"
#include "curldriver/trust.h"
#include "netinfo/netinfo.h"
#include "netinfo/servers.h"

namespace velora::bandwidth {
namespace {

using curldriver::append;
using ListPtr = curldriver::Slist;

}  // namespace

std::string statusText(long status) {
  static const std::pair<long, const char*> kTexts[] = {{200, "OK"},
                                                        {204, "No Content"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Found"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {405, "Method Not Allowed"},
                                                        {408, "Request Timeout"},
                                                        {411, "Length Required"},
                                                        {413, "Request Entity Too Large"},
                                                        {429, "Too Many Requests"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"}};
  // 404 gives "404 Not Found"; a status outside the table, such as 418, gives the bare number.
  for (auto& [code, text] : kTexts)
    if (code == status) return std::to_string(status) + " " + text;
  return std::to_string(status);
}

// curl keeps the address of errbuf, so this block lives on the heap and does not move. Members are
// destroyed in reverse order, which frees the easy handle before the multi handle.
struct Client::Handles {
  curldriver::Multi multi;
  curldriver::Easy easy;
  ListPtr connectTo;
  char errbuf[CURL_ERROR_SIZE] = {};
};

Client::Client(const Region& region) : region_(region), h_(std::make_unique<Handles>()) {
  curldriver::globalInit();
  h_->multi.reset(curl_multi_init());
  h_->easy.reset(curl_easy_init());
  CURL* e = h_->easy.get();
  // A client without handles can still be constructed; Do repeats this check and reports the
  // error.
  if (!e || !h_->multi) return;

  // The URL names the test host (TLS checks its certificate against that name); the
  // connection goes where the measured family says, or to the region's fixed address.
  std::string host = hostOnly(region.Host);
  auto hp = netinfo::splitHostPort(region.Host);
  std::string port = hp ? hp->port : "443";
  std::string target = netinfo::joinHostPort(host, port);
  long ipresolve = CURL_IPRESOLVE_WHATEVER;
  std::string dialAddr;
  if (!region.Addr.empty()) {
    // A fixed address may bring its own port; otherwise it takes the host's, so a Host ending in
    // :8443 sends a bare Addr to port 8443.
    dialAddr = netinfo::splitHostPort(region.Addr) ? region.Addr
                                                   : netinfo::joinHostPort(region.Addr, port);
  } else {
    auto d = netinfo::ServerDial("tcp", target);
    if (d.network == "tcp4") ipresolve = CURL_IPRESOLVE_V4;
    if (d.network == "tcp6") ipresolve = CURL_IPRESOLVE_V6;
    if (d.address != target) dialAddr = d.address;
  }
  if (!dialAddr.empty()) {
    auto dp = netinfo::splitHostPort(dialAddr);
    // CONNECT_TO entries are colon-separated as host:port:newhost:newport, so an IPv6 address,
    // which has lost its brackets in the split, needs them back.
    std::string dhost = dp->host.find(':') != std::string::npos ? "[" + dp->host + "]" : dp->host;
    std::string from = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    h_->connectTo = append(nullptr, from + ":" + port + ":" + dhost + ":" + dp->port);
    // curl does not copy the list, so Handles keeps it for the client's later requests.
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, h_->connectTo.get());
  }
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipresolve);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout / 1ms));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout / 1ms));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kReadBuffer));
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The line is measured, not a proxy in front of it.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h_->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // The process's one trust store: ten streams share it instead of each parsing the bundle.
  curldriver::trustRoots(e);
}

// Defined here because unique_ptr needs the complete Handles to delete it.
Client::~Client() = default;

std::string Client::url(const std::string& path) const {
  return "https://" + region_.Host + path;
}

namespace {

struct Transfer {
  const Request* req;
  Response resp;
  CURL* easy;
  bool stopped = false;  // onData asked to stop
};

// curl hands over one whole header line per call. "HTTP/1.1 404 Not Found" leaves "404 Not Found"
// in statusText; a return value other than the full size would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  // Each response (an interim 100 Continue too) starts with its status line; the last
  // one is the answer.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    // The reason phrase is the server's own text: any bytes, any length.
    t->resp.statusText = validUtf8(rest, 256);
  }
  return size * n;
}

// The headers precede the body, so the status is already known and onData can tell an error page
// from payload. Returning 0 for a block makes curl fail with CURLE_WRITE_ERROR; stopped lets Do
// recognise that as a wanted end. Without onData the body is read and dropped.
size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->req->onData && !t->req->onData(data, size * n, status)) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  return t->req->body(buf, size * n);
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  CURL* e = h_->easy.get();
  CURLM* m = h_->multi.get();
  if (!e || !m) return Error("curl: out of memory");
  std::string u = url(req.path);
  std::string verb = req.method == "POST" ? "Post" : "Get";
  auto fail = [&](const std::string& why) { return Error(verb + " \"" + u + "\": " + why); };

  Transfer t{&req, {}, e};
  ListPtr headers;
  headers = append(std::move(headers), "User-Agent: " + userAgent());
  // Send the body at once instead of waiting for a 100 Continue.
  headers = append(std::move(headers), "Expect:");
  if (!req.contentType.empty())
    headers = append(std::move(headers), "Content-Type: " + req.contentType);
  // Options stay on the handle between requests, so each call sets its own URL, headers and
  // callback data. curl copies the URL but not the header list, which must live until perform
  // returns.
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // With no POSTFIELDS, curl pulls the body through onRead; the size set next becomes
    // Content-Length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLen));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
  } else {
    // Turns the handle back to GET after an earlier POST.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Text left by an earlier failure must not be reported for this request.
  h_->errbuf[0] = 0;

  auto run = curldriver::perform(m, e, ctx);
  switch (run.ended) {
    case curldriver::Ended::Finished:
      break;
    case curldriver::Ended::Cancelled:
      // The context's own text tells a passed deadline from a cancellation.
      return fail(ctx.err().text());
    case curldriver::Ended::StartFailed:
      return fail("curl: cannot start the request");
    case curldriver::Ended::PerformFailed:
      return fail("curl: multi perform failed");
    case curldriver::Ended::PollFailed:
      return fail("curl: poll failed");
  }
  CURLcode result = run.result;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
  // A write error counts as success only when onData asked for the stop.
  if (result != CURLE_OK && !(t.stopped && result == CURLE_WRITE_ERROR)) {
    // curl's message may quote what the server sent.
    std::string why = h_->errbuf[0] ? validUtf8(h_->errbuf, 512) : curl_easy_strerror(result);
    return fail(why);
  }
  t.resp.stopped = t.stopped;
  // An empty or digits-only text means that the server sent no reason phrase: "404" becomes "404
  // Not Found".
  if (t.resp.statusText.empty() ||
      t.resp.statusText.find_first_not_of("0123456789") == std::string::npos)
    t.resp.statusText = statusText(t.resp.status);
  return t.resp;
}

}  // namespace velora::bandwidth
