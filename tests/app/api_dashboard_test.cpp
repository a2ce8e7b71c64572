// Charts, path, events and the speed test as the page receives them.
#include "api_fixture.h"
#include "base/target_kind.h"
#include "scheduler/registry.h"

namespace velora::app::testing {
namespace {

// Adds nothing to ApiTest; it gives these tests a suite name of their own.
class DashboardTest : public ApiTest {};

// Both requests read the same two pings and differ by one minute of length. At 360 the points stay
// apart as 2 and 4; at 361 they merge into their mean, 3.
TEST_F(DashboardTest, SeriesBucketWidthsSwitchAt360Minutes) {
  // Two pings in different 30 s buckets of one five-minute bucket.
  const int64_t base = (kNowMs / 300'000) * 300'000 - 300'000;  // a five-minute boundary
  // With 30 s buckets the offsets of 5 s and 65 s fall into those starting at base and base + 60
  // s; with five-minute buckets both fall into the one at base. Taking a further 300'000 off base
  // keeps that whole bucket in the past.
  int64_t gw = id("gateway");
  // The Write calls return an error, so false means the row was stored.
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(base + 5'000), gw, 2ms, true));
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(base + 65'000), gw, 4ms, true));
  startServer();
  struct Case {
    int minutes;
    json want;
  } cases[] = {
      {360, json::array({{{"t", base / 1000}, {"v", 2.0}}, {{"t", base / 1000 + 60}, {"v", 4.0}}})},
      {361, json::array({{{"t", base / 1000}, {"v", 3.0}}})},
  };
  for (const auto& c : cases) {
    auto r = callApi("Series", {"gw_rtt", c.minutes});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.bodyJson()["result"], c.want) << c.minutes;
  }
}

// The expected values all differ, so a chart name wired to another name's query fails its case.
TEST_F(DashboardTest, SeriesNamesSelectTheirQuery) {
  const int64_t t = kNowMs - 60'000;
  // These writes take no time argument, so they run inside at, which supplies t; the ping writes
  // are given theirs.
  at(t, [&] {
    ASSERT_FALSE(app.st->WriteSys(12.5, 48.0));
    ASSERT_FALSE(app.st->WriteWifi(true, "home", "aa:bb", -61, -90, 36, "5 GHz", 400));
    ASSERT_FALSE(app.st->WriteNet(80.0, 9.5));
    // 19 of 20 packets returned make the udp_loss of 5 expected below.
    ASSERT_FALSE(app.st->WriteUDPStats("sjc", 20, 19, 30ms, 30ms, 4ms));
  });
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(t), id("gateway"), 3ms, true));
  // One of the two gateway pings is lost, which makes gw_loss 50.
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(t + 1), id("gateway"), 3ms, false));
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(t), id("isp_hop"), 7ms, true));
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(t), id("dns_google", "8.8.8.8"), 21ms, true));
  ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(t), id("app_zoom", "zoom.example"), 44ms, true));
  struct Case {
    const char* name;
    double v;
  } cases[] = {
      {"cpu", 12.5},   {"mem", 48.0},     {"rssi", -61},    {"gw_rtt", 3},  {"gw_loss", 50},
      {"isp_rtt", 7},  {"inet_rtt", 21},  {"inet_loss", 0}, {"net_rx", 80}, {"net_tx", 9.5},
      {"udp_loss", 5}, {"udp_jitter", 4}, {"app_zoom", 44},
  };
  for (const auto& c : cases) {
    json s = app.Series(c.name, 15);
    ASSERT_EQ(s.size(), 1u) << c.name << " " << s;
    EXPECT_NEAR(s[0]["v"].get<double>(), c.v, 1e-9) << c.name;
  }
  // Names must match whole and in case, and the app_ prefix needs a target after it. An unknown
  // name gives an empty list rather than an error.
  for (const char* none : {"nope", "app_", "gw", "APP_zoom", ""})
    EXPECT_EQ(app.Series(none, 15), json::array()) << none;
  // A window longer than the time type can reach back still answers.
  EXPECT_EQ(app.Series("cpu", std::numeric_limits<int>::max()).size(), 1u);
  // The cpu row is only a minute old, yet a negative length must not return it.
  EXPECT_EQ(app.Series("cpu", -5), json::array());
}

