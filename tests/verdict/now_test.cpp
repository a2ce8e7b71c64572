/*
 * Checks the verdict on the network right now, as opposed to the longer windows. judgeNow turns
 * one set of readings into findings ordered from the computer outwards; NowTracker takes one such
 * verdict per tick and keeps findings as episodes that are held, ended and at last forgotten;
 * gradeHalfMinute and overallGrade tie the result to the windows' grade. Times are handed in as
 * offsets from kAt, so no test sleeps. A tracker's ticks must be read in order, because each
 * builds on the ones before.
 */
#include "verdict/now.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velora::verdict {
namespace {

// 20000 whole days after the epoch. DNSLastAt and LoadAt are set relative to it, so how stale a
// reading is does not depend on the day the test runs.
const SysTime kAt = SysTime{} + std::chrono::hours(24 * 20000);

store::LossStat stat(int sent, int recv) {
  store::LossStat s;
  s.Sent = sent;
  s.Recv = recv;
  return s;
}

// Half a minute of a healthy network: every probe answered, the last lookup too.
NowReadings healthy() {
  NowReadings r;
  r.At = kAt;
  // Each segment has two counts: the half minute's 30 probes and the last ten. Loss is judged on
  // the first; no answer among the last ten is what makes a segment down.
  r.Gateway = r.Internet = r.ISPHop = stat(30, 30);
  r.GatewayRecent = r.InternetRecent = r.ISPHopRecent = stat(10, 10);
  r.DNSLastAt = kAt - 10s;
  r.DNSLastMS = 12;
  return r;
}

// The processor busy, the part of it at low priority, read just now.
void loaded(NowReadings& r, double cpu, double lowPriority) {
  // 100 with 95 at low priority leaves 5 % at normal priority, and it is that share which can be
  // blamed for slowness.
  r.CPUPct = cpu;
  r.LowPriorityCPUPct = lowPriority;
  r.MemPct = 40;
  r.LoadAt = kAt - 5s;
}
// The router, usually 2 ms away, takes 60 ms.
void slowed(NowReadings& r) {
  r.GatewayQuietMS = 2;
  r.Gateway.AvgRTT = 60ms;
}
void nothingAnswers(NowReadings& r) {
  // Half the probes were answered earlier but none of the last ten, so this is an outage that
  // began within the half minute.
  r.Gateway = r.Internet = r.ISPHop = stat(30, 15);
  r.GatewayRecent = r.InternetRecent = r.ISPHopRecent = stat(10, 0);
}

std::vector<std::string> kinds(const NowVerdict& v) {
  std::vector<std::string> out;
  for (const auto& f : v.Findings) out.push_back(f.Kind);
  return out;
}

// A fault at a nearer segment accounts for the same loss further out, so the outer one is not told
// again. The grade is that of the worst finding: 3 lost of 30 (10 %) is bad, 6 of 30 (20 %) is
// worse.
TEST(JudgeNow, NamesTheFirstFailingSegmentFromTheComputerOutwards) {
  using K = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(NowReadings&)> set;
    K want;
    const char* grade;
  } cases[] = {
      {"healthy", [](NowReadings&) {}, {}, "good"},
      {"one unlucky echo is not loss",
       [](NowReadings& r) { r.Gateway = stat(30, 28); },
       {},
       "good"},
      {"20 % lost on the home link: the router, not the internet behind it",
       [](NowReadings& r) {
         // The router loses 6 of 30 and the internet 7; one probe more is not enough to tell the
         // internet's loss separately.
         r.Gateway = stat(30, 24);
         r.ISPHop = stat(30, 24);
         r.Internet = stat(30, 23);
       },
       {"router_loss"},
       "worse"},
      {"router loss on a weak Wi-Fi signal is the link's",
       [](NowReadings& r) {
         r.Gateway = r.Internet = stat(30, 26);
         r.WifiConnected = true;
         r.RSSI = -82;
       },
       {"link_loss"},
       "bad"},
      {"the ISP's hop loses and so does everything past it",
       [](NowReadings& r) { r.ISPHop = r.Internet = stat(30, 27); },
       {"isp_loss"},
       "bad"},
      {"the ISP's hop loses but the internet does not: the hop rate-limits its replies",
       [](NowReadings& r) { r.ISPHop = stat(30, 20); },
       {},
       "good"},
      {"loss past a clean ISP hop is the internet's",
       [](NowReadings& r) { r.Internet = stat(30, 22); },
       {"internet_loss"},
       "worse"},
      {"ICMP filtering on this network is not loss",
       [](NowReadings& r) {
         r.Internet = stat(30, 22);
         r.PingOnly = true;
       },
       {},
       "good"},
      {"nothing past the ISP answers",
       [](NowReadings& r) {
         // The three failed lookups get no finding of their own, since the outage already explains
         // them.
         r.Internet = stat(30, 20);
         r.InternetRecent = stat(10, 0);
         r.DNSFailStreak = 3;
       },
       {"internet_down"},
       "worse"},
      {"nothing past the router answers",
       [](NowReadings& r) {
         r.Internet = r.ISPHop = stat(30, 20);
         r.InternetRecent = r.ISPHopRecent = stat(10, 0);
       },
       {"isp_down"},
       "worse"},
      {"nothing answers, not even the router",
       [](NowReadings& r) {
         r.Gateway = r.Internet = r.ISPHop = stat(30, 15);
         r.GatewayRecent = r.InternetRecent = r.ISPHopRecent = stat(10, 0);
       },
       {"router_down"},
       "worse"},
      {"a router that filters pings while the internet answers is no fault",
       [](NowReadings& r) {
         // An answer from the internet has come through the router, so the router's silence to
         // pings proves nothing.
         r.Gateway = stat(30, 0);
         r.GatewayRecent = stat(10, 0);
       },
       {},
       "good"},
      {"DNS: one failed lookup is not yet a fault",
       [](NowReadings& r) { r.DNSFailStreak = 1; },
       {},
       "good"},
      {"DNS: two failed lookups in a row",
       [](NowReadings& r) {
         r.DNSFailStreak = 2;
         r.DNSLastMS = 3000;
       },
       {"dns_down"},
       "bad"},
      {"DNS failures long ago say nothing about now",
       [](NowReadings& r) {
         r.DNSFailStreak = 4;
         r.DNSLastAt = kAt - 10min;
       },
       {},
       "good"},
      {"router loss and DNS not answering: the router first, DNS as well",
       [](NowReadings& r) {
         r.Gateway = r.Internet = stat(30, 25);
         r.DNSFailStreak = 2;
       },
       {"router_loss", "dns_down"},
       "bad"},
      {"the internet's loss on top of the router's is told when it adds to it",
       [](NowReadings& r) {
         // Here the router loses 10 % and the internet 50 %, so most of the loss arises further
         // out and is told as well.
         r.Gateway = stat(30, 27);
         r.Internet = stat(30, 15);
       },
       {"router_loss", "internet_loss"},
       "worse"},
      // The machine's load is named only where it explains what was measured.
      {"20 % lost to the router while a niced build keeps the processor busy: the router's",
       [](NowReadings& r) {
         // 100 - 95 leaves 5 % at normal priority, and the router's answers are not slow, so the
         // load explains nothing here.
         r.Gateway = r.Internet = stat(30, 24);
         loaded(r, 100, 95);
       },
       {"router_loss"},
       "worse"},
      {"the router's loss while programs at normal priority keep it busy: told beside",
       [](NowReadings& r) {
         // All of the load is at normal priority now, so it is mentioned, but without a slow
         // router it stays beside the loss and does not come before it.
         r.Gateway = r.Internet = stat(30, 24);
         loaded(r, 100, 0);
       },
       {"router_loss", "machine_busy"},
       "worse"},
      {"even the router answers slowly while the processor is pegged: this computer",
       [](NowReadings& r) {
         loaded(r, 98, 2);
         slowed(r);
       },
       {"machine_load"},
       "poor"},
      {"the computer's own delay comes before the router's loss it may cause",
       [](NowReadings& r) {
         loaded(r, 98, 2);
         slowed(r);
         r.Gateway = r.Internet = stat(30, 26);
         // The line above replaces the whole LossStat and with it the 60 ms that slowed set, so
         // the delay has to be given again.
         r.Gateway.AvgRTT = 70ms;
       },
       {"machine_load", "router_loss"},
       "bad"},
      {"a slow router while only low-priority work runs is not the computer's",
       [](NowReadings& r) {
         loaded(r, 100, 90);
         slowed(r);
       },
       {},
       "good"},
      {"a busy processor while every probe is clean and quick explains nothing",
       [](NowReadings& r) { loaded(r, 100, 0); },
       {},
       "good"},
      {"memory nearly gone and the router slowed",
       [](NowReadings& r) {
         loaded(r, 20, 0);
         r.MemPct = 97;
         slowed(r);
       },
       {"machine_load"},
       "poor"},
      {"a load read long ago says nothing about now",
       [](NowReadings& r) {
         loaded(r, 100, 0);
         slowed(r);
         // Must come after loaded, which sets LoadAt to five seconds ago.
         r.LoadAt = kAt - 5min;
       },
       {},
       "good"},
      // The computer's own link comes first of all.
      {"the adapter lost its link: not the router",
       [](NowReadings& r) {
         // The same silence as in the router_down case; the link state is what moves the blame to
         // the computer's own side.
         nothingAnswers(r);
         r.Link = "down";
         r.LinkAdapter = "eth0";
       },
       {"link_down"},
       "worse"},
      {"Wi-Fi dropped",
       [](NowReadings& r) {
         nothingAnswers(r);
         r.WifiDropped = true;
       },
       {"wifi_down"},
       "worse"},
      {"no adapter leads out",
       [](NowReadings& r) {
         nothingAnswers(r);
         r.Link = "none";
       },
       {"link_down"},
       "worse"},
      {"a link said down while the router answers is not down",
       [](NowReadings& r) { r.Link = "down"; },
       {},
       "good"},
      {"nothing answers on a link that is up: the router",
       [](NowReadings& r) {
         nothingAnswers(r);
         r.Link = "up";
       },
       {"router_down"},
       "worse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NowReadings r = healthy();
    c.set(r);
    auto v = judgeNow(r);
    EXPECT_TRUE(v.Judged);
    EXPECT_EQ(kinds(v), c.want);
    EXPECT_EQ(v.Grade, c.grade);
  }
}

// Ten probes are too few for a verdict even with all of them lost. Judged is false, which keeps
// the empty list of findings from being taken for a healthy network.
TEST(JudgeNow, TooFewSamplesJudgeNothing) {
  NowReadings r;
  r.At = kAt;
  r.Gateway = r.Internet = stat(10, 0);
  r.GatewayRecent = r.InternetRecent = stat(10, 0);
  auto v = judgeNow(r);
  EXPECT_FALSE(v.Judged);
  EXPECT_TRUE(v.Findings.empty());
}

TEST(JudgeNow, ALinkThatIsGoneNeedsNoHalfMinuteOfProbes) {
  NowReadings r;
  r.At = kAt;
  // Four probes, fewer than the ten that judged nothing above: a lost link is known from the
  // adapter, not counted from probes.
  r.Gateway = r.Internet = r.GatewayRecent = r.InternetRecent = stat(4, 0);
  r.WifiDropped = true;
  auto v = judgeNow(r);
  EXPECT_TRUE(v.Judged);
  ASSERT_EQ(kinds(v), std::vector<std::string>{"wifi_down"});
  EXPECT_EQ(v.Findings[0].Title, "Your Wi-Fi is disconnected — nothing gets through right now.");
  r.WifiDropped = false;
  r.Link = "down";
  r.LinkAdapter = "enp3s0";
  v = judgeNow(r);
  ASSERT_EQ(kinds(v), std::vector<std::string>{"link_down"});
  EXPECT_EQ(v.Findings[0].Title,
            "Your network connection is down — nothing gets through right now.");
  EXPECT_NE(v.Findings[0].Detail.find("the adapter enp3s0 has no link"), std::string::npos);
}

TEST(JudgeNow, TitlesSayWhatAndWhere) {
  NowReadings r = healthy();
  r.Gateway = r.Internet = stat(30, 24);
  auto v = judgeNow(r);
  ASSERT_EQ(v.Findings.size(), 1u);
  EXPECT_EQ(v.Findings[0].Title, "Your router is dropping 20% of packets right now.");
  EXPECT_NE(v.Findings[0].Detail.find("6 of 30 probes to your router"), std::string::npos);

  r = healthy();
  loaded(r, 99, 0);
  slowed(r);
  v = judgeNow(r);
  ASSERT_EQ(v.Findings.size(), 1u);
  EXPECT_EQ(v.Findings[0].Title,
            "Your computer is overloaded — that slows its connection right now.");
  EXPECT_NE(v.Findings[0].Detail.find("99% busy with programs at normal priority and even your "
                                      "router, next to it, takes 60 ms to answer (usually 2 ms)"),
            std::string::npos)
      << v.Findings[0].Detail;

  r = healthy();
  // With a VPN, loss that starts past the router is told as the VPN's, not the ISP's.
  r.ViaVPN = true;
  r.ISPHop = r.Internet = stat(30, 24);
  v = judgeNow(r);
  ASSERT_EQ(v.Findings.size(), 1u);
  EXPECT_EQ(v.Findings[0].Title, "Your VPN connection is dropping 20% of packets right now.");
}

NowVerdict seen(SysTime at, std::vector<NowFinding> f) {
  NowVerdict v;
  v.At = at;
  v.Judged = true;
  v.Findings = std::move(f);
  // The last finding's grade stands, not the worst one, so the test that checks the tracker's
  // Grade passes one finding at a time.
  for (const auto& x : v.Findings) v.Grade = x.Grade;
  return v;
}

NowFinding routerLoss(double pct) {
  NowFinding f;
  f.Kind = "router_loss";
  f.Segment = "router";
  f.Grade = "worse";
  f.LossPct = pct;
  return f;
}

TEST(NowTracker, HoldsAFindingThroughAMissedSightingThenTellsItInThePast) {
  // A finding is held for 20 s after it was last seen, and an ended one is told for 10 minutes.
  NowTracker t(20s, 10min);
  SysTime t0 = kAt;
  auto s = t.tick(seen(t0, {routerLoss(13)}));
  ASSERT_EQ(s.Current.size(), 1u);
  EXPECT_EQ(s.Grade, "worse");
  s = t.tick(seen(t0 + 5s, {routerLoss(20)}));
  // One clean look does not end it.
  s = t.tick(seen(t0 + 10s, {}));
  ASSERT_EQ(s.Current.size(), 1u);
  EXPECT_EQ(s.Current[0].Worst.LossPct, 20);
  // Being seen again restarts the hold: from here it lasts to t0 + 35 s, so the tick at 30 s still
  // shows the finding and the one at 40 s does not.
  s = t.tick(seen(t0 + 15s, {routerLoss(16)}));
  s = t.tick(seen(t0 + 30s, {}));
  EXPECT_EQ(s.Current.size(), 1u) << "within the hold";
  s = t.tick(seen(t0 + 40s, {}));
  EXPECT_TRUE(s.Current.empty());
  EXPECT_EQ(s.Grade, "good");
  ASSERT_TRUE(s.Recent);
  EXPECT_EQ(s.Recent->From, t0);
  // The episode ends at its last sighting, not at the tick that noticed it was over.
  EXPECT_EQ(s.Recent->Ended, t0 + 15s);
  EXPECT_EQ(s.Recent->Worst.LossPct, 20);
  const std::string told = pastTense(*s.Recent);
  // Within one minute the span is one time ("at 9:47 PM").
  EXPECT_EQ(told,
            "Your router dropped up to 20% of packets at " + localKitchen(t0) + " — fine now.");
  Episode longer = *s.Recent;
  longer.Ended = longer.From + 4min;
  const std::string from = localKitchen(longer.From), to = localKitchen(longer.Ended);
  // When both times share AM or PM the first goes without it, as in "from 9:47 to 9:51 PM". The
  // expected text works this out because the local time of kAt depends on the time zone.
  EXPECT_EQ(pastTense(longer), "Your router dropped up to 20% of packets from " +
                                   (from.substr(from.find(' ')) == to.substr(to.find(' '))
                                        ? from.substr(0, from.find(' '))
                                        : from) +
                                   " to " + to + " — fine now.");

  // Told for a while, then forgotten.
  s = t.tick(seen(t0 + 9min, {}));
  EXPECT_TRUE(s.Recent);
  // More than 10 minutes after the end at t0 + 15 s; the tick at 9 minutes was still inside.
  s = t.tick(seen(t0 + 11min, {}));
  EXPECT_FALSE(s.Recent);
}

TEST(NowTracker, ALoadToldBesideAFaultNeitherStandsAloneNorOutlivesIt) {
  NowTracker t(20s, 10min);
  NowFinding busy;
  busy.Kind = "machine_busy";
  busy.Segment = "computer";
  busy.Grade = "good";
  auto s = t.tick(seen(kAt, {routerLoss(20), busy}));
  ASSERT_EQ(s.Current.size(), 2u);
  EXPECT_EQ(s.Current[0].Latest.Kind, "router_loss");
  EXPECT_EQ(s.Current[1].Latest.Kind, "machine_busy");
  // The router's loss ends first; the load stays within its hold, but not alone.
  s = t.tick(seen(kAt + 10s, {busy}));
  EXPECT_EQ(s.Current.size(), 2u);
  // The router's loss was last seen 25 s ago, past the hold. The load was seen on this very tick
  // and goes all the same, as it has no fault left to stand beside.
  s = t.tick(seen(kAt + 25s, {busy}));
  EXPECT_TRUE(s.Current.empty());
  ASSERT_TRUE(s.Recent);
  EXPECT_EQ(s.Recent->Latest.Kind, "router_loss");
  s = t.tick(seen(kAt + 60s, {}));
  ASSERT_TRUE(s.Recent);
  EXPECT_EQ(s.Recent->Latest.Kind, "router_loss") << "a load is never the fault that ended";
}

TEST(NowTracker, CurrentFindingsAreRankedAlongThePath) {
  NowTracker t;
  NowFinding dns;
  dns.Kind = "dns_down";
  dns.Grade = "bad";
  auto s = t.tick(seen(kAt, {dns}));
  // DNS was seen first but is listed second: the order follows the path, while From keeps the
  // first sighting.
  s = t.tick(seen(kAt + 5s, {routerLoss(20), dns}));
  ASSERT_EQ(s.Current.size(), 2u);
  EXPECT_EQ(s.Current[0].Latest.Kind, "router_loss");
  EXPECT_EQ(s.Current[1].Latest.Kind, "dns_down");
  EXPECT_EQ(s.Current[1].From, kAt);
  // The internet's loss of an outage's first seconds is the outage once that is seen.
  NowFinding loss, down;
  loss.Kind = "internet_loss";
  down.Kind = "internet_down";
  loss.Segment = down.Segment = "internet";
  loss.Grade = down.Grade = "worse";
  s = t.tick(seen(kAt + 10s, {loss}));
  s = t.tick(seen(kAt + 15s, {down}));
  std::vector<std::string> current;
  for (const auto& e : s.Current) current.push_back(e.Latest.Kind);
  EXPECT_EQ(current, (std::vector<std::string>{"router_loss", "internet_down"}))
      << "the router's finding is held; the internet's loss is the outage, and so are the "
         "lookups that failed before it was seen";
  // The router's loss of the seconds before the link went is the link's.
  NowFinding link;
  link.Kind = "link_down";
  link.Segment = "link";
  link.Grade = "worse";
  // A lost link takes in everything beyond it, so findings still within their hold are dropped at
  // once.
  s = t.tick(seen(kAt + 20s, {link}));
  current.clear();
  for (const auto& e : s.Current) current.push_back(e.Latest.Kind);
  EXPECT_EQ(current, (std::vector<std::string>{"link_down"}));
  t.reset();
  s = t.tick(seen(kAt + 10s, {}));
  EXPECT_TRUE(s.Current.empty());
  EXPECT_FALSE(s.Recent);
}

}  // namespace
}  // namespace velora::verdict

