// The request-head parser on texts: what it reads, what it refuses and with which status.
#include <gtest/gtest.h>

#include "httpwire/request_head.h"

namespace velora::httpwire {
namespace {

using State = Parsed::State;

// The repeated X-A, the padded length and the trailing body bytes are each there for one of the
// checks below. Names are sent in mixed case and looked up in lower case, so the look-ups pass
// only if header names are compared without regard to case.
TEST(RequestHead, ReadsTheRequestLineHeadersAndLength) {
  std::string buf =
      "POST /api/Series?x=1&bytes=10 HTTP/1.1\r\nHost: 127.0.0.1:5\r\nContent-Length:  7 \r\n"
      "X-A:b\r\nX-A: \t c d\t\r\n\r\nbody...";
  auto p = parseRequestHead(buf);
  // Stops the test when the head was not accepted, since the checks below read p.head and index
  // into its headers.
  ASSERT_EQ(p.state, State::kDone) << p.error;
  // The used count takes in the blank line and stops there, so the body that arrived in the same
  // read starts at buf[used].
  EXPECT_EQ(p.used, buf.find("body"));
  const RequestHead& r = p.head;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/Series?x=1&bytes=10");
  EXPECT_EQ(r.path, "/api/Series");
  EXPECT_EQ(r.query, "x=1&bytes=10");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("host"), "127.0.0.1:5");
  // For a repeated name header() gives the first value, while headerCount() tells that there are
  // two.
  EXPECT_EQ(r.header("x-a"), "b");
  EXPECT_EQ(r.headerCount("x-a"), 2);
  // Headers keep their order of arrival, so index 3 is the second X-A. Spaces and tabs around a
  // value are dropped and the space inside "c d" stays.
  EXPECT_EQ(r.headers[3].second, "c d");
  EXPECT_FALSE(r.header("missing"));
  EXPECT_EQ(r.contentLength, 7u);
  EXPECT_EQ(r.queryParam("bytes"), "10");
  EXPECT_EQ(r.queryParam("x"), "1");
  // A parameter's name must match whole: "byte" is only the beginning of "bytes" and finds
  // nothing.
  EXPECT_FALSE(r.queryParam("byte"));
}

TEST(RequestHead, WithoutALengthThereIsNoBody) {
  auto p = parseRequestHead("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(p.state, State::kDone);
  // An absent length stays distinct from a length of zero; bodyLength() turns both into a number
  // to read.
  EXPECT_FALSE(p.head.contentLength);
  EXPECT_EQ(p.head.bodyLength(), 0u);
  EXPECT_TRUE(p.head.headers.empty());
  // 14 bytes of request line and 4 for its line end and the blank line.
  EXPECT_EQ(p.used, 18u);
}

TEST(RequestHead, EmptyLinesBeforeTheRequestLineAreSkipped) {
  auto p = parseRequestHead("\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(p.state, State::kDone) << p.error;
  EXPECT_EQ(p.head.path, "/x");
  // Skipped empty lines count as used too: 4 bytes of them, 15 of request line and 4 to end the
  // head make 23.
  EXPECT_EQ(p.used, 23u);
}

TEST(RequestHead, WaitsForTheBlankLine) {
  // Each text could still grow into a valid head. A CR at the very end may yet get its LF, so it
  // is no bare CR, and 16384 bytes without a line end do not exceed the default head limit.
  for (const std::string& buf : std::vector<std::string>{
           "", "\r\n", "G", "GET / HTTP/1.1", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\n\r", std::string(16 * 1024, 'a')}) {
    auto p = parseRequestHead(buf);
    EXPECT_EQ(p.state, State::kNeedMore) << buf.substr(0, 40) << ": " << p.error;
  }
}

TEST(RequestHead, RefusesWhatCouldBeReadTwoWays) {
  // Longer than the default maxHead, which the test leaves in place.
  const std::string big(17000, 'a');
  // The NUL case gives its length, 22, because a string built from the bare literal would end at
  // the NUL.
  struct Case {
    const char* name;
    std::string buf;  // "\r\n\r\n" is appended unless the case is about the end itself
    int status;
    bool whole = false;
  } cases[] = {
      {"no version", "GET /", 400},
      {"extra space", "GET  / HTTP/1.1", 400},
      {"space at the end", "GET / HTTP/1.1 ", 400},
      {"tab as separator", "GET\t/ HTTP/1.1", 400},
      {"absolute form", "GET http://evil.example/ HTTP/1.1", 400},
      {"asterisk form", "OPTIONS * HTTP/1.1", 400},
      {"fragment", "GET /a#b HTTP/1.1", 400},
      {"control in target", "GET /a\x01 HTTP/1.1", 400},
      {"byte past ASCII in target", "GET /\xc3\xa9 HTTP/1.1", 400},
      {"method not a token", "G(T / HTTP/1.1", 400},
      {"lower-case protocol", "GET / http/1.1", 400},
      {"no minor version", "GET / HTTP/1", 400},
      {"HTTP/2", "GET / HTTP/2.0", 505},
      {"HTTP/0.9", "GET / HTTP/0.9", 505},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\n\tb", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost", 400},
      {"empty header name", "GET / HTTP/1.1\r\n: a", 400},
      {"space in header name", "GET / HTTP/1.1\r\nHo st: a", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nContent-Length : 5", 400},
      {"control in a value", "GET / HTTP/1.1\r\nX: a\x01z", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0z", 22), 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7fz", 400},
      {"bare LF ends a header", "GET / HTTP/1.1\r\nX: a\nY: b", 400},
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: a", 400},
      {"bare LF head", "GET / HTTP/1.1\n\n", 400, true},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1", 400},
      {"plus sign", "POST / HTTP/1.1\r\nContent-Length: +1", 400},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:", 400},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3", 400},
      {"hexadecimal length", "POST / HTTP/1.1\r\nContent-Length: 0x10", 400},
      {"nineteen digits", "POST / HTTP/1.1\r\nContent-Length: 1000000000000000000", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2", 400},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3", 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 411},
      {"any transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip", 411},
      {"chunked beside a length",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", 400},
      {"too long a body", "POST / HTTP/1.1\r\nContent-Length: 1048577", 413},
      {"too long a head", "GET / HTTP/1.1\r\nX: " + big, 431},
      {"too long a head, unfinished", "GET / HTTP/1.1\r\nX: " + big, 431, true},
      {"too many headers",
       [] {
         std::string s = "GET / HTTP/1.1\r\n";
         // One header more than the default limit takes. The finished head is only 624 bytes, so
         // the count and not the size causes the 431.
         for (int i = 0; i < 101; ++i) s += "X: y\r\n";
         // Drops the last CRLF, because the loop below appends the line end together with the
         // blank line.
         s.resize(s.size() - 2);
         return s;
       }(),
       431},
  };
  Limits limits;
  // 1048576 bytes, so the case with 1048577 is too long by exactly one.
  limits.maxBody = 1024 * 1024;
  for (const auto& c : cases) {
    auto p = parseRequestHead(c.whole ? c.buf : c.buf + "\r\n\r\n", limits);
    EXPECT_EQ(p.state, State::kRefused) << c.name;
    // The status also pins which fault wins: a transfer coding alone gives 411 but 400 beside a
    // length, and a length of nineteen digits is malformed (400), not merely too large (413).
    EXPECT_EQ(p.status, c.status) << c.name << ": " << p.error;
    EXPECT_FALSE(p.error.empty()) << c.name;
  }
}

TEST(RequestHead, RefusesABareLineFeedBeforeTheHeadIsWhole) {
  // A client that ends its lines with LF alone would otherwise wait for a CRLF pair that
  // never comes.
  auto p = parseRequestHead("GET / HTTP/1.1\nHost: a\n");
  EXPECT_EQ(p.state, State::kRefused);
  EXPECT_EQ(p.status, 400);
}

TEST(RequestHead, TheLimitsAreTheCallersAndInclusive) {
  // 16 bytes of request line, 3 for the header's name, 100 of value and 4 to end the head: 123 in
  // all. A limit of 123 takes it and 122 does not, so the blank line counts towards the limit.
  std::string buf = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  Limits exact;
  exact.maxHead = buf.size();
  EXPECT_EQ(parseRequestHead(buf, exact).state, State::kDone);
  Limits under = exact;
  under.maxHead = buf.size() - 1;
  EXPECT_EQ(parseRequestHead(buf, under).status, 431);

  Limits body;
  body.maxBody = 10;
  // The state is kDone although none of the 10 body bytes are there: the parser judges the
  // announced length and leaves reading the body to its caller.
  EXPECT_EQ(parseRequestHead("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", body).state,
            State::kDone);
  EXPECT_EQ(parseRequestHead("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", body).status, 413);
  // Without a limit of the caller's, any length of up to eighteen digits is taken.
  EXPECT_EQ(parseRequestHead("POST / HTTP/1.1\r\nContent-Length: 999999999999999999\r\n\r\n")
                .head.contentLength,
            999999999999999999u);

  Limits two;
  two.maxHeaders = 2;
  EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", two).state, State::kDone);
  EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", two).status, 431);
}

TEST(RequestHead, TakesValuesPastASCII) {
  // The same two bytes, c3 a9, are refused in a request target but kept unchanged in a header
  // value.
  auto p = parseRequestHead("GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n");
  ASSERT_EQ(p.state, State::kDone) << p.error;
  EXPECT_EQ(p.head.header("x-name"), "caf\xc3\xa9");
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. The option is
// sought in comma-separated lists and across repeated Connection headers, in any case, and only as
// a whole word, so "closed" does not close.
TEST(RequestHead, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    std::string head;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.1\r\nConnection: close", false},
      {"GET / HTTP/1.1\r\nConnection: Close", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close", false},
      {"GET / HTTP/1.1\r\nConnection: upgrade\r\nConnection: close", false},
      {"GET / HTTP/1.1\r\nConnection: closed", true},
      {"GET / HTTP/1.0", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive ", true},
  };
  for (const auto& c : cases) {
    auto p = parseRequestHead(c.head + "\r\n\r\n");
    // The keep-alive answer means something only for a complete head, so a case that fails to
    // parse ends the test here.
    ASSERT_EQ(p.state, State::kDone) << c.head;
    EXPECT_EQ(p.head.keepAlive(), c.keep) << c.head;
  }
}

}  // namespace
}  // namespace velora::httpwire