// An answered round four minutes old and a lost one six minutes old tell the window lengths apart.
// Asking for 1 minute is raised to five and counts one round with no loss; asking for 10 counts
// both.
TEST_F(DashboardTest, HopsReadsATracedDestinationWithinItsClampedWindow) {
  int64_t g = id("dns_google", "8.8.8.8"), p = id("path_vpn", "vpn.example");
  at(kNowMs - 4 * 60'000, [&] {
    ASSERT_FALSE(app.st->WriteTraceHop(g, 1, "192.168.1.1", 1500us, true));
    ASSERT_FALSE(app.st->WriteTraceHop(p, 1, "10.0.0.1", 9ms, true));
  });
  at(kNowMs - 6 * 60'000,
     [&] { ASSERT_FALSE(app.st->WriteTraceHop(g, 1, "192.168.1.1", 0ms, false)); });
  // "gateway" is not traced: the primary anchor's trace, over at least five minutes.
  EXPECT_EQ(app.Hops("gateway", 1), json::array({{{"hop", 1},
                                                  {"addrs", {"192.168.1.1"}},
                                                  {"sent", 1},
                                                  {"lossPct", 0.0},
                                                  {"avgMs", 1.5}}}));
  EXPECT_EQ(app.Hops("dns_google", 10)[0]["sent"], 2);
  // Both destinations have a hop number 1 but different addresses there, so mixing up their rows
  // would show.
  EXPECT_EQ(app.Hops("path_vpn", 10)[0]["addrs"], json::array({"10.0.0.1"}));
  // An anchor without stored rounds gets an empty list; it does not fall back to the primary
  // anchor's trace as "gateway" does.
  EXPECT_EQ(app.Hops("dns_cf", 10), json::array());
}

