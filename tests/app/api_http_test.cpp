// Request heads as the server reads them, on texts.
#include <gtest/gtest.h>

#include "app/http_server.h"

namespace velora::app::http {
namespace {

TEST(HttpParse, ReadsTheRequestLineAndHeaders) {
  auto p = parseHead(
      "POST /api/Series?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5\r\nContent-Length:  7 \r\nX-A: b");
  ASSERT_EQ(p.status, 0) << p.error;
  EXPECT_EQ(p.req.method, "POST");
  EXPECT_EQ(p.req.target, "/api/Series?x=1");
  EXPECT_EQ(p.req.path, "/api/Series");
  EXPECT_EQ(p.req.header("host"), "127.0.0.1:5");
  EXPECT_EQ(p.req.header("x-a"), "b");
  EXPECT_EQ(p.contentLength, 7u);
}

TEST(HttpParse, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"no version", "GET /", 400},
      {"extra space", "GET  / HTTP/1.1", 400},
      {"absolute form", "GET http://evil.example/ HTTP/1.1", 400},
      {"control in target", "GET /a\x01 HTTP/1.1", 400},
      {"HTTP/2", "GET / HTTP/2.0", 505},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost", 400},
      {"space in header name", "GET / HTTP/1.1\r\nHo st: a", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2", 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 411},
      {"too long a body", "POST / HTTP/1.1\r\nContent-Length: 1048577", 413},
      {"too long a head", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'), 431},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHead(c.head).status, c.status) << c.name;
  // The same length twice is one length.
  EXPECT_EQ(parseHead("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3").contentLength,
            3u);
}

TEST(HttpParse, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    std::string head;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.1\r\nConnection: close", false},
      {"GET / HTTP/1.1\r\nConnection: Close", false},
      {"GET / HTTP/1.0", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHead(c.head).req.keepAlive(), c.keep) << c.head;
}

TEST(HttpParse, FindsTheEndOfAHead) {
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_FALSE(headEnd("GET / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace velora::app::http
