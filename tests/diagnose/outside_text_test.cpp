// A troubleshoot run against a web server on loopback whose answers carry bytes that are
// not UTF-8 (an old server's Latin-1 redirect, a header of raw bytes, a location far too
// long): the run ends with a verdict and its record serialises as valid UTF-8, through the
// strict serialiser too, since the text was made valid where it was read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "../probe/http_test_server.h"
#include "answers.h"
#include "base/json.h"
#include "base/text.h"
#include "diagnose/diagnose.h"

namespace velora::diagnose {
namespace {

using fixtures::calm;
using fixtures::found;
using ::testing::HasSubstr;
using testkit::TestHTTPServer;
using testkit::TestRequest;
using testkit::TestResponse;

// Everything but the web check answers as a healthy network would; the web check is the
// real one, against the loopback server.
Network loopbackWeb() {
  Network net;
  net.internetFamily = [] { return 4; };
  net.viaTunnel = [](const std::string&) { return false; };
  net.lookupSystem = [](const Context&, const std::string&) { return found("127.0.0.1"); };
  net.lookupPublic = [](const Context&, const std::string& label, const std::string&,
                        const std::string&) {
    auto a = found("127.0.0.1");
    a.Server = label;
    return a;
  };
  net.tcpCheck = tcpCheck;
  net.pingCheck = [](const Context&, const IPAddr&) { return PingResult{4, 4, 1}; };
  net.httpCheck = httpCheck;
  net.probeTTL = [](const Context&, const IPAddr& dst, int, int seq, Duration) {
    probe::Result r;
    r.Seq = seq;
    r.RTT = std::chrono::milliseconds(1);
    r.From = dst;
    r.Kind = probe::ReplyKind::Reply;
    return r;
  };
  net.askRegion = [](const Context&, const RegionServer& g, const std::string&) {
    RegionResult r;
    r.Slug = g.Slug;
    r.Name = g.Name;
    return r;
  };
  net.runBound = 30s;
  return net;
}

struct Case {
  const char* name;
  TestResponse answer;
  std::string shownLocation;  // in the HTTP step's detail; empty: none expected
};

std::vector<Case> cases() {
  const std::string longPath(10000, 'a');
  return {
      {"Latin-1 Location",
       TestResponse::with(301).header("Location", "http://example.com/caf\xe9/men\xfc"),
       "example.com/caf\xEF\xBF\xBD/men\xEF\xBF\xBD"},
      {"Location cut inside a character",
       TestResponse::with(302).header("Location", "https://example.com/\xE6\x97"),
       "example.com/\xEF\xBF\xBD"},
      {"overlong and surrogate bytes",
       TestResponse::with(307).header("Location", "/\xC0\xAF\xED\xA0\x80"), ""},
      {"header of raw bytes beside a good Location",
       TestResponse::with(301)
           .header("X-Note", "\xff\xfe\x80 caf\xe9")
           .header("Location", "https://example.com/ok"),
       "example.com/ok"},
      {"Location of 10 KB", TestResponse::with(301).header("Location", "/" + longPath), ""},
      {"answer without a redirect", TestResponse::with(200, "caf\xe9").header("X-Raw", "\xe9"), ""},
  };
}

TEST(OutsideText, TroubleshootRecordsStayValidUtf8) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TestHTTPServer srv([&c](const TestRequest&) { return c.answer; });
    auto t = Parse("http://localhost:" + std::to_string(srv.port()) + "/start", {});
    ASSERT_TRUE(t) << t.error().text();
    std::mutex mu;
    std::vector<Result> copies;
    auto r = diagnose::Run(
        Context::background(), {},
        [&](const Result& p) {
          std::lock_guard lk(mu);
          copies.push_back(p);
        },
        *t, calm(), loopbackWeb());
    ASSERT_TRUE(r.Verdict.has_value());
    EXPECT_FALSE(r.Running);

    // Every copy the page may poll, and the final record, through the strict serialiser.
    copies.push_back(r);
    for (const auto& copy : copies) {
      std::string text;
      EXPECT_NO_THROW(text = toJSON(copy).dump());
      EXPECT_TRUE(isValidUtf8(text));
      EXPECT_EQ(text, dumpJSON(toJSON(copy)));
      EXPECT_TRUE(isValidUtf8(copy.Text));
    }
    const Step* http = nullptr;
    for (const auto& s : r.Steps)
      if (s.Key == "http") http = &s;
    ASSERT_NE(http, nullptr);
    EXPECT_LE(http->Detail.size(), 400u);
    if (!c.shownLocation.empty()) {
      EXPECT_THAT(http->Detail, HasSubstr("goes to " + c.shownLocation));
    }
  }
}

}  // namespace
}  // namespace velora::diagnose
