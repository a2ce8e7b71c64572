// Live status, the grade, the pause and the region, over a store the tests fill.
#include "api_fixture.h"
#include "bandwidth/regions.h"

namespace velora::app::testing {
namespace {

// The tests write samples into the store at chosen times through at() and the fixture's helpers,
// then ask the app for its status as of kNowMs and compare the JSON.
class StatusTest : public ApiTest {
 protected:
  // One UDP summary per 15 s, the newest just before now.
  void udpWindows(int count, int sent, int recv, Duration avg, Duration jitter,
                  int64_t endMs = kNowMs) {
    // Oldest first, with the extra millisecond keeping the oldest sample inside its window: 6
    // summaries begin 89,999 ms before endMs, just within 90 s. With endMs 90 s back, 14 summaries
    // begin 299,999 ms before now, just within five minutes.
    for (int i = count; i >= 1; --i)
      at(endMs - 15'000 * i + 1,
         [&] { ASSERT_FALSE(app.st->WriteUDPStats("sjc", sent, recv, avg, avg, jitter)); });
  }
};

TEST_F(StatusTest, WithNoDataEveryObjectIsThereWithZeroValues) {
  json s = app.Status();
  EXPECT_EQ(s["paused"], false);
  // The two pause fields are left out rather than set to null, so a reader has to test whether
  // they are there.
  EXPECT_FALSE(s.contains("pausedUntil"));
  EXPECT_FALSE(s.contains("pauseMinutes"));
  EXPECT_EQ(s["gateway"], json({{"lossPct", 0.0}, {"avgMs", 0.0}, {"sent", 0}}));
  EXPECT_EQ(s["call"], json({{"quality", ""},
                             {"lossPct", 0.0},
                             {"jitterMs", 0.0},
                             {"avgMs", 0.0},
                             {"sent", 0},
                             {"region", ""},
                             {"unreachable", false},
                             {"word", ""}}));
  EXPECT_EQ(s["internet"],
            json({{"lossPct", 0.0}, {"avgMs", 0.0}, {"sent", 0}, {"pingOnly", false}}));
  EXPECT_EQ(s["ispHop"]["sent"], 0);
  // With no traces at all the source stays "trace"; "none" is for traces that hold no usable hop,
  // as a later test shows.
  EXPECT_EQ(s["ispHop"]["src"], "trace");
  // No lookups yet counts as working: ok and answering start out true, so an empty store raises no
  // alarm.
  EXPECT_EQ(s["dns"],
            json({{"ok", true}, {"avgMs", 0.0}, {"sent", 0}, {"okCount", 0}, {"answering", true}}));
  EXPECT_TRUE(s["now"].is_null()) << "nothing judged now without the now loop";
  EXPECT_EQ(s["jitterMs"], 0.0);
  EXPECT_EQ(s["wifi"], json({{"connected", false}, {"rssi", 0}, {"noise", 0}}));
  EXPECT_EQ(s["sys"], json({{"cpu", 0.0}, {"mem", 0.0}}));
  // An empty list of events comes out as null, not as [], and the reader has to allow for that.
  EXPECT_TRUE(s["activeEvents"].is_null());
  EXPECT_EQ(s["grade"], "good");
  EXPECT_EQ(s["gradeReason"], "");
  EXPECT_EQ(s["warmingUp"], false);
  EXPECT_EQ(s["rebaselining"], false);
  EXPECT_EQ(s["viaVPN"], false);
  EXPECT_EQ(s["ipFamily"], 4);
  EXPECT_EQ(s["region"], "");
#ifdef _WIN32
  EXPECT_EQ(s["platform"], "windows");
#else
  EXPECT_EQ(s["platform"], "linux");
#endif
}

TEST_F(StatusTest, RouterAndInternetFiguresAndTheirRounding) {
  // 120 pings at 3.2505 ms (whole microseconds: 3.25 ms), every 8th lost: 12.5 % loss.
  pings("gateway", 120, std::chrono::microseconds(3250) + std::chrono::nanoseconds(500), 8);
  pings("dns_google", 120, 20ms);
  json s = app.Status();
  // Lost pings count as sent: 15 of the 120 are lost, and 15 / 120 gives the 12.5 below.
  EXPECT_EQ(s["gateway"]["sent"], 120);
  EXPECT_DOUBLE_EQ(s["gateway"]["lossPct"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(s["gateway"]["avgMs"].get<double>(), 3.25);  // not rounded
  EXPECT_DOUBLE_EQ(s["internet"]["avgMs"].get<double>(), 20.0);
  EXPECT_EQ(s["internet"]["pingOnly"], false);
}

TEST_F(StatusTest, ARouterThatAnswersNothingShowsFullLoss) {
  // The last argument loses every first ping, which is all of them: 40 of 40.
  pings("gateway", 40, 0ms, 1);
  EXPECT_DOUBLE_EQ(app.Status()["gateway"]["lossPct"].get<double>(), 100.0);
}

TEST_F(StatusTest, InternetLossIsPingOnlyWhenTCPConnectsAreClean) {
  pings("dns_google", 100, 20ms, 4);  // 25 % of pings lost
  pings("tcp_google", 30, 25ms);
  json s = app.Status();
  // 25 of 100 pings are lost while all 30 TCP connects succeed, which points to pings being
  // dropped rather than traffic. The ping loss is still reported, only marked.
  EXPECT_EQ(s["internet"]["pingOnly"], true);
  EXPECT_DOUBLE_EQ(s["internet"]["lossPct"].get<double>(), 25.0);
  // The loss that counts is then 0, so loss at the ISP hop is the hop's own doing.
  pings("isp_hop", 50, 8ms, 5);
  // 10 of the hop's 50 pings are lost. It counts as benign although the internet's lossPct still
  // shows 25, so the hop is not judged by that displayed figure.
  EXPECT_EQ(app.Status()["ispHop"]["benign"], true);
}

// The two calls fill the five minutes without overlap: 14 lossy windows, then 6 clean ones. Over
// all of it 140 of 400 packets are lost, or 35 %, so a good verdict can only come from the last 90
// s.
TEST_F(StatusTest, CallQualityRecoversFromTheNinetySecondWindow) {
  // Four minutes of heavy loss, then 90 s of clean calls.
  udpWindows(14, 20, 10, 40ms, 5ms, kNowMs - 90'000);
  udpWindows(6, 20, 20, 30ms, 2ms);
  json c = app.Status()["call"];
  EXPECT_EQ(c["quality"], "good");
  // 6 windows of 20 packets; the five minutes would give 400.
  EXPECT_EQ(c["sent"], 120);
  EXPECT_DOUBLE_EQ(c["lossPct"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(c["avgMs"].get<double>(), 30.0);
  // The store was given "sjc"; the region is shown in capitals.
  EXPECT_EQ(c["region"], "SJC");
}

TEST_F(StatusTest, ANinetySecondWindowOfTooFewPacketsNeverReplacesTheFiveMinutes) {
  udpWindows(14, 20, 10, 40ms, 5ms, kNowMs - 90'000);
  udpWindows(5, 10, 10, 30ms, 2ms);  // 50 packets in the last 90 s
  json c = app.Status()["call"];
  EXPECT_EQ(c["quality"], "poor");
  // 14 x 20 + 5 x 10 = 330, so both parts were counted, with 140 lost. The 50 recent packets are
  // too few to stand alone, while the 120 of the test above are enough.
  EXPECT_EQ(c["sent"], 330);
}

// 200 packets go out and none comes back. That is reported as an unreachable server with nothing
// sent, not as a call with full loss, so a dead server does not pass for a bad line.
TEST_F(StatusTest, CallsToAnUnreachableServerAreMarkedSo) {
  udpWindows(10, 20, 0, 0ms, 0ms);
  json c = app.Status()["call"];
  EXPECT_EQ(c["sent"], 0);
  EXPECT_EQ(c["unreachable"], true);
  EXPECT_EQ(c["quality"], "");
}

// The three hops have different times, 1, 9 and 12 ms, so the average tells which one was chosen:
// the third, past the router and the anchor.
TEST_F(StatusTest, IspHopFromTracesSkipsAnchorAddresses) {
  int64_t t = id("dns_google", "8.8.8.8");
  for (int round = 0; round < 4; ++round) {
    at(kNowMs - 600'000 + round * 60'000, [&] {
      ASSERT_FALSE(app.st->WriteTraceHop(t, 1, "192.168.1.1", 1ms, true));
      ASSERT_FALSE(app.st->WriteTraceHop(t, 2, "8.8.8.8", 9ms, true));  // an anchor itself
      // The first round gets no answer, so 1 of 4 probes is lost, or 25 %.
      ASSERT_FALSE(app.st->WriteTraceHop(t, 3, "203.0.113.9", 12ms, round != 0));
    });
  }
  json h = app.Status()["ispHop"];
  EXPECT_EQ(h["src"], "trace");
  EXPECT_EQ(h["sent"], 4);
  EXPECT_DOUBLE_EQ(h["lossPct"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(h["avgMs"].get<double>(), 12.0);
}

// The hop is the one accepted above, but seen twice instead of four times, so the probe count
// alone rules it out.
TEST_F(StatusTest, IspHopStaysNotVisibleWithoutAQualifyingHop) {
  int64_t t = id("dns_google", "8.8.8.8");
  for (int round = 0; round < 2; ++round)  // only 2 probes: not enough
    at(kNowMs - 300'000 + round * 60'000,
       [&] { ASSERT_FALSE(app.st->WriteTraceHop(t, 2, "203.0.113.9", 12ms, true)); });
  json h = app.Status()["ispHop"];
  EXPECT_EQ(h["src"], "none");
  EXPECT_EQ(h["sent"], 0);
}

TEST_F(StatusTest, ActiveEventsNewestFirstWithoutClearedOnes) {
  at(kNowMs - 7'200'000,
     [&] { ASSERT_TRUE(app.st->RaiseEvent("router_loss", "bad", "Router", "d1")); });
  at(kNowMs - 3'600'000, [&] { ASSERT_TRUE(app.st->RaiseEvent("dns_slow", "warn", "DNS", "d2")); });
  at(kNowMs - 1'800'000, [&] {
    // Raised and cleared at the same moment, this is the newest event of all, so it would come
    // first if cleared ones were kept.
    ASSERT_TRUE(app.st->RaiseEvent("wifi_weak", "warn", "Wi-Fi", "d3"));
    ASSERT_TRUE(app.st->ClearEvent("wifi_weak"));
  });
  json ev = app.Status()["activeEvents"];
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], json({{"kind", "dns_slow"},
                         {"severity", "warn"},
                         {"title", "DNS"},
                         {"detail", "d2"},
                         {"since", "Jan 3 13:00"},
                         {"todo", ev[0]["todo"]},
                         {"link", {{"to", "troubleshoot"}, {"text", "Troubleshoot a site"}}}}));
  EXPECT_FALSE(ev[0]["todo"].get<std::string>().empty());
  EXPECT_EQ(ev[1]["kind"], "router_loss");
  EXPECT_EQ(ev[1]["since"], "Jan 3 12:00");
}

// 20 of 200 pings are lost. No TCP connects are stored to show the line is clean, so here the ping
// loss counts in full, unlike in the ping-only test.
TEST_F(StatusTest, GradeAndReasonComeFromTheWindows) {
  pings("dns_google", 200, 20ms, 10);  // 10 % internet loss: "bad"
  json s = app.Status();
  EXPECT_EQ(s["grade"], "bad");
  EXPECT_EQ(s["gradeReason"], "10.0% packet loss to the internet");
  EXPECT_EQ(app.Grade(), "bad");
}

// The clock stands at 2:00 PM, so 30 minutes end at 2:30 PM. Zero and negative lengths both
// resume.
TEST_F(StatusTest, PauseReportsItsEndAndZeroResumes) {
  app.Pause(30);
  json s = app.Status();
  EXPECT_EQ(s["paused"], true);
  EXPECT_EQ(s["pausedUntil"], "2:30 PM");
  EXPECT_EQ(s["pauseMinutes"], 30);
  app.Pause(0);
  s = app.Status();
  EXPECT_EQ(s["paused"], false);
  EXPECT_FALSE(s.contains("pausedUntil"));
  // A length no duration can hold still pauses rather than wrapping round to a resume.
  app.Pause(std::numeric_limits<int>::max());
  // 2147483647 minutes are about 1.3e20 ns, well past the 9.2e18 a signed 64-bit count can hold.
  EXPECT_EQ(app.Status()["paused"], true);
  app.Pause(-5);
  EXPECT_EQ(app.Status()["paused"], false);
}

TEST_F(StatusTest, PauseThroughTheApi) {
  startServer();
  auto r = callApi("Pause", {45});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bodyJson(), json({{"result", nullptr}}));
  // Read from the app directly, which shows that the HTTP call changed the same object.
  EXPECT_EQ(app.Status()["pausedUntil"], "2:45 PM");
}

// One path change turns on both flags, which are false in an untouched store.
TEST_F(StatusTest, WarmUpAndRebaselineAreReported) {
  state->MarkPathChanged(clock.now());
  json s = app.Status();
  EXPECT_EQ(s["warmingUp"], true);
  EXPECT_EQ(s["rebaselining"], true);
}

TEST_F(StatusTest, CurrentRegionIsTheFirstRowUntilOneIsPicked) {
  // front() on an empty table would be undefined, so the test stops here instead.
  ASSERT_FALSE(bandwidth::Regions().empty());
  // The fallback shows only in currentRegion(); Status does not present it as a region that was
  // picked.
  EXPECT_EQ(app.currentRegion(), bandwidth::Regions().front());
  EXPECT_EQ(app.Status()["region"], "");
  bandwidth::Region eu{"eu", "agent-eu.example", ""};
  app.setRegion(eu);
  EXPECT_EQ(app.currentRegion(), eu);
  EXPECT_EQ(app.Status()["region"], "eu");
}

// While the verdict loop's judgement is fresh, Status and Grade show it rather than judging
// again; without one (stale, or paused) they judge once from the store.
TEST_F(StatusTest, ShowsThePublishedJudgementWhileItIsFresh) {
  // The store and the judgement disagree on purpose: 120 clean pings against 40 sent with 10 lost,
  // good against bad. Each figure below therefore tells which of the two it came from.
  pings("gateway", 120, 3ms);
  pings("dns_google", 120, 20ms);
  verdict::Judgement j;
  j.At = clock.now();
  j.Readings.Gateway = {.Sent = 40, .Recv = 30, .AvgRTT = 5ms};
  j.Overall = {"bad", "published"};
  j.CallQuality = "poor";
  j.ISPHopSource = "none";
  state->publishJudgement(j, clock.now() + 60s);

  json s = app.Status();
  EXPECT_EQ(s["gateway"], json({{"lossPct", 25.0}, {"avgMs", 5.0}, {"sent", 40}}));
  EXPECT_EQ(s["grade"], "bad");
  EXPECT_EQ(s["gradeReason"], "published");
  EXPECT_EQ(s["call"]["quality"], "poor");
  EXPECT_EQ(s["ispHop"]["src"], "none");
  EXPECT_EQ(app.Grade(), "bad");

  auto fromStore = [&] {
    json now = app.Status();
    EXPECT_EQ(now["gateway"]["sent"], 120);
    EXPECT_EQ(now["grade"], "good");
    EXPECT_EQ(app.Grade(), "good");
  };
  // One second past the 60 s for which the judgement was published.
  clock.set(fromUnixMs(kNowMs + 61'000));
  fromStore();  // grown old
  // Back to a time at which the judgement is still fresh, so only the pause can explain the second
  // return to the store.
  clock.set(fromUnixMs(kNowMs));
  app.Pause(5);
  fromStore();  // paused: the loop judges nothing, the page still answers
}

}  // namespace
}  // namespace velora::app::testing
