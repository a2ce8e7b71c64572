/*
 * Checks the sentences and states that the diagnosis shows for each step, from address classes and
 * number formatting up to the local, DNS, connection, TLS, HTTP and route lines. Most tests fill a
 * result struct by hand, pass it to one of the state functions, and compare the returned pair: a
 * state such as "ok", "warn", "bad" or "skip", and the exact text. The results are built in
 * memory, so the numbers in a case can sit right on a threshold. The expected strings fix wording,
 * rounding and separators, so a change of phrase in a state function must be made here too. The
 * last part also runs findLossStart, so that the route line is tested on a loss start computed
 * from per-hop counts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "answers.h"
#include "base/text.h"
#include "diagnose/route.h"
#include "diagnose/steps.h"

namespace velora::diagnose {
namespace {

using fixtures::answer;
using fixtures::ip;
using fixtures::notFound;

TEST(AddressClasses, Table) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // address, Private, Sinkhole
      {"10.1.2.3", true, false},        {"172.16.0.1", true, false},
      {"172.32.0.1", false, false},     {"192.168.1.1", true, false},
      {"169.254.1.1", true, false},     {"fe80::1", true, false},
      {"fd00::1", true, false},         {"100.64.0.1", true, false},
      {"100.127.255.254", true, false}, {"100.63.255.255", false, false},
      {"100.128.0.1", false, false},    {"8.8.8.8", false, false},
      {"0.0.0.0", false, true},         {"::", false, true},
      {"127.0.0.53", false, true},      {"::1", false, true},
  };
  for (auto [s, priv, sink] : cases) {
    // Adds the address to a failure message, since the loop reports the same source line for each
    // row.
    SCOPED_TRACE(s);
    EXPECT_EQ(Private(ip(s)), priv);
    EXPECT_EQ(Sinkhole(ip(s)), sink);
  }
  EXPECT_TRUE(answer({"0.0.0.0"}).sinkholed());
  EXPECT_FALSE(answer({"0.0.0.0"}).isPrivate());
  EXPECT_FALSE(answer({"10.1.2.3", "8.8.4.4"}).isPrivate());
  EXPECT_FALSE(answer({"10.1.2.3", "8.8.4.4"}).sinkholed());
}

TEST(Records, SmallHelpers) {
  EXPECT_EQ(plural(1, "hop"), "1 hop");
  EXPECT_EQ(plural(0, "hop"), "0 hops");
  // Below 1000 the time is shown in whole milliseconds; from exactly 1000 it switches to seconds
  // with one decimal.
  EXPECT_EQ(fmtMS(999.4), "999 ms");
  EXPECT_EQ(fmtMS(1000), "1.0 s");
  EXPECT_EQ(fmtMS(3500), "3.5 s");
  // With an even count the upper of the two middle values is taken, not their mean, so 20 and 40
  // give 40. The input need not be sorted, and an empty list gives 0.
  EXPECT_EQ(median({20, 40}), 40);
  EXPECT_EQ(median({30, 10, 20}), 20);
  EXPECT_EQ(median({}), 0);
  // Rounds to a tenth of a millisecond: 12.345 goes down to 12.3 and 12.350 up to 12.4. EXPECT_EQ
  // compares the doubles exactly, so the rounded value has to be the same double as the literal.
  EXPECT_EQ(msOf(std::chrono::microseconds(12345)), 12.3);
  EXPECT_EQ(msOf(std::chrono::microseconds(12350)), 12.4);
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b and c");
}

// An unanswering router is excused only while the internet pings look good: 1% internet loss keeps
// it "silent", 3% does not. PingOnly lifts that condition, and the same 3% counts as silent again.
TEST(Local, RouterSilent) {
  Local l;
  l.GwSent = 25;
  l.InetSent = 40;
  l.InetLossPct = 1;
  EXPECT_TRUE(l.routerSilent());
  l.InetLossPct = 3;
  EXPECT_FALSE(l.routerSilent());
  l.PingOnly = true;
  EXPECT_TRUE(l.routerSilent());
}

struct LocalCase {
  const char* name;
  Local l;
  std::string state, detail;
};

TEST(StepTexts, Local) {
  // Healthy baseline that each block copies and then spoils in one respect, so a changed state can
  // be traced to that respect. The loss fields are left alone and print as 0.0% in the "clean"
  // case.
  auto base = [] {
    Local l;
    l.GwSent = 60;
    l.GwRecv = 60;
    l.GwAvgMS = 2;
    l.InetSent = 60;
    l.InetAvgMS = 14;
    return l;
  };
  std::vector<LocalCase> cases;
  {
    // Two separate reasons lead to "skip", and both win over the 50% router loss set here: first
    // WarmingUp with 15 pings, then only 9 pings with WarmingUp off. LocalCase holds its Local by
    // value, so changing l after the first push_back leaves the stored case as it was.
    auto l = base();
    l.GwSent = 15;
    l.GwLossPct = 50;
    l.WarmingUp = true;
    cases.push_back(
        {"warming up", l, "skip", "Monitor started less than 2 minutes ago — not enough data yet"});
    l.WarmingUp = false;
    l.GwSent = 9;
    cases.push_back(
        {"nine pings", l, "skip", "Monitor started less than 2 minutes ago — not enough data yet"});
  }
  cases.push_back({"clean", base(), "ok", "Router 2 ms · 0.0% loss · internet 14 ms · 0.0% loss"});
  {
    // All 30 router pings are lost, yet the state is "ok" because the internet side is clean. The
    // text then replaces the router's time and loss with an explanation instead of showing 100%
    // loss.
    auto l = base();
    l.GwSent = 30;
    l.GwRecv = 0;
    l.GwLossPct = 100;
    cases.push_back({"silent router", l, "ok",
                     "Router doesn't answer ping (normal with a VPN or some routers) · internet "
                     "14 ms · 0.0% loss"});
  }
  {
    auto l = base();
    l.GwLossPct = 8;
    cases.push_back(
        {"router loss", l, "bad", "Router 2 ms · 8.0% loss · internet 14 ms · 0.0% loss"});
  }
  {
    auto l = base();
    l.InetLossPct = 6;
    cases.push_back(
        {"internet loss", l, "bad", "Router 2 ms · 0.0% loss · internet 14 ms · 6.0% loss"});
    // Same 6% loss and the same text as the case before, but PingOnly turns "bad" into "ok".
    l.PingOnly = true;
    cases.push_back(
        {"ping-only loss", l, "ok", "Router 2 ms · 0.0% loss · internet 14 ms · 6.0% loss"});
  }
  {
    auto l = base();
    l.WifiConnected = true;
    // The weak-signal limit includes -75 dBm: that value gives "warn" and the "(weak)" suffix,
    // while -74 is still "ok". The Wi-Fi part is appended only in these cases, where WifiConnected
    // is set.
    l.RSSI = -75;
    cases.push_back(
        {"weak wifi", l, "warn",
         "Router 2 ms · 0.0% loss · internet 14 ms · 0.0% loss · Wi-Fi -75 dBm (weak)"});
    l.RSSI = -74;
    cases.push_back({"fine wifi", l, "ok",
                     "Router 2 ms · 0.0% loss · internet 14 ms · 0.0% loss · Wi-Fi -74 dBm"});
  }
  {
    auto l = base();
    // Small router loss has its own level: 1% gives "warn", where the 8% above gives "bad".
    l.GwLossPct = 1;
    cases.push_back(
        {"slight loss", l, "warn", "Router 2 ms · 1.0% loss · internet 14 ms · 0.0% loss"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, d] = localState(c.l);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(d, c.detail);
  }
}

// The detail has two shapes. When the system resolver is at odds with the public ones, or the
// lookups fail without agreement, all three answers are listed side by side; otherwise a single
// sentence about the name is enough. An internal address that the public servers don't know is
// "ok", since such names exist only on their own network.
TEST(StepTexts, DNS) {
  DNSAnswer timedOut;
  // An error text stands for a lookup that failed, as opposed to a server that replied that the
  // name isn't there. The difference decides the last two cases: three notFound answers allow
  // "doesn't exist", but with two timeouts among them the text only lists what each server said.
  timedOut.Err = "no answer (timed out)";
  struct Case {
    const char* name;
    // Order matters: the system's answer comes first, then Cloudflare's, then Google's, as in the
    // call to dnsState and in the printed line.
    DNSAnswer sys, cf, g;
    std::string state, detail;
  } cases[] = {
      {"sinkhole", answer({"0.0.0.0"}), answer({"93.184.216.34"}), answer({"93.184.216.34"}), "bad",
       "Your DNS → 0.0.0.0 · Cloudflare → 93.184.216.34 · Google → 93.184.216.34"},
      {"system timed out", timedOut, answer({"93.184.216.34"}), notFound(), "bad",
       "Your DNS → no answer (timed out) · Cloudflare → 93.184.216.34 · Google → name not found"},
      {"three addresses", answer({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), answer({"192.0.2.1"}),
       answer({"192.0.2.1"}), "ok", "example.com → 192.0.2.1, 192.0.2.2, … in 12 ms"},
      {"slow", answer({"192.0.2.1"}, 500), answer({"192.0.2.1"}), answer({"192.0.2.1"}), "warn",
       "example.com → 192.0.2.1 in 500 ms (slow)"},
      {"internal", answer({"10.0.0.5"}), notFound(), notFound(), "ok",
       "example.com → 10.0.0.5 — an internal address (only works on this network or VPN)"},
      {"nowhere", notFound(), notFound(), notFound(), "bad",
       "example.com doesn't exist — every DNS server says so"},
      {"all failing", timedOut, timedOut, notFound(), "bad",
       "Your DNS → no answer (timed out) · Cloudflare → no answer (timed out) · Google → name not "
       "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, d] = dnsState("example.com", c.sys, c.cf, c.g);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(d, c.detail);
  }
}

TEST(StepTexts, Conn) {
  Target t;
  // Supplies the port number printed in the texts.
  t.Port = 443;
  // The values are, in order: success, milliseconds, tries, failed tries, and whether the port
  // refused. Thus flaky reads as connected in 25 ms with 1 of 3 tries failed, and the last flag
  // alone separates "refused the connection" from "didn't answer".
  TCPResult ok{true, 20, 3, 0, false};
  TCPResult refused{false, 0, 1, 1, true};
  TCPResult silent{false, 0, 3, 3, false};
  TCPResult flaky{true, 25, 3, 1, false};
  struct Case {
    const char* name;
    TCPResult tcp;
    int replies, sent;
    // The time shown comes from this value and not from the TCPResult: "exactly 300" passes a
    // result of 20 ms with 300 here and expects "300 ms (slow)", which also shows that the limit
    // is inclusive.
    double ms;
    // Left empty when no second port was tried. Otherwise it carries the outcome of both ports; in
    // "fallback used" the tcp argument is already the successful second connection, so the refusal
    // on 443 can come only from here.
    PortFallback f;
    std::string state, detail;
  } cases[] = {
      {"clean", ok, 4, 4, 20, {}, "ok", "TCP connection on port 443 in 20 ms"},
      {"some pings",
       ok,
       3,
       4,
       20,
       {},
       "ok",
       "TCP connection on port 443 in 20 ms · ping 3 of 4 answered"},
      {"no pings",
       ok,
       0,
       4,
       20,
       {},
       "ok",
       "TCP connection on port 443 in 20 ms · doesn't answer ping (many sites don't — not a "
       "problem)"},
      {"exactly 300", ok, 4, 4, 300, {}, "warn", "TCP connection on port 443 in 300 ms (slow)"},
      {"flaky",
       flaky,
       4,
       4,
       25,
       {},
       "warn",
       "TCP connection on port 443 in 25 ms, but 1 of 3 tries failed"},
      {"refused", refused, 4, 4, 0, {}, "bad", "Port 443 refused the connection"},
      {"silent", silent, 0, 4, 0, {}, "bad", "Port 443 didn't answer (3 tries timed out)"},
      {"fallback used",
       ok,
       4,
       4,
       20,
       {true, true, refused, ok},
       "warn",
       "Port 443 refused · TCP connection on port 80 in 20 ms (plain web, not secure)"},
      {"fallback failed",
       silent,
       4,
       4,
       0,
       {true, false, silent, refused},
       "bad",
       "Port 443 didn't answer · port 80 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, d] = connState(c.tcp, c.replies, c.sent, c.ms, t, c.f);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(d, c.detail);
  }
}

TEST(StepTexts, TLS) {
  // A fixed clock keeps the month names stable. Sixty days on is the middle of February, far
  // enough from a month's edge that the time zone can't change the printed month.
  SysTime now = fromUnixMs(1765800000000);  // mid December 2025
  TLSResult good;
  good.OK = true;
  good.MS = 31;
  good.Issuer = "Let's Encrypt";
  good.Expires = now + std::chrono::hours(24 * 60);
  TLSResult soon = good;
  // Six days left is inside the one-week warning, so the certificate is still valid but the state
  // is "warn".
  soon.Expires = now + std::chrono::hours(24 * 6);
  TLSResult expired;
  expired.State = "expired";
  // Details are stored in lower case and tlsState capitalizes the first letter. The issuer is
  // added for "expired" but not for "failed", although both set one.
  expired.Detail = "the certificate has expired (on Jan 2, 2025)";
  expired.Issuer = "Old CA";
  TLSResult failed;
  failed.State = "failed";
  failed.Detail = "the secure connection failed";
  failed.Issuer = "Some CA";
  struct Case {
    const char* name;
    bool typed;
    TLSResult tls;
    std::string state, detail;
  } cases[] = {
      {"valid", false, good, "ok",
       "TLS handshake in 31 ms · certificate valid until Feb 2026 · issued by Let's Encrypt"},
      {"address typed", true, good, "ok",
       "TLS handshake in 31 ms (certificate not checked against a name — you entered an address)"},
      {"expires in 6 days", false, soon, "warn",
       "TLS handshake in 31 ms · certificate valid until Dec 2025 · issued by Let's Encrypt — "
       "expires within a week"},
      {"expired", false, expired, "bad",
       "The certificate has expired (on Jan 2, 2025) — issued by Old CA"},
      {"failed", false, failed, "bad", "The secure connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, d] = tlsState(c.typed, c.tls, now);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(d, c.detail);
  }
}

TEST(StepTexts, HTTP) {
  TCPResult tcp{true, 20, 3, 0, false};
  // Builds an answered request. The wait is the server's own time and the total covers the whole
  // request; both go through the same formatting as fmtMS, so 2000 and 2100 print as "2.0 s" and
  // "2.1 s".
  auto resp = [](int status, double wait, double total, std::string loc = "") {
    HTTPResult h;
    h.OK = true;
    h.Attempted = true;
    h.Status = status;
    h.WaitMS = wait;
    h.TotalMS = total;
    h.Location = std::move(loc);
    return h;
  };
  HTTPResult none;
  // Attempted without OK and with an error text: the detail is then just that error with a capital
  // letter, without timings.
  none.Attempted = true;
  none.Err = "no response within 15 seconds";
  const std::string tail = " (connect + secure setup + server; DNS not included)";
  std::string loc70 = "https://example.com/" + std::string(50, 'p');
  struct Case {
    const char* name;
    HTTPResult h;
    std::string state, detail;
  } cases[] = {
      {"200", resp(200, 40, 90), "ok",
       "HTTP 200 · server answered in 40 ms · whole request 90 ms" + tail},
      {"404", resp(404, 40, 90), "warn",
       "HTTP 404 · server answered in 40 ms · whole request 90 ms" + tail},
      {"429", resp(429, 40, 90), "warn",
       "HTTP 429 · server answered in 40 ms · whole request 90 ms" + tail},
      {"503", resp(503, 40, 90), "bad",
       "HTTP 503 · server answered in 40 ms · whole request 90 ms" + tail},
      {"slow", resp(200, 2000, 2100), "warn",
       "HTTP 200 · server answered in 2.0 s · whole request 2.1 s" + tail + " (slow)"},
      {"redirect", resp(302, 30, 80, loc70), "ok",
       "HTTP 302 · redirect received in 30 ms · goes to " + loc70.substr(8, 59) +
           "… · whole request 80 ms" + tail},
      {"no response", none, "bad", "No response within 15 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, d] = httpState(c.h, tcp);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(d, c.detail);
  }
}

// A long redirect target is cut to 59 bytes and "…", never through a character: the cut
// falls on the last character boundary within the 59 bytes.
TEST(StepTexts, RedirectCutKeepsWholeCharacters) {
  TCPResult tcp{true, 20, 3, 0, false};
  const std::string host = "example.com/";  // 12 bytes after the scheme goes
  struct Case {
    const char* name;
    std::string path;   // after "https://example.com/"
    std::string shown;  // what "goes to " shows before " · whole request"
  } cases[] = {
      {"ASCII", std::string(60, 'a'), host + std::string(47, 'a') + "…"},
      // "é" is 2 bytes at 58–59: it would end one byte past the limit.
      {"two-byte across the cut", std::string(46, 'a') + "é" + std::string(10, 'b'),
       host + std::string(46, 'a') + "…"},
      {"two-byte ending at the cut", std::string(45, 'a') + "é" + std::string(10, 'b'),
       host + std::string(45, 'a') + "é" + "…"},
      {"three-byte across the cut", std::string(45, 'a') + "€" + std::string(10, 'b'),
       host + std::string(45, 'a') + "…"},
      {"four-byte across the cut", std::string(44, 'a') + "😀" + std::string(10, 'b'),
       host + std::string(44, 'a') + "…"},
      {"all three-byte",
       [] {
         std::string s;
         for (int i = 0; i < 30; i++) s += "日";
         return s;
       }(),
       [&] {
         std::string s = host;
         // Each "日" takes 3 bytes in UTF-8, so 15 of them after the 12-byte host end at 57.
         for (int i = 0; i < 15; i++) s += "日";  // 12 + 45 bytes; a 16th would reach 60
         return s + "…";
       }()},
      {"exactly 60 bytes stays whole", std::string(48, 'a'), host + std::string(48, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResult h;
    h.OK = true;
    h.Attempted = true;
    h.Status = 301;
    h.WaitMS = 30;
    h.TotalMS = 80;
    h.Location = "https://" + host + c.path;
    auto [s, d] = httpState(h, tcp);
    // Comparing the shown part alone would miss broken bytes elsewhere, so the whole detail is
    // checked as UTF-8 first.
    EXPECT_TRUE(isValidUtf8(d)) << d;
    auto from = d.find("goes to ");
    // ASSERT leaves the test here if the phrase is absent; otherwise the offset below would be
    // computed from npos.
    ASSERT_NE(from, std::string::npos);
    // Skips the 8 bytes of "goes to " so that only the target is compared.
    from += 8;
    EXPECT_EQ(d.substr(from, d.find(" · whole request") - from), c.shown);
  }
}

TEST(StepTexts, Route) {
  RouteResult one;
  // Empty hops are enough, because these texts use only their number. Reached is set for this
  // route alone, which is why the 11-hop one says that the site doesn't answer.
  one.Hops.resize(1);
  one.Reached = true;
  RouteResult silentDest;
  silentDest.Hops.resize(11);
  RouteResult lossy;
  lossy.Hops.resize(9);
  // Set by hand to test the wording alone; 22.2 is printed as 22%.
  lossy.LossFrom = 5;
  lossy.LossPct = 22.2;
  RouteResult none;
  none.Unavailable = true;
  EXPECT_EQ(routeState(one), (StepState{"ok", "1 hop, no packet loss"}));
  EXPECT_EQ(routeState(silentDest),
            (StepState{"ok",
                       "11 hops traced, no loss — the site doesn't answer trace probes "
                       "(common, and not a problem)"}));
  EXPECT_EQ(routeState(lossy),
            (StepState{"bad", "Packet loss starts at hop 5 (22%) and continues to the end"}));
  EXPECT_EQ(routeState(none), (StepState{"skip", "Couldn't trace the route on this computer"}));
}

}  // namespace
}  // namespace velora::diagnose

namespace velora::diagnose {
namespace {

// Builds a route from (sent, lost) pairs, one per hop, numbered from 1. findLossStart runs last,
// on the finished list, so LossFrom is computed and not chosen by the test.
RouteResult traced(std::vector<std::pair<int, int>> sentLost, bool reached = true) {
  RouteResult r;
  int n = 1;
  for (auto [sent, lost] : sentLost) {
    Hop h;
    h.HopNo = n;
    h.Addr = fmt::format("10.0.0.{}", n++);
    h.Sent = sent;
    h.Lost = lost;
    // A hop without probes gets 0% instead of a division by zero; 100.0 keeps the division in
    // floating point, so 11 of 60 gives 18.3 and not 18.
    h.LossPct = sent ? 100.0 * lost / sent : 0;
    r.Hops.push_back(h);
  }
  r.Reached = reached;
  findLossStart(r);
  return r;
}

// The route line sits above the route table: beside a table that shows lost probes it
// never says the route had no loss, and it says where the loss is when it can.
TEST(StepTexts, RouteLineAgreesWithItsTable) {
  // The counts in the texts follow from the pairs: 42 of 60 lost reads "answered 18 of 60", 3 of
  // 10 lost at the last hop reads 30%, and 12 of 60 at hop 1 reads 20%. The last hop decides the
  // state: a middle hop may lose half its probes and the line stays "ok" when the destination lost
  // 0 or 1 of 60.
  struct Case {
    const char* name;
    RouteResult route;
    StepState want;
  } cases[] = {
      {"a clean route", traced({{60, 0}, {60, 0}, {60, 0}}), {"ok", "3 hops, no packet loss"}},
      // Ten probes a hop at 20 % loss: the middle hop lost one, so no start is found.
      {"loss to the end that cannot be placed",
       traced({{10, 3}, {10, 1}, {10, 3}}),
       {"warn",
        "3 hops · 30% of the probes to the destination were lost, but where the loss starts "
        "isn't clear"}},
      {"a router that limits its answers",
       traced({{60, 0}, {60, 42}, {60, 0}}),
       {"ok",
        "3 hops, no loss at the destination — hop 2 answered 18 of 60 probes (routers often "
        "limit their answers; not a problem)"}},
      {"one probe lost at the destination",
       traced({{60, 0}, {60, 30}, {60, 1}}),
       {"ok",
        "3 hops · hop 2 answered 30 of 60 probes — too few lost to the destination to call "
        "it packet loss"}},
      {"a site that ignores trace probes behind a limiting hop",
       traced({{60, 0}, {60, 20}}, false),
       {"ok",
        "2 hops traced — the site doesn't answer trace probes (common, and not a problem); hop "
        "2 answered 40 of 60 probes"}},
      {"loss from the router on",
       traced({{60, 12}, {60, 11}, {60, 13}}),
       {"bad", "Packet loss starts at hop 1 (20%) and continues to the end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = routeState(c.route);
    EXPECT_EQ(got, c.want);
    // A second check, independent of the expected text: it derives from the hops whether the table
    // shows lost probes, so a newly added case is held to the same rule.
    bool tableShowsLoss = false;
    for (const auto& h : c.route.Hops) tableShowsLoss = tableShowsLoss || h.Lost > 0;
    if (tableShowsLoss) {
      EXPECT_EQ(got.second.find("no packet loss"), std::string::npos);
      // The dash is part of the search on purpose: "no loss at the destination —" is a true
      // statement beside a lossy middle hop and must pass, while a bare "no loss —" must not.
      EXPECT_EQ(got.second.find("no loss —"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velora::diagnose
