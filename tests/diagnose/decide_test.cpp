/*
 * Feeds hand-built findings to decide and compares the verdict's level, title, to-do items and
 * body, and the route flag returned with it. Each case starts from healthy(), where every check
 * passed, and changes only what it needs, so its setup shows what sets a rule off. Many cases
 * satisfy more than one rule on purpose and so pin down which comes first; moving a rule in decide
 * shows up here as a wrong title. Two further groups check that the region sentence needs regions,
 * and that loss seen by the run's own probes is not mistaken for distance or a slow server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "answers.h"
#include "diagnose/steps.h"

namespace velora::diagnose {
namespace {

using fixtures::found;
using fixtures::ip;
using fixtures::notFound;

// A region's answer. One with asked false gave no verdict on the site and must not be counted for
// or against it. The default of 200 ms is quick enough not to be called slow.
RegionResult region(const char* name, bool asked, bool worked, double ms = 200) {
  RegionResult r;
  r.Name = name;
  r.Asked = asked;
  r.Worked = worked;
  r.MS = ms;
  return r;
}

// A site that works from here: every check passed.
Findings healthy() {
  // The numbers belong together and several expected texts quote them, so changing one here means
  // changing those texts too.
  Findings f;
  f.Tgt = *Parse("example.com", {});
  f.Sys = found("93.184.216.34", 12);
  f.CF = found("93.184.216.34");
  f.Google = found("93.184.216.34");
  f.Tested = ip("93.184.216.34");
  // In order: connected, time in ms, tries, failures, refused. Some cases add a sixth value, the
  // list of the single connect times.
  f.TCP = {true, 20, 3, 0, false};
  f.TLS.OK = true;
  f.HTTP.OK = true;
  f.HTTP.Attempted = true;
  f.HTTP.Status = 200;
  // Connecting 20, secure setup 30 and server 40 add up to the total of 90 ms; rule 18's text
  // prints all four.
  f.HTTP.ConnectMS = 20;
  f.HTTP.TLSMS = 30;
  f.HTTP.WaitMS = 40;
  f.HTTP.TotalMS = 90;
  // Sent equals received, so the router link starts without loss.
  f.Loc.GwSent = 60;
  f.Loc.GwRecv = 60;
  f.Loc.InetSent = 60;
  // Hop numbers start at 1 and the vector at 0, so hop n sits at Hops[n - 1].
  for (int i = 1; i <= 6; i++) {
    Hop h;
    h.HopNo = i;
    h.Addr = fmt::format("10.0.{}.1", i);
    h.Sent = 10;
    f.Route.Hops.push_back(h);
  }
  // Hops 3 to 5 stay without a label, which the cases of unlabelled loss depend on.
  f.Route.Hops[0].Where = "your router";
  f.Route.Hops[1].Where = "your ISP";
  f.Route.Hops.back().Where = "destination";
  f.Route.Reached = true;
  return f;
}

// Three tries that all timed out, with none refused, and neither TLS nor HTTP attempted. It
// overwrites the whole TCP result, so a case that wants something else there, such as Refused, has
// to set it after this call.
void siteDown(Findings& f) {
  f.TCP = {false, 0, 3, 3, false};
  f.TLS = {};
  f.HTTP = {};
}

void regions(Findings& f, std::vector<RegionResult> r) {
  f.Regions = std::move(r);
}

// Marks 20% loss from hop number from onwards. That number counts from 1 and must lie within the
// six hops of healthy(). The label given replaces the hop's own, because the rule blames a network
// by that label.
void routeLoss(Findings& f, int from, const char* where) {
  f.Route.LossFrom = from;
  f.Route.LossPct = 20;
  f.Route.Hops[from - 1].Where = where;
}

struct Case {
  const char* rule;
  // Changes a fresh copy of healthy(), so cases can't affect one another and their order in the
  // table doesn't matter to them.
  std::function<void(Findings&)> setup;
  std::string level;
  std::string title;
  std::vector<std::string> todoFirst;  // the first to-do item(s) that identify the rule
  // The second value decide returns. It is expected where the path matters: loss along the route,
  // a distant site, or a site that fails from here alone. Rows that leave it out expect false.
  bool route = false;
  // A piece of the body, compared only when given; it pins down the numbers and names that the
  // rule puts into its text.
  std::string bodyHas = "";
};

// Four regions, so the texts read "all 4 of our regions".
const std::vector<RegionResult> kAllWork = {
    region("US West", true, true), region("US East", true, true), region("Europe", true, true),
    region("India", true, true)};
const std::vector<RegionResult> kAllFail = {
    region("US West", true, false), region("US East", true, false), region("Europe", true, false),
    region("India", true, false)};

// The number at the start of each name is the rule meant to win. Where a later rule would fit as
// well, the row proves the order.
TEST(Decide, RulesInOrder) {
  const std::vector<Case> cases = {
      {"1 name does not exist",
       [](Findings& f) {
         siteDown(f);
         f.Sys = notFound();
         f.CF = notFound();
         f.Google = notFound();
         f.Tested = {};
         f.Route = {};
       },
       "bad",
       "example.com doesn't exist",
       {"Check the spelling."}},
      {"2a DNS says not found",
       [](Findings& f) { f.Sys = notFound(); },
       "bad",
       "Your DNS says example.com doesn't exist — but it does",
       {"Your DNS server (often the router, the ISP or a filter) is blocking or out of date for "
        "this name."},
       false,
       "return 93.184.216.34 and the site works when reached directly."},
      {"2b DNS not answering",
       [](Findings& f) {
         // Cleared before the error is set; otherwise the address from healthy() would stay beside
         // it and the look-up would seem to have worked.
         f.Sys = {};
         f.Sys.Err = "no answer (timed out)";
       },
       "bad",
       "Your DNS server isn't answering",
       {"Restart your router."},
       false,
       "Looking up example.com with your DNS failed (no answer (timed out))"},
      {"2d no DNS answers: not the spelling, and not a connection that timed out",
       [](Findings& f) {
         // No server said "not found", so nothing is known about the name and blaming the spelling
         // would be wrong. The site is down in these findings too, but only because there was no
         // address to try.
         siteDown(f);
         f.Sys = {};
         f.Sys.Err = "no answer (timed out)";
         f.CF = {};
         f.CF.Err = "no answer (timed out)";
         f.Google = {};
         f.Google.Err = "lookup failed";
         f.Tested = {};
         f.Route = {};
         regions(f, kAllWork);
       },
       "bad",
       "DNS isn't answering — example.com can't be looked up",
       {"Restart your router."},
       false,
       "got no answer from your DNS (no answer (timed out)), and Cloudflare and Google couldn't "
       "be reached either"},
      {"2e only one server answered, and it said no such name",
       [](Findings& f) {
         // Unlike rule 1, a single server said "not found" and the two public ones stayed silent.
         // The title is therefore weaker: "doesn't seem to exist".
         siteDown(f);
         f.Sys = notFound();
         f.CF = {};
         f.CF.Err = "no answer (timed out)";
         f.Google = {};
         f.Google.Err = "no answer (timed out)";
         f.Tested = {};
         f.Route = {};
       },
       "bad",
       "example.com doesn't seem to exist",
       {"Check the spelling."},
       false,
       "Your DNS server answers \"not found\""},
      {"2c sinkhole wins over a working site and region sentence",
       [](Findings& f) {
         f.Sys = found("0.0.0.0");
         regions(f, kAllWork);
       },
       "bad",
       "example.com is blocked by your DNS",
       {},
       false,
       "(93.184.216.34) — and the site works when reached directly. It works from all 4 of our "
       "regions."},
      {"3 down everywhere",
       [](Findings& f) {
         siteDown(f);
         regions(f, kAllFail);
       },
       "bad",
       "example.com is down from everywhere we checked",
       {"Nothing to fix on your side — it's the site's problem."},
       false,
       "The site doesn't answer — from here and from all 4 of our regions."},
      {"3 needs more than one region: one failing region is rule 4",
       [](Findings& f) {
         siteDown(f);
         // Set after siteDown, which clears it. An open connection without a page changes the
         // wording to "accepts the connection but never sends a page back".
         f.TCP.OK = true;
         // One failing region is too little to say "down from everywhere", but it is enough to
         // clear the user's own connection.
         regions(f, {region("US West", true, false)});
       },
       "bad",
       "example.com is having problems — not your connection",
       {},
       false,
       "accepts the connection but never sends a page back from here, and it fails from 1 of our 1 "
       "regions too (US West)"},
      {"4 failing from some regions",
       [](Findings& f) {
         siteDown(f);
         // Europe works but takes 6000 ms, so it is listed among the regions that get through with
         // "only slowly — 6.0 s" beside it. The one failure is enough for rule 4.
         regions(f, {region("US West", true, false), region("US East", true, true),
                     region("Europe", true, true, 6000), region("India", true, true)});
       },
       "bad",
       "example.com is having problems — not your connection",
       {},
       false,
       "(US West) — servers on other networks in other countries, so your firewall, VPN or "
       "internet "
       "provider can't be the cause. It still gets through from US East, Europe (only slowly — 6.0 "
       "s) and India."},
      {"5 wifi loss beats a working site",
       [](Findings& f) {
         // The monitor's 8% is backed by 10% loss at the first hop of the route. The next row
         // keeps the 8% but leaves that hop clean, and the loss is then not believed.
         f.Loc.GwLossPct = 8;
         f.Loc.WifiConnected = true;
         f.Route.Hops[0].LossPct = 10;
       },
       "bad",
       "It's not example.com — your Wi-Fi is dropping packets",
       {"Move closer to the router, or use a cable."},
       false,
       "8% of packets are being lost on your Wi-Fi, between this computer and your router, right "
       "now."},
      {"5 a clean first hop clears the local loss",
       [](Findings& f) { f.Loc.GwLossPct = 8; },
       "ok",
       "example.com is reachable from your connection",
       {}},
      {"6 a service, not a website",
       [](Findings& f) {
         f.Tgt.Port = 22;
         // With no web page expected, the missing HTTP result is no failure; an open port is all
         // that can be asked of the service. The 20 ms in the text is the TCP time.
         f.NotWebsite = true;
         f.HTTP = {};
       },
       "ok",
       "Port 22 on example.com is open — it's a service, not a website",
       {},
       false,
       "The connection opens in 20 ms"},
      {"7 printer refuses port 443, typed with https",
       [](Findings& f) {
         // The scheme was typed, so only port 443 was tried, and the advice offers another port or
         // plain http.
         f.Tgt = *Parse("https://192.168.1.20", {});
         siteDown(f);
         // Comes after siteDown, which sets it to false. A refusal proves that the device is
         // there, hence "reachable" and only a warning.
         f.TCP.Refused = true;
         f.Tested = ip("192.168.1.20");
       },
       "warn",
       "192.168.1.20 is reachable, but nothing is listening on port 443",
       {"Check the service (web server, app) on that device is running.",
        "Check the port — if it uses another one, enter it like 192.168.1.20:8080, or "
        "http://192.168.1.20 for plain web."}},
      {"7 printer refuses both ports when typed bare",
       [](Findings& f) {
         f.Tgt = *Parse("192.168.1.20", {});
         siteDown(f);
         f.TCP.Refused = true;
         // Two flags, that the plain-web fallback was tried and that it did not work, then the TCP
         // results for ports 443 and 80. Both were refused at the first try, so the title names
         // both ports.
         f.Fallback = {true, false, {false, 0, 1, 1, true}, {false, 0, 1, 1, true}};
         f.Tested = ip("192.168.1.20");
       },
       "warn",
       "192.168.1.20 is reachable, but nothing is listening on ports 443 or 80",
       {}},
      {"8 private device silent",
       [](Findings& f) {
         f.Tgt = *Parse("10.0.0.9", {});
         // The tries time out and are not refused. That is all that separates this from rule 7:
         // nothing shows that the device is even switched on.
         siteDown(f);
         f.Tested = ip("10.0.0.9");
       },
       "bad",
       "10.0.0.9 isn't answering",
       {"Check the device is switched on and connected."}},
      {"9 expired before any loss rule",
       [](Findings& f) {
         f.TLS = {};
         f.TLS.State = "expired";
         f.TLS.Detail = "the certificate has expired (on Jan 2, 2025)";
         // The route loses packets as well, but browsers refuse the expired certificate however
         // good the line is, so the certificate has to be named first.
         routeLoss(f, 3, "");
       },
       "bad",
       "example.com's security certificate has expired",
       {"Nothing to fix on your side — the site's owner has to renew it."},
       false,
       "Browsers block the site because the certificate has expired (on Jan 2, 2025)."},
      {"9 intercepted",
       [](Findings& f) {
         f.TLS = {};
         f.TLS.State = "untrusted";
         // The title speaks of interception, and the body quotes this name so the user can
         // recognise a company proxy or a filter.
         f.TLS.Issuer = "Corp Proxy CA";
       },
       "warn",
       "Your connection to example.com is being intercepted",
       {},
       false,
       "issued by \"Corp Proxy CA\", which isn't"},
      {"9 wrong name",
       [](Findings& f) {
         f.TLS = {};
         f.TLS.State = "wrong-name";
       },
       "bad",
       "example.com presents a certificate for a different name",
       {},
       false,
       "doesn't match example.com."},
      {"9 other TLS failures go on",
       [](Findings& f) {
         f.TLS = {};
         // Only expired, untrusted and wrong-name certificates have a verdict of their own. The
         // HTTP result from healthy() still stands, so the remaining rules run and the last of the
         // passing ones applies.
         f.TLS.State = "failed";
       },
       "ok",
       "example.com is reachable from your connection",
       {}},
      {"10 loss at an ISP hop",
       [](Findings& f) { routeLoss(f, 2, "your ISP"); },
       "bad",
       "Packet loss starts inside your ISP's network",
       {"Contact your ISP and give them the hop details below — or export Monitor's PDF report."},
       true,
       "From hop 2 onwards 20% of packets are lost, and the loss continues all the way to "
       "example.com."},
      {"10 unlabelled loss at the last but one hop",
       [](Findings& f) { routeLoss(f, 5, ""); },
       "bad",
       "Packet loss starts near the site's network",
       {"Nothing to fix on your network — the loss is close to the site."},
       true},
      {"10 unlabelled loss earlier on",
       [](Findings& f) { routeLoss(f, 3, ""); },
       "bad",
       "Packet loss starts on the way across the internet",
       {},
       true},
      {"10 loss at the VPN",
       [](Findings& f) { routeLoss(f, 2, "your VPN"); },
       "bad",
       "Packet loss starts inside your VPN connection",
       {"Switch to another VPN server or location."},
       true},
      {"11 internet loss",
       [](Findings& f) { f.Loc.InetLossPct = 7; },
       "bad",
       "Your internet connection is losing packets",
       {"Restart the modem and router."},
       false,
       "example.com loads, but 7% of packets"},
      {"11 internet loss through a VPN",
       [](Findings& f) {
         f.Loc.InetLossPct = 7;
         // The same loss as in the row above; through a VPN the tunnel is named instead of the
         // internet connection.
         f.Loc.ViaVPN = true;
       },
       "bad",
       "Your VPN connection is losing packets",
       {}},
      {"11 ping-only loss is not loss",
       [](Findings& f) {
         f.Loc.InetLossPct = 7;
         // Pings are lost but other traffic gets through, so the 7% must not turn a working site
         // into a fault.
         f.Loc.PingOnly = true;
       },
       "ok",
       "example.com is reachable from your connection",
       {}},
      {"12 slow server",
       [](Findings& f) {
         // A quick connect with a long wait puts the delay in the server. Of the two regions only
         // the one at 2500 ms counts as slow, which gives "1 of 2 regions".
         f.TCP.MS = 30;
         f.HTTP.WaitMS = 2000;
         regions(f, {region("US West", true, true, 2500), region("US East", true, true, 100)});
       },
       "warn",
       "example.com is slow — not your connection",
       {"Nothing to fix on your network."},
       false,
       "connected in 30 ms), then the server takes 2.0 s to start answering. Our servers see it "
       "slow too (1 of 2 regions)"},
      {"13 far away when the wait is not four times the connect",
       [](Findings& f) {
         // The edge between rules 12 and 13: 4 × 350 = 1400, so this wait is exactly four times
         // the connect and still reads as distance. The next row waits 1500 ms, which is more, and
         // the server gets the blame.
         f.TCP.MS = 350;
         f.HTTP.WaitMS = 1400;
       },
       "warn",
       "example.com works, but it's far away or the route is slow",
       {},
       true},
      {"12 beats 13 when the wait is long enough",
       [](Findings& f) {
         f.TCP.MS = 350;
         f.HTTP.WaitMS = 1500;
       },
       "warn",
       "example.com is slow — not your connection",
       {}},
      {"14 plain web on a private device",
       [](Findings& f) {
         f.Tgt = f.Tgt.withScheme("http", 80);
         // A private address makes plain web an ordinary thing, so the level is "ok". The next row
         // has the same fallback on a public address and gets a warning about passwords.
         f.Tested = ip("192.168.1.1");
         // Port 443 was refused and port 80 connected; f.TCP is reused as the result of the one
         // that worked.
         f.Fallback = {true, true, {false, 0, 1, 1, true}, f.TCP};
       },
       "ok",
       "example.com works — as plain web on port 80",
       {"Open it as http://example.com (not https://)."}},
      {"14 plain web on the internet",
       [](Findings& f) {
         f.Fallback = {true, true, {false, 0, 3, 3, false}, f.TCP};
       },
       "warn",
       "example.com only works as plain web (http), not secure",
       {"Only use http://example.com on a network you trust, and don't enter passwords."}},
      {"15 not found",
       [](Findings& f) { f.HTTP.Status = 404; },
       "info",
       "example.com works — but that page doesn't exist",
       {}},
      {"16 forbidden",
       [](Findings& f) { f.HTTP.Status = 403; },
       "ok",
       "example.com is reachable and answering",
       {},
       false,
       "answers in 90 ms with HTTP 403"},
      {"16 sign-in",
       [](Findings& f) { f.HTTP.Status = 401; },
       "ok",
       "example.com is reachable and answering",
       {}},
      {"17 rate limited",
       [](Findings& f) { f.HTTP.Status = 429; },
       "warn",
       "example.com is limiting requests",
       {}},
      {"18 everything passed",
       [](Findings& f) { regions(f, kAllWork); },
       "ok",
       "example.com is reachable from your connection",
       {"Open example.com in a private or incognito window."},
       false,
       "All completed checks passed: its name resolved in 12 ms and the request took 90 ms "
       "(connecting 20 ms + secure setup 30 ms + server 40 ms), returning HTTP 200. No packet loss "
       "was detected along the route. It works from all 4 of our regions. If it still"},
      {"19 loss when the site fails",
       [](Findings& f) {
         siteDown(f);
         // The same title as rule 10, reached on the failing side. Without the loss this site
         // would fall to rule 23, so known loss has to be reported before "can't be reached".
         routeLoss(f, 2, "your ISP");
       },
       "bad",
       "Packet loss starts inside your ISP's network",
       {},
       true},
      {"20 refused",
       [](Findings& f) {
         siteDown(f);
         // One try and one failure, as the real TCP check reports when it stops at the first
         // refusal.
         f.TCP = {false, 0, 1, 1, true};
       },
       "bad",
       "example.com refuses connections from your network",
       {"Try with your VPN off (or on, for a work site)."},
       true,
       "Connections on port 443 were actively rejected."},
      {"21 server errors",
       [](Findings& f) { f.HTTP.Status = 502; },
       "bad",
       "example.com returns errors for you",
       {"Try again in a few minutes."},
       false,
       "The site answers with HTTP 502."},
      {"22 no page",
       [](Findings& f) {
         // TCP and TLS keep their good results, so only the page is missing. Attempted has to be
         // true, or the request would count as never made.
         f.HTTP = {};
         f.HTTP.Attempted = true;
         f.HTTP.Err = "no response within 15 seconds";
       },
       "bad",
       "example.com doesn't load from here",
       {"Try with your VPN or proxy off."},
       true},
      {"23 unreachable, one region failing too is rule 4",
       [](Findings& f) {
         siteDown(f);
         // US East gave no verdict, so just one region counts, and it fails. That rules out "down
         // from everywhere" but still points at the site and not at the user's network.
         regions(f, {region("US West", true, false), region("US East", false, false)});
       },
       "bad",
       "example.com is having problems — not your connection",
       {},
       false,
       "doesn't answer from here"},
      {"23 unreachable",
       [](Findings& f) {
         siteDown(f);
         // With every region getting through, the fault can only lie between this computer and the
         // site, so the advice turns to the VPN, the firewall and another network.
         regions(f, kAllWork);
       },
       "bad",
       "example.com can't be reached from your network",
       {"Try with your VPN off (or on, for a work site).", "Check firewall or security software.",
        "Try from another network, e.g. a phone hotspot, to confirm."},
       true,
       "Connections on port 443 time out — nothing answers. It works from all 4 of our regions. "
       "Something"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto f = healthy();
    c.setup(f);
    auto [v, route] = decide(f);
    EXPECT_EQ(v.Level, c.level);
    EXPECT_EQ(v.Title, c.title);
    EXPECT_EQ(route, c.route);
    // Holds for every row, including those that name no to-do item: no verdict may leave the user
    // without a next step.
    EXPECT_FALSE(v.Todo.empty());
    for (size_t i = 0; i < c.todoFirst.size(); i++) {
      // Stops the test before the index below could run past the end of a list that is too short.
      ASSERT_LT(i, v.Todo.size());
      EXPECT_EQ(v.Todo[i], c.todoFirst[i]);
    }
    if (!c.bodyHas.empty()) {
      EXPECT_THAT(v.Body, testing::HasSubstr(c.bodyHas));
    }
  }
}

// Four different verdicts (all passed, down, sinkholed, forbidden) on findings without regions.
// None may mention regions, since nobody was asked.
TEST(Decide, NoRegionsMeansNoRegionSentence) {
  for (auto mutate : std::vector<std::function<void(Findings&)>>{
           [](Findings&) {}, [](Findings& f) { siteDown(f); },
           [](Findings& f) { f.Sys = found("0.0.0.0"); },
           [](Findings& f) { f.HTTP.Status = 403; }}) {
    auto f = healthy();
    mutate(f);
    auto [v, route] = decide(f);
    EXPECT_THAT(v.Body, testing::Not(testing::HasSubstr("our regions")));
  }
}

}  // namespace
}  // namespace velora::diagnose

namespace velora::diagnose {
namespace {

// What the run's own checks saw of loss, against what would otherwise read as distance,
// a slow server or a clean bill: a connect that took a retransmission's time (about 1 s or
// 3 s beyond the round trip) and pings that went unanswered are lost packets.
TEST(Decide, LossSeenByTheRunOutranksDistance) {
  const std::string lossTitle = "example.com works, but packets to it are being lost";
  // Rows with lossTitle must be read as packet loss. The others look alike but have an innocent
  // explanation, and guard against seeing loss too readily.
  struct LossCase {
    const char* name;
    std::function<void(Findings&)> setup;
    std::string title;
    std::string bodyHas = "";
  } cases[] = {
      // The run the troubleshooter got wrong: the page's connect waited for a resent SYN,
      // and three pings of four went unanswered.
      {"a connect of 1 s and three pings lost",
       [](Findings& f) {
         // Connects of 1032 and 1030 ms, plus the page's own 1032 ms, make 3 late connections of 4
         // against a 30 ms round trip: about one second extra each, the time of one resend.
         f.TCP = {true, 1032, 3, 0, false, {1032, 31, 1030}};
         f.HTTP.ConnectMS = 1032;
         // Answers received, pings sent and the round trip in ms: one of four came back.
         f.Ping = {1, 4, 30};
       },
       lossTitle,
       "3 of 4 pings went unanswered and 3 of 4 connections took 1.0 s or more where a round "
       "trip takes 30 ms. Each lost packet"},
      {"one connect at 3 s is enough when it is what reads as distance",
       [](Findings& f) {
         // The listed connects are all near 40 ms; only the headline time and the page's connect
         // are late, by 3041 - 40 = 3001 ms. Without the loss rule that headline time would be
         // taken for distance.
         f.TCP = {true, 3041, 3, 0, false, {41, 43, 40}};
         f.HTTP.ConnectMS = 3041;
         f.Ping = {4, 4, 40};
       },
       lossTitle, "A connection took 3.0 s where a round trip takes 40 ms"},
      {"connects that timed out beside ones that worked",
       [](Findings& f) { f.TCP = {true, 20, 3, 2, false, {20}}; }, lossTitle,
       "2 of 3 connection attempts timed out"},
      {"probes lost at the traced destination",
       [](Findings& f) {
         auto& end = f.Route.Hops.back();
         // Loss at the destination itself, 9 of 60 or 15%, can't be put down to a router that
         // merely answers few probes.
         end.Sent = 60;
         end.Lost = 9;
         end.LossPct = 15;
       },
       lossTitle, "9 of 60 route probes to the site were lost"},
      {"the monitor's last minute names the router",
       [](Findings& f) {
         // Two of four pings are missing, which is where the suspicion comes from; the monitor's
         // figures then add where the loss may be. 2 of 60 packets is 3.3%, printed as 3%.
         f.Ping = {2, 4, 20};
         f.Loc.GwSent = 60;
         f.Loc.GwRecv = 58;
         f.Loc.GwLossPct = 3.3;
       },
       lossTitle, "Monitor sees 3% of packets to your router lost over the last minute"},
      {"a lost packet slows the server's answer too",
       [](Findings& f) {
         f.TCP = {true, 1022, 3, 0, false, {1022, 21, 1025}};
         // Without the late connects this would be a slow server: 4 × 1022 = 4088, just under the
         // 4100 ms wait. No pings are given, so the 21 ms connect is the hint of the real round
         // trip.
         f.HTTP.WaitMS = 4100;
       },
       lossTitle},
      // Far away is far away: every answer takes the same long round trip.
      {"a far site whose pings all come back",
       [](Findings& f) {
         // All connects lie within 4 ms of the 348 ms ping, so there is no resend hidden in them
         // and the time is plain distance.
         f.TCP = {true, 350, 3, 0, false, {352, 350, 349}};
         f.HTTP.ConnectMS = 350;
         f.Ping = {4, 4, 348};
       },
       "example.com works, but it's far away or the route is slow"},
      {"a satellite link a second away",
       [](Findings& f) {
         // Over a second, yet only 9 ms more than the ping. A connect counts as late by what it
         // takes beyond the round trip, never by its length alone.
         f.TCP = {true, 1010, 3, 0, false, {1010, 1004, 1012}};
         f.HTTP.ConnectMS = 1010;
         f.Ping = {4, 4, 1001};
       },
       "example.com works, but it's far away or the route is slow"},
      {"one unanswered ping is chance",
       [](Findings& f) {
         // One missing answer of four is not enough for a loss verdict while every connect was
         // quick.
         f.Ping = {3, 4, 20};
       },
       "example.com is reachable from your connection"},
      {"a site that ignores ping is not losing anything",
       [](Findings& f) {
         // With no answer at all there is nothing to tell loss from a site that drops pings, and
         // the connects worked, so the pings are left out of the verdict.
         f.Ping = {0, 4, 0};
       },
       "example.com is reachable from your connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = healthy();
    c.setup(f);
    auto [v, route] = decide(f);
    EXPECT_EQ(v.Title, c.title) << v.Body;
    // The loss verdict has one level, route flag and key sentence for all its rows, so these are
    // checked here and not repeated in the table.
    if (c.title == lossTitle) {
      EXPECT_EQ(v.Level, "bad");
      EXPECT_TRUE(route);
      EXPECT_THAT(v.Body, testing::HasSubstr("that's packet loss, not distance"));
    }
    if (!c.bodyHas.empty()) {
      EXPECT_THAT(v.Body, testing::HasSubstr(c.bodyHas));
    }
  }
}

// "No packet loss was detected along the route" only above a route where no hop lost one.
TEST(Decide, EverythingPassedNamesACleanRouteOnly) {
  auto f = healthy();
  auto [clean, r1] = decide(f);
  EXPECT_THAT(clean.Body, testing::HasSubstr("No packet loss was detected along the route."));
  // Hop 2 lost 7 of its 10 probes while the hops behind it lost none, so the traffic does get
  // through and LossFrom stays unset. The verdict remains good, but the sentence about a route
  // without loss would be untrue and has to go.
  f.Route.Hops[1].Lost = 7;
  f.Route.Hops[1].LossPct = 70;
  auto [limited, r2] = decide(f);
  EXPECT_EQ(limited.Title, "example.com is reachable from your connection");
  EXPECT_THAT(limited.Body, testing::Not(testing::HasSubstr("No packet loss")));
}

}  // namespace
}  // namespace velora::diagnose
