// The loopback API in front of the page: who is refused, what a good call gets, the
// error shape, the event stream and ui.json.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "api_fixture.h"

namespace velora::app::testing {
namespace {

// Each case starts from a call that would pass and spoils its token, its scheme, its Host or its
// Origin. All of them must end in the same 403 and the same body, so the reply does not tell a
// caller which check turned it down.
TEST_F(ApiTest, RefusesCallsWithoutTheRightTokenHostOrOrigin) {
  startServer();
  const std::string tok = server->token();
  // The good Host line is shared, so a case built on it can only be refused for its token or its
  // Origin.
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
  } cases[] = {
      {"no token", h},
      {"wrong token", h + "Authorization: Bearer " + std::string(64, '0') + "\r\n"},
      {"token one character short", h + "Authorization: Bearer " + tok.substr(1) + "\r\n"},
      {"token with a character more", h + "Authorization: Bearer " + tok + "0\r\n"},
      {"other scheme", h + "Authorization: Basic " + tok + "\r\n"},
      {"token twice", h + "Authorization: Bearer " + tok + "\r\nAuthorization: Bearer x\r\n"},
      {"foreign host", "Host: evil.example\r\nAuthorization: Bearer " + tok + "\r\n"},
      {"foreign host with our port",
       "Host: evil.example:" + std::to_string(port) + "\r\nAuthorization: Bearer " + tok + "\r\n"},
      {"loopback on another port", "Host: 127.0.0.1:1\r\nAuthorization: Bearer " + tok + "\r\n"},
      {"no host", "Authorization: Bearer " + tok + "\r\n"},
      {"foreign origin",
       h + "Origin: http://evil.example\r\nAuthorization: Bearer " + tok + "\r\n"},
      {"null origin", h + "Origin: null\r\nAuthorization: Bearer " + tok + "\r\n"},
      {"https origin of ours",
       h + "Origin: https://" + host() + "\r\nAuthorization: Bearer " + tok + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status takes no arguments and gets an empty list here, so the body cannot be the reason for
    // the refusal. A wrong argument would give 400 and a GET 405, as ErrorsShareOneShape shows.
    auto r = request("POST", "/api/Status", c.headers, "[]");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.bodyJson(), json({{"error", "forbidden"}}));
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // rfind with position 0 is a prefix test: a result of 0 means the header name starts with that
    // text. Without these headers a browser keeps a page of another origin from reading the reply,
    // and that has to hold for refusals too.
    for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << k;
  }
}

// The counterpart of the refusals above: the same token and Host pass with no Origin line, and
// with an http Origin that names our port on either loopback name.
TEST_F(ApiTest, ACallWithTheTokenGetsItsResultAndTheProtectiveHeaders) {
  startServer();
  // The first round adds no Origin line, as a client that is not a browser would call; the other
  // two add one that must be accepted.
  for (const std::string& extra : {std::string(), "Origin: http://" + host() + "\r\n",
                                   "Origin: http://localhost:" + std::to_string(port) + "\r\n"}) {
    auto r = request("POST", "/api/Grade", goodHeaders() + extra, "[]");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.bodyJson(), json({{"result", "good"}}));
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << k;
  }
  // localhost with our port is our own address too.
  auto r = request("POST", "/api/AppVersion",
                   "Host: localhost:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                       server->token() + "\r\n",
                   "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bodyJson()["result"], "0.4.7");
}

// The rows fail at different stages: an unknown method name gives 404, while a body that is not an
// array, a wrong number of arguments and a wrong type give 400, and GET or OPTIONS gives 405.
// Arguments are numbered from 1 in the text. 9999999999 is above 2147483647, the largest 32-bit
// int, and is refused just as 1.5 is, rather than cut down to fit.
TEST_F(ApiTest, ErrorsShareOneShape) {
  startServer();
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/NoSuchThing", "[]", 404, "unknown method: NoSuchThing"},
      {"POST", "/api/Series", "{\"name\":1}", 400, "Series: the body must be a JSON array"},
      {"POST", "/api/Series", "[\"gw_rtt\"", 400, "Series: the body must be a JSON array"},
      {"POST", "/api/Series", "[\"gw_rtt\"]", 400, "Series: expects 2 arguments"},
      {"POST", "/api/Series", "[\"gw_rtt\", 1.5]", 400,
       "Series: argument 2 must be a whole number"},
      {"POST", "/api/Series", "[\"gw_rtt\", 9999999999]", 400,
       "Series: argument 2 must be a whole number"},
      {"POST", "/api/Series", "[15, 15]", 400, "Series: argument 1 must be a text"},
      {"POST", "/api/Status", "[1]", 400, "Status: expects no arguments"},
      {"POST", "/api/Pause", "[\"30\"]", 400, "Pause: argument 1 must be a whole number"},
      {"POST", "/api/Events", "[]", 400, "Events: expects 1 argument"},
      {"POST", "/api/ExportReport", "[15, \"yes\"]", 400,
       "ExportReport: argument 2 must be true or false"},
      {"POST", "/api/UpdateStatus", "[1]", 400, "UpdateStatus: expects no arguments"},
      {"POST", "/api/InstallUpdate", "[\"0.4.8\"]", 400, "InstallUpdate: expects no arguments"},
      {"POST", "/api/ExportReport", "[15]", 400, "ExportReport: expects 2 arguments"},
      {"GET", "/api/Status", "", 405, "method not allowed"},
      {"OPTIONS", "/api/Status", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = request(c.method, c.path, goodHeaders(), c.body);
    EXPECT_EQ(r.status, c.status);
    // The whole object is compared, so a reply with an extra field or a slightly different text
    // fails as well.
    EXPECT_EQ(r.bodyJson(), json({{"error", c.error}}));
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // This matters most for the OPTIONS row: a browser's preflight that gets 405 and no
    // allow-origin header fails, and the real cross-origin call is then not sent.
    EXPECT_FALSE(r.hasHeader("access-control-allow-origin"));
  }
}

// The page's address carries the token after a #, a part browsers do not send to the server, so
// the first GET cannot present it. The page files therefore need only a good Host.
TEST_F(ApiTest, ServesThePageFilesWithoutTheTokenButBehindTheHostCheck) {
  startServer();
  struct Case {
    std::string path, type, contains;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<title>Velora Monitor</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "./js/shell.js"},
      {"/js/format.js", "text/javascript; charset=utf-8", "export function esc("},
      {"/style.css", "text/css; charset=utf-8", "#0f172a"},
      {"/vendor/uplot.min.js", "text/javascript; charset=utf-8", "uPlot"},
      {"/vendor/uplot.min.css", "text/css; charset=utf-8", ".u-legend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = request("GET", c.path, "Host: " + host() + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_NE(r.body.find(c.contains), std::string::npos);
    // The same path under a foreign name must be refused. A foreign name that resolves to loopback
    // reaches this port too, but the browser still puts that name in Host.
    EXPECT_EQ(request("GET", c.path, "Host: evil.example\r\n").status, 403);
  }
  // ui.json holds the token, so serving it here, where no token is asked for, would hand the token
  // out.
  EXPECT_EQ(request("GET", "/ui.json", "Host: " + host() + "\r\n").status, 404);
  EXPECT_EQ(request("GET", "/../agent.db", "Host: " + host() + "\r\n").status, 404);
  EXPECT_EQ(request("POST", "/", "Host: " + host() + "\r\n").status, 405);
}

// All three calls go over one socket; a server that closed after a reply would fail the second
// round.
TEST_F(ApiTest, KeepsAConnectionOpenAcrossCalls) {
  startServer();
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    // Content-Length must match the two bytes of the body exactly. With a smaller number the
    // leftover bytes would be taken for the start of the next request, and with a larger one the
    // server would wait for more.
    ASSERT_TRUE(
        c.send("POST /api/Grade HTTP/1.1\r\n" + goodHeaders() + "Content-Length: 2\r\n\r\n[]"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["connection"], "keep-alive");
  }
}

// After such a request the server cannot tell where the next one would begin, so it answers and
// then closes instead of keeping the connection. The 413 case sends only a head announcing 2000000
// bytes and no body, so the refusal has to come from the announced length alone.
TEST_F(ApiTest, RefusesMalformedRequestsAndClosesTheConnection) {
  startServer();
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"chunked body",
       "POST /api/Grade HTTP/1.1\r\n" + goodHeaders() +
           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       411},
      {"body too large",
       "POST /api/Grade HTTP/1.1\r\n" + goodHeaders() + "Content-Length: 2000000\r\n\r\n", 413},
      {"head too large",
       "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"garbage", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(port);
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    // The status has to arrive before the close, so that the client learns why it was cut off.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(cl.closedByPeer());
  }
}