namespace velora::verdict {
namespace {

TEST(OverallGrade, OneGradeFromTheWindowsAndNow) {
  // Judged but without a HalfMinute grade, which is how too few probes in the half minute look.
  NowState clean;
  clean.Judged = true;
  NowState cleanHalf = clean;
  cleanHalf.HalfMinute = Grade{"good", ""};
  NowState poorHalf = clean;
  poorHalf.HalfMinute = Grade{"poor", "3.3% packet loss to the internet"};
  NowState failing = clean;
  Episode e;
  e.Latest = routerLoss(20);
  // Short becomes the reason of the overall grade, as the third case expects.
  e.Latest.Short = "router losing 20%";
  failing.Current = {e};
  failing.Grade = "worse";
  NowState unjudged;

  struct Case {
    const char* name;
    Grade windows;
    const NowState* now;
    Grade want;
  } cases[] = {
      {"no now judgement: the windows' grade", {"bad", "x"}, nullptr, {"bad", "x"}},
      {"not judged yet: the windows' grade", {"bad", "x"}, &unjudged, {"bad", "x"}},
      {"a fault now outranks a good window",
       {"good", ""},
       &failing,
       {"worse", "router losing 20%"}},
      {"a fault over: a clean half minute lifts the grade",
       {"worse", "y"},
       &cleanHalf,
       {"good", ""}},
      {"a half minute never makes it worse", {"fair", "z"}, &poorHalf, {"fair", "z"}},
      {"too few probes in the half minute: the windows' grade", {"bad", "x"}, &clean, {"bad", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overallGrade(c.windows, c.now), c.want);
  }
}

TEST(GradeHalfMinute, GradesTheHalfMinuteAsAWindow) {
  NowReadings r = healthy();
  ASSERT_TRUE(gradeHalfMinute(r));
  EXPECT_EQ(gradeHalfMinute(r)->Word, "good");
  // 3 of 30 lost is 10 %, bad on the same scale as a window's loss between 5 % and 20 %.
  r.Internet = stat(30, 27);
  EXPECT_EQ(gradeHalfMinute(r)->Word, "bad");
  r.PingOnly = true;
  EXPECT_EQ(gradeHalfMinute(r)->Word, "good") << "filtering is not loss";
  // 19 probes are too few even with every one answered, so there is no grade rather than a good
  // one.
  r.Internet = stat(19, 19);
  EXPECT_FALSE(gradeHalfMinute(r));
}

}  // namespace
}  // namespace velora::verdict
