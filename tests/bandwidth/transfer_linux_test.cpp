/*
 * Runs the speed test against an HTTPS server on loopback, whose answers a hook can replace to
 * refuse, empty or stretch a stream. transfer measures one direction over ten parallel streams,
 * and RunBandwidth joins a download and an upload into one result and can store it. The last tests
 * cover the measured interval, the choice of region and host parsing on plain values, without a
 * server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../store/store_fixture.h"
#include "bandwidth/client.h"
#include "bandwidth/run.h"
#include "base/useragent.h"
#include "curldriver/trust.h"
#include "testserver/fixture.h"
#include "testserver/server.h"

namespace velora::bandwidth {
namespace {

using testserver::Exchange;

// A test server on loopback whose answers a test can bend: the hook sees every request
// first and returns true when it answered it itself.
class SpeedTestServer : public ::testing::Test {
 protected:
  // The client has to trust the temporary CA before the first request, or its TLS handshakes would
  // fail. Port 0 lets the system pick a free port, which region() then passes on.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    curldriver::setCAFile(certs_.ca());
    ASSERT_FALSE(https_.loadCertificate(certs_.cert(), certs_.key()));
    auto port = https_.start({"127.0.0.1"}, 0);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // The server stops first, so no handler is running while the rest is taken down. The CA setting
  // lives outside the fixture and would otherwise carry over into later tests.
  void TearDown() override {
    https_.stop();
    curldriver::setCAFile("");
  }
  Region region() const {
    return {"t", "localhost:" + std::to_string(port_), "127.0.0.1:" + std::to_string(port_)};
  }
  void hook(std::function<bool(Exchange&)> h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }

  // Order matters: routes_ is built from opt_, and https_ comes after the mutex and the hook its
  // handler uses, so it is destroyed before them.
  testserver::TempCerts certs_;
  testserver::Options opt_;
  testserver::AgentRoutes routes_{opt_};
  std::mutex mu_;
  std::function<bool(Exchange&)> hook_;
  testserver::HttpsServer https_{testserver::Limits{}, [this](Exchange& ex) {
                                   // The hook is copied under the lock and called outside it. Held
                                   // during the call, the lock would make parallel streams wait
                                   // for one another, and a hook that sends for seconds would
                                   // block the rest.
                                   std::function<bool(Exchange&)> h;
                                   {
                                     std::lock_guard lk(mu_);
                                     h = hook_;
                                   }
                                   if (h && h(ex)) return;
                                   routes_(ex);
                                 }};
  int port_ = 0;
};

TEST_F(SpeedTestServer, ShortDownloadMeasuresTheWholePhase) {
  std::atomic<int> uaSeen{0};
  // This hook only looks: returning false leaves the answer to the normal routes.
  hook([&](Exchange& ex) {
    if (ex.req().header("user-agent") == "VeloraMonitor/test") ++uaSeen;
    return false;
  });
  setUserAgent("VeloraMonitor/test");
  auto r = transfer(Context::background(), region(), 200'000, "down");
  // The user agent is global, so it is put back before an ASSERT can leave the test.
  setUserAgent("VeloraMonitor");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->RegionSlug, "t");
  EXPECT_EQ(r->Direction, "down");
  // Every stream ended within the first second: no mark, all bytes over the whole phase.
  EXPECT_EQ(r->Bytes, 10 * 200'000);
  EXPECT_LT(r->Elapsed, 1s);
  // Megabits per second from bytes: 2,000,000 bytes in 0.5 s would be 2,000,000 × 8 / 0.5 / 1e6 =
  // 32.
  EXPECT_NEAR(r->Mbps, r->Bytes * 8 / std::chrono::duration<double>(r->Elapsed).count() / 1e6,
              1e-6);
  EXPECT_GT(r->IdleRTT, Duration::zero());
  // Ten download streams and at least four further requests.
  EXPECT_GE(uaSeen.load(), 10 + 4) << "every request carries the agent's user agent";
}

TEST_F(SpeedTestServer, UploadCountsWhatWasSent) {
  auto r = transfer(Context::background(), region(), 300'000, "up");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Direction, "up");
  EXPECT_EQ(r->Bytes, 10 * 300'000);
}

TEST_F(SpeedTestServer, OneRefusedStreamAmongNineIsIgnored) {
  std::atomic<int> downs{0};
  hook([&](Exchange& ex) {
    // The counter moves for download requests alone, since the path is compared first. The first
    // of them gets the 503 and the other nine go through: 9 × 100,000 bytes.
    if (ex.req().path != "/agent/v1/down" || downs++ != 0) return false;
    ex.send(503, "busy\n");
    return true;
  });
  auto r = transfer(Context::background(), region(), 100'000, "down");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Bytes, 9 * 100'000);
}

TEST_F(SpeedTestServer, AllStreamsRefusedFailTheDirection) {
  hook([](Exchange& ex) {
    if (ex.req().path != "/agent/v1/down") return false;
    ex.send(404, std::string(100'000, 'x'));  // a long refusal is not read to its end
    return true;
  });
  auto r = transfer(Context::background(), region(), 100'000, "down");
  ASSERT_FALSE(r);
  // With no stream left to measure, the server's status becomes the error of the whole direction.
  EXPECT_EQ(r.error().text(), "server said 404 Not Found");
}

// A 200 with an empty body is no refusal, yet a total of zero bytes is reported as an error and
// not as a speed of 0.
TEST_F(SpeedTestServer, EmptyBodiesMoveNoData) {
  hook([](Exchange& ex) {
    if (ex.req().path != "/agent/v1/down") return false;
    ex.send(200, "");
    return true;
  });
  auto r = transfer(Context::background(), region(), 100'000, "down");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no data moved");
}

TEST_F(SpeedTestServer, StreamsCutByThePhaseLimitAreNotErrors) {
  // Bodies that never end in time: each stream is cut at 8 s and the phase measures
  // from its warm-up mark.
  hook([](Exchange& ex) {
    if (ex.req().path != "/agent/v1/down") return false;
    // Announces 1 GiB. If even the header cannot be sent, the exchange still counts as answered,
    // so the normal routes do not write to it.
    if (!ex.head(200, 1 << 30)) return true;
    // 16 KiB at most every 5 ms is about 3.3 MB/s per stream, some 26 MB in 8 s, so no body comes
    // near its announced end.
    std::string block(16 * 1024, 'x');
    while (!ex.expired() && ex.write(block.data(), block.size())) std::this_thread::sleep_for(5ms);
    return true;
  });
  auto r = transfer(Context::background(), region(), 1 << 30, "down");
  ASSERT_TRUE(r) << r.error().text();
  // The mark falls about 1 s into the phase and the cut at 8 s, which leaves about 7 s; the bounds
  // allow for timing jitter.
  EXPECT_GE(r->Elapsed, 6500ms);
  EXPECT_LE(r->Elapsed, 7200ms);
  EXPECT_GT(r->Mbps, 0);
  EXPECT_GT(r->LoadedRTT, Duration::zero()) << "loaded round trips were taken during the phase";
}

TEST_F(SpeedTestServer, UploadFailureAfterAGoodDownload) {
  store::testing::TempDir dir;
  auto st = store::Store::Open(dir.file("agent.db"));
  ASSERT_TRUE(st);
  hook([](Exchange& ex) {
    if (ex.req().path != "/agent/v1/up") return false;
    ex.send(500, "broken\n");
    return true;
  });
  // The failed upload does not discard the download: its figures stay in the result and the error
  // says which half broke.
  auto m = RunBandwidth(Context::background(), st->get(), region(), Sizes{100'000, 1'000'000});
  EXPECT_TRUE(m.Error.starts_with("upload: ")) << m.Error;
  ASSERT_TRUE(m.Down);
  EXPECT_GT(m.Down->Mbps, 0);
  EXPECT_FALSE(m.Up);
  EXPECT_EQ(m.Verdict.UpAddedMs, -1.0);
  EXPECT_EQ(m.Region, "t");
  EXPECT_EQ(m.Verdict.Direction, "download");
  store::testing::RawDb raw(dir.file("agent.db"), *st);
  // One row, for the direction that succeeded, with 10 × 100,000 bytes.
  EXPECT_EQ(raw.rows("SELECT region, dir, bytes FROM bw_tests"),
            std::vector<std::string>{"t|down|1000000"});
  EXPECT_FALSE((*st)->Close());
}

TEST_F(SpeedTestServer, BothDirectionsGiveTheWholeMap) {
  // Without a store the test runs the same and saves nothing.
  auto m = RunBandwidth(Context::background(), nullptr, region(), Sizes{100'000, 100'000});
  EXPECT_EQ(m.Error, "");
  ASSERT_TRUE(m.Down);
  ASSERT_TRUE(m.Up);
  EXPECT_GT(m.Up->Mbps, 0);
  EXPECT_EQ(m.Region, "t");
}

TEST(SpeedTest, UnreachableServerFailsTheDownload) {
  // A port with nothing behind it (this one is not listening: the test server is gone).
  Region r{"x", "localhost:1", "127.0.0.1:1"};
  auto m = RunBandwidth(Context::background(), nullptr, r, Sizes{1000, 1000});
  EXPECT_TRUE(m.Error.starts_with("download: ")) << m.Error;
  EXPECT_FALSE(m.Down);
  // After a failed download there is no upload result either, and the error names the download.
  EXPECT_FALSE(m.Up);
}

// Bytes and time before the warm-up mark are left out if at least 500 ms remain after it: 2000 −
// 400 = 1600 bytes over 8 − 1 = 7 s. With 499 ms left the whole phase counts, as so short a rest
// would give an unsteady speed.
TEST(SpeedTest, MeasuredInterval) {
  SteadyTime s{};
  struct Case {
    const char* name;
    std::optional<Mark> mark;
    Duration end;
    int64_t total;
    int64_t bytes;
    Duration elapsed;
  };
  const Case cases[] = {
      {"no mark: the whole phase", std::nullopt, 900ms, 1000, 1000, 900ms},
      {"after the mark", Mark{400, s + 1s}, 8s, 2000, 1600, 7s},
      {"mark exactly 500 ms before the end", Mark{400, s + 1s}, 1500ms, 2000, 1600, 500ms},
      {"mark under 500 ms before the end", Mark{400, s + 1s}, 1499ms, 2000, 2000, 1499ms},
  };
  for (const auto& c : cases) {
    auto [b, d] = measuredInterval(s, c.mark, s + c.end, c.total);
    EXPECT_EQ(b, c.bytes) << c.name;
    EXPECT_EQ(d, c.elapsed) << c.name;
  }
}

TEST(SpeedTest, PickRegion) {
  std::vector<Region> regions = {
      {"sjc", "a", ""}, {"iad", "b", ""}, {"hyd", "c", ""}, {"eu", "d", ""}};
  auto pick = [&](std::map<std::string, Duration> rtt) {
    std::vector<std::string> asked;
    auto r = pickRegion(
        Context::background(), regions,
        [&](const Context&, const Region& g) { return rtt[g.Slug]; },
        [&](const Region& g, Duration) { asked.push_back(g.Slug); });
    // The progress callback hears of every region once, in list order, including those that did
    // not answer.
    EXPECT_EQ(asked, (std::vector<std::string>{"sjc", "iad", "hyd", "eu"}));
    return std::make_pair(r.first.Slug, r.second);
  };
  EXPECT_EQ(pick({{"sjc", 50ms}, {"iad", 30ms}, {"hyd", 90ms}, {"eu", 40ms}}),
            std::make_pair(std::string("iad"), Duration(30ms)));
  // The zero of sjc does not win as the smallest value, and the tie at 30 ms goes to iad, which is
  // earlier in the list.
  EXPECT_EQ(pick({{"sjc", 0ms}, {"iad", 30ms}, {"hyd", 90ms}, {"eu", 30ms}}),
            std::make_pair(std::string("iad"), Duration(30ms)));
  // When nothing answers, the first region is returned with a round trip of 0.
  EXPECT_EQ(pick({}), std::make_pair(std::string("sjc"), Duration(0)));
}

// Both lists hold the same four regions in a different order. The order counts, because pickRegion
// settles ties and the no-answer case by it.
TEST(SpeedTest, Regions) {
  std::vector<std::string> speed, trouble;
  for (const auto& r : Regions()) speed.push_back(r.Slug);
  for (const auto& r : TroubleshooterRegions()) trouble.push_back(r.Slug);
  EXPECT_EQ(speed, (std::vector<std::string>{"sjc", "iad", "hyd", "eu"}));
  EXPECT_EQ(trouble, (std::vector<std::string>{"sjc", "iad", "eu", "hyd"}));
  EXPECT_EQ(RegionName("hyd"), "India");
  EXPECT_EQ(hostOnly("agent-eu.example:8443"), "agent-eu.example");
  // The brackets of an IPv6 address go along with the port; its inner colons are not taken for a
  // port separator.
  EXPECT_EQ(hostOnly("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(hostOnly("agent-eu.example"), "agent-eu.example");
}

}  // namespace
}  // namespace velora::bandwidth