TEST_F(ApiTest, NavigateReachesAListeningPageAsAServerSentEvent) {
  startServer();
  // Unlike the page files, the stream asks for the token: a good Host alone is not enough.
  EXPECT_EQ(request("GET", "/api/events", "Host: " + host() + "\r\n").status, 403);

  RawClient c(port);
  ASSERT_TRUE(c.send("GET /api/events HTTP/1.1\r\n" + goodHeaders() + "\r\n"));
  // A line starting with a colon is a comment in an event stream, which listeners ignore. Waiting
  // for it makes sure the stream is open before emit() is called.
  std::string got = c.readUntil(": connected\n\n");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos);

  server->emit("navigate", "help");
  got = c.readUntil("\"help\"");
  EXPECT_NE(got.find("event: navigate\ndata: \"help\"\n\n"), std::string::npos) << got;

  // Markup or line breaks in an argument cannot end the event early or start another.
  server->emit("navigate", "x\n\nevent: evil");
  got = c.readUntil("evil");
  // The argument travels as JSON text, where each line break becomes a backslash and an n. The
  // data therefore stays on one line, and the blank line that ends the event is the server's own.
  EXPECT_NE(got.find("data: \"x\\n\\nevent: evil\"\n\n"), std::string::npos) << got;

  // Stopping the agent ends the stream at once rather than at the next keep-alive.
  auto before = std::chrono::steady_clock::now();
  // The time was taken before stop(), so the limit below covers stop() itself as well as the wait
  // for the close.
  server->stop();
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(ApiTest, NavigateOfTheAppGoesToTheStream) {
  // Without a server nothing happens (and nothing breaks).
  app.navigate("help");
}