// The first list holds the bucket times and the other four hold one phase duration each, so one
// index means the same bucket in all five.
TEST_F(DashboardTest, AppPhasesAreFiveParallelLists) {
  // Before any app_zoom target exists the answer still has five entries, each null.
  EXPECT_EQ(app.AppPhases("zoom", 60), json::array({nullptr, nullptr, nullptr, nullptr, nullptr}));
  int64_t t = id("app_zoom", "https://zoom.example/");
  // Eight days ago and two days ago: only the second is within the clamped seven days.
  at(kNowMs - 8 * 86'400'000LL, [&] {
    ASSERT_FALSE(app.st->WriteAppHTTP(t, 1000, 2000, 3000, 4000, -1, 9000, -1, 200, true));
  });
  at(kNowMs - 2 * 86'400'000LL + 61'000, [&] {
    ASSERT_FALSE(
        app.st->WriteAppHTTP(t, 12'345, 20'000, 30'050, 40'000, -1, 99'000, -1, 200, true));
  });
  // 20000 minutes is almost 14 days, so the eight-day-old row would appear as a second bucket if
  // the limit of seven days were lost.
  json r = app.AppPhases("zoom", 20000);
  ASSERT_EQ(r.size(), 5u);
  ASSERT_EQ(r[0].size(), 1u) << r;
  EXPECT_EQ(r[0][0].get<int64_t>() % 300, 0);  // five-minute buckets
  // Durations are written in microseconds and come back in milliseconds with one decimal: 12'345
  // becomes 12.3 and 30'050 becomes 30.1.
  EXPECT_EQ(r[1][0], 12.3);
  EXPECT_EQ(r[2][0], 20.0);
  EXPECT_EQ(r[3][0], 30.1);
  EXPECT_EQ(r[4][0], 40.0);
}

TEST_F(DashboardTest, TraceTargetsLabelTheAnchorsOfTheFamily) {
  json want4 = json::array({{{"kind", "dns_google"}, {"label", "Internet (8.8.8.8)"}},
                            {{"kind", "dns_cf"}, {"label", "Internet (1.1.1.1)"}}});
  EXPECT_EQ(app.TraceTargets(), want4);
  // Only the variable changes between the two calls, so the address family has to be read when the
  // targets are listed, not once at start-up.
  family = 6;
  json t6 = app.TraceTargets();
  EXPECT_EQ(t6[0]["label"], "Internet (2001:4860:4860::8888)");
  EXPECT_EQ(t6[1]["label"], "Internet (2606:4700:4700::1111)");
}

// The path page asks for hops under the kind TraceTargets names; the trace loop stores
// them under the registry's kind for the path. Both come from the same path table.
TEST_F(DashboardTest, TraceTargetsNameThePathsTheTraceLoopStoresUnder) {
  state->SetPathTargets(
      {{"path_vpn1", {"vpn.example", "udp", 0}}, {"path_2", {"198.51.100.7", "tcp", 443}}});
  // The registry works on the app's own store, which is why rows written under its ids can be read
  // back through app.Hops. Its resolver returns a fixed address, so the test needs no name lookup.
  scheduler::Registry registry(
      *app.st, [](const std::string&) { return std::vector<std::string>{"203.0.113.9"}; },
      [] { return 4; });
  ASSERT_TRUE(registry.reconcile(*state));
  // One round per traced path, written as the trace loop writes it: under the entry's id.
  int paths = 0;
  for (const auto& t : registry.snapshot()) {
    if (!t.kind.isPath()) continue;
    ++paths;
    ASSERT_FALSE(app.st->WriteTraceHop(t.id, 1, "192.168.1.1", 2ms, true));
  }
  // Without this count, a registry holding no paths would skip the loop body and write nothing.
  ASSERT_EQ(paths, 2);

  json targets = app.TraceTargets();
  // Two anchors come first, then the two paths. The paths are expected in order of kind, "path_2"
  // before "path_vpn1", not in the order they were set above.
  ASSERT_EQ(targets.size(), 4u) << targets;
  EXPECT_EQ(targets[2], json({{"kind", "path_2"}, {"label", "198.51.100.7 · TCP"}}));
  EXPECT_EQ(targets[3], json({{"kind", "path_vpn1"}, {"label", "vpn.example · UDP"}}));
  // Starting at 2 skips the anchors. Each path kind then goes the whole way round: the listed name
  // must parse, be known to the registry and lead Hops to the row stored above. A different
  // spelling on either side would leave hops empty.
  for (size_t i = 2; i < targets.size(); ++i) {
    const std::string kind = targets[i]["kind"];
    auto parsed = TargetKind::parse(kind);
    // An ASSERT, because parsed is dereferenced on the next line.
    ASSERT_TRUE(parsed) << kind;
    EXPECT_TRUE(registry.get(*parsed)) << kind << " is not a registered path";
    json hops = app.Hops(kind, 60);
    ASSERT_EQ(hops.size(), 1u) << kind << " " << hops;
    EXPECT_EQ(hops[0]["addrs"], json::array({"192.168.1.1"})) << kind;
  }
}

// The three times lie 60, 30 and 10 minutes before now, which the page shows as 13:00, 13:30 and
// 13:50.
TEST_F(DashboardTest, EventsListActiveFirstAndClearedWithBothTimes) {
  at(kNowMs - 3'600'000,
     [&] { ASSERT_TRUE(app.st->RaiseEvent("router_loss", "bad", "Router", "<b>x</b>")); });
  // Raising and clearing are true on success, the reverse of the Write calls, whose result is true
  // on an error.
  at(kNowMs - 1'800'000, [&] { ASSERT_TRUE(app.st->ClearEvent("router_loss")); });
  at(kNowMs - 600'000, [&] { ASSERT_TRUE(app.st->RaiseEvent("dns_slow", "warn", "DNS", "slow")); });
  startServer();
  auto r = callApi("Events", {50});
  ASSERT_EQ(r.status, 200);
  json ev = r.bodyJson()["result"];
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], json({{"kind", "dns_slow"},
                         {"severity", "warn"},
                         {"title", "DNS"},
                         {"detail", "slow"},
                         {"ts", "Jan 3 13:50"},
                         {"active", true},
                         {"todo", ev[0]["todo"]},
                         {"link", {{"to", "troubleshoot"}, {"text", "Troubleshoot a site"}}}}));
  // The detail must come back exactly as raised, tags included. The link's from and until are the
  // raise and clear times in milliseconds, unlike the formatted ts and cleared.
  EXPECT_EQ(ev[1], json({{"kind", "router_loss"},
                         {"severity", "bad"},
                         {"title", "Router"},
                         {"detail", "<b>x</b>"},
                         {"ts", "Jan 3 13:00"},
                         {"active", false},
                         {"cleared", "Jan 3 13:30"},
                         {"todo", ev[1]["todo"]},
                         // The chart at the event's time, from its raise to its clear.
                         {"link",
                          {{"to", "chart"},
                           {"text", "Show it on the chart"},
                           {"from", kNowMs - 3'600'000},
                           {"until", kNowMs - 1'800'000}}}}));
  for (const auto& e : ev) EXPECT_FALSE(e["todo"].get<std::string>().empty()) << e["kind"];
  // The argument caps the list: two events are stored and one is returned.
  EXPECT_EQ(app.Events(1).size(), 1u);
}