// A token is 64 hex digits, 4 bits each, so 256 bits in all. The table then holds the header to
// one exact form: the scheme's case, a second space, a missing last digit and a trailing space
// each make it fail.
TEST(ApiToken, IsLongRandomAndComparedWholly) {
  auto a = newToken(), b = newToken();
  // Both results are dereferenced below, so the test has to stop here if either token could not be
  // made.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"Bearer " + *a, true},        {"Bearer " + *b, false},
      {"bearer " + *a, false},       {*a, false},
      {"Bearer  " + *a, false},      {"Bearer " + a->substr(0, 63), false},
      {"Bearer " + *a + " ", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.header, *a), c.want) << c.header;
  EXPECT_FALSE(tokenMatches("Bearer ", ""));
}

// The life of the file in order: written, replaced by a second launch, removed. writeUIFile's
// result is true when something went wrong, hence ASSERT_FALSE.
TEST(ApiUIFile, IsWrittenForThisUserOnlyAndRemoved) {
  TempDir d;
  ASSERT_FALSE(writeUIFile(d.path(), "http://127.0.0.1:5/#token=ab", 5, "ab"));
#ifndef _WIN32  // on Windows the data folder's own access list keeps it private
  struct stat sb {};
  ASSERT_EQ(::stat((d.path() + "/ui.json").c_str(), &sb), 0);
  // The mask drops the file type bits and keeps the permissions. 0600 lets only the owner read and
  // write; anyone else able to read the file would have the token.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
  {
    // Closed before the file is replaced: Windows replaces no file another holds open.
    std::ifstream f(d.path() + "/ui.json");
    auto j = json::parse(f);
    EXPECT_EQ(j, json({{"url", "http://127.0.0.1:5/#token=ab"}, {"port", 5}, {"token", "ab"}}));
  }
  // A second launch replaces the file of the first.
  ASSERT_FALSE(writeUIFile(d.path(), "http://127.0.0.1:6/#token=cd", 6, "cd"));
  {
    std::ifstream g(d.path() + "/ui.json");
    // Parsing also proves the old text is gone: a second object appended to the first would not be
    // valid JSON.
    EXPECT_EQ(json::parse(g)["port"], 6);
  }
  removeUIFile(d.path());
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/ui.json"));
}

}  // namespace
}  // namespace velora::app::testing