// The page's speed test is replaced by a function that notes the region it was given and returns
// fixed figures, so no transfer runs. Since seen is captured by reference, it can be checked after
// the call.
TEST_F(DashboardTest, RunBandwidthTestsTheCurrentRegionAndHandsBackItsMap) {
  bandwidth::Region seen;
  app.page.runBandwidth = [&](const Context&, store::Store* st, const bandwidth::Region& r) {
    EXPECT_EQ(st, app.st.get());
    seen = r;
    bandwidth::SpeedTest t;
    t.Down = bandwidth::TransferResult{.Mbps = 93.4};
    t.Up = bandwidth::TransferResult{.Mbps = 18.2};
    t.Verdict = {.DownAddedMs = -1,
                 .UpAddedMs = 35.4,
                 .Direction = "upload",
                 .IdleMs = 12,
                 .LoadedMs = 47.4};
    t.Region = r.Slug;
    return t;
  };
  app.setRegion({"iad", "agent-iad.example", ""});
  startServer();
  auto r = callApi("RunBandwidth");
  ASSERT_EQ(r.status, 200);
  // The slug is checked twice: here as it reached the speed test, and below as it came back in the
  // result.
  EXPECT_EQ(seen.Slug, "iad");
  EXPECT_EQ(r.bodyJson()["result"]["upAddedMs"], 35.4);
  EXPECT_EQ(r.bodyJson()["result"]["region"], "iad");
}

// Figures are rounded to one decimal, with halves going up: 18.25 gives 18.3 and 12.25 gives 12.3.
// The negative values −1 and −2 in the added delays pass through unchanged.
TEST(SpeedTestJSON, FiguresRoundedMarkersKeptAndErrorsByDirection) {
  auto transfer = [](double mbps) { return bandwidth::TransferResult{.Mbps = mbps}; };
  // The figures agree with each other: 135.7 loaded less 12.25 idle is the 123.45 added on the
  // download.
  bandwidth::BloatVerdict judged{.DownAddedMs = 123.45,
                                 .UpAddedMs = -2,
                                 .Bloated = true,
                                 .Direction = "download",
                                 .IdleMs = 12.25,
                                 .LoadedMs = 135.7};
  // After a failed upload the download figures remain, upMbps is 0 and the error is added. After a
  // failed download the error is the only key, so figures of zero cannot pass for a measurement.
  struct Case {
    const char* name;
    bandwidth::SpeedTest in;
    json want;
  } cases[] = {
      {"both directions",
       {transfer(93.44), transfer(18.25), judged, "sjc", ""},
       {{"downMbps", 93.4},
        {"upMbps", 18.3},
        {"downAddedMs", 123.5},
        {"upAddedMs", -2.0},
        {"idleMs", 12.3},
        {"loadedMs", 135.7},
        {"bloated", true},
        {"bloatDir", "download"},
        {"grade", "D"},
        {"region", "sjc"}}},
      {"failed upload",
       {transfer(50), std::nullopt, {.DownAddedMs = 4, .UpAddedMs = -1}, "iad", "upload: boom"},
       {{"downMbps", 50.0},
        {"upMbps", 0.0},
        {"downAddedMs", 4.0},
        {"upAddedMs", -1.0},
        {"idleMs", 0.0},
        {"loadedMs", 0.0},
        {"bloated", false},
        {"bloatDir", "download"},
        {"grade", "A"},
        {"region", "iad"},
        {"error", "upload: boom"}}},
      {"failed download",
       {std::nullopt, std::nullopt, {}, "", "download: refused"},
       {{"error", "download: refused"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(speedTestJSON(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velora::app::testing
