// The whole document over a small store: which sections appear, what they say, and what
// is left out when the data is missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>

#include "../base/portable.h"
#include "base/clock.h"
#include "report/report.h"
#include "store/store.h"

namespace velora::report {
namespace {

// Builds the complete HTML report from a real store in a temporary directory and looks for exact
// fragments of it. Each test writes samples, events or traces, moving a manual clock to the time
// they should carry, and then calls build(), which renders the window that ends at kNow. The
// fixture's Inputs hold what does not come from the store, such as the host name, applications,
// paths, address family and hiding. Tests change those fields before building, and may build
// several times over the same store to compare the results.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));  // Jan 15 2027 08:00 UTC

// The store keeps using clock_ after it is opened, so clock_ is declared before st_ and outlives
// it. in_.st is a plain pointer into st_ and owns nothing.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report prints local times, so the zone is fixed before anything is formatted; tzset
    // makes the C library take up the new value.
    test::setEnv("TZ", "UTC0");
    tzset();
    dir_ = test::makeTempDir("velora-report");
    ASSERT_FALSE(dir_.empty());
    // The store opens two hours before kNow, outside the one-hour window that build() uses by
    // default. Tests then move the clock with at().
    clock_.set(kNow - 2h);
    auto st = store::Store::Open(dir_ + "/agent.db", clock_);
    ASSERT_TRUE(st) << st.error().text();
    st_ = *st;
    in_.st = st_.get();
    in_.now = kNow;
    // The angle brackets make the host name a check of HTML escaping as well.
    in_.hostName = "Kitchen-PC <2>";
  }
  void TearDown() override {
    (void)st_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Gives the id under which samples for this kind and address are written. The kind decides where
  // they show up in the report: "gateway", "isp_hop", "dns_google", or "app_" and "path_" followed
  // by the configured id. It returns a value, so it cannot use ASSERT and falls back to 0 after
  // recording the failure.
  int64_t target(const std::string& kind, const std::string& addr) {
    auto id = st_->TargetID(kind, addr);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // n pings every 10 s ending just before now, every lossEvery-th one lost (0: none).
  void pings(const std::string& kind, int n, Duration rtt, int lossEvery = 0) {
    const int64_t id = target(kind, kind + "-addr");
    for (int i = 0; i < n; ++i) {
      // Index 0 counts as a multiple, so the oldest ping is lost whenever lossEvery is set. With n
      // = 300 and lossEvery = 33 the lost ones are 0, 33, … 297, which makes 10.
      const bool ok = lossEvery == 0 || i % lossEvery != 0;
      // Sample times run from kNow − 10 s × n to kNow − 10 s and do not depend on clock_. 300
      // pings reach back 50 minutes and still fit the one-hour window. A failed ASSERT leaves this
      // helper but not the calling test.
      ASSERT_FALSE(st_->WritePingAt(kNow - 10s * (n - i), id, rtt, ok));
    }
  }
  // Sets the time that the next store write without its own timestamp will carry.
  void at(SysTime t) { clock_.set(t); }

  std::string build(int minutes = 60) { return buildReport(in_, minutes); }

  std::string dir_;
  ManualClock clock_;
  std::shared_ptr<store::Store> st_;
  Inputs in_;
};

bool has(const std::string& doc, const std::string& what) {
  return doc.find(what) != std::string::npos;
}

TEST_F(ReportTest, AnEmptyStoreStillGivesTheWholeDocument) {
  const std::string doc = build(15);
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(has(doc, "<title>Velora Monitor report</title>"));
  EXPECT_TRUE(has(doc, "<h1>Velora Monitor — network report</h1>"));
#ifdef _WIN32
  // The zone's name is the C runtime's reading of TZ (Wine's keeps two letters of it).
  const std::string zone = formatLocal(kNow, "%Z");
#else
  const std::string zone = "UTC";
#endif
  EXPECT_TRUE(has(doc, "Window: <b>last 15 minutes</b> (Jan 15 07:45 → Jan 15 08:00 " + zone +
                           ") · Machine: Kitchen-PC &lt;2&gt;"))
      << doc.substr(0, 3000);
  // The router row is present even without samples and shows zeros, while the ISP row is left out
  // until it has data.
  EXPECT_TRUE(has(doc, "<td>Router (gateway)</td><td>0.0 ms</td><td>0.00%</td><td>0</td>"));
  EXPECT_FALSE(has(doc, "<td>ISP first hop</td>"));
  EXPECT_TRUE(has(doc,
                  "<h2>Latency over time</h2>\n<div class=\"meta\">No samples in this "
                  "window.</div>"));
  EXPECT_TRUE(has(doc, "<h2>Detected events</h2>\n<div class=\"meta\">None in this window."));
  EXPECT_FALSE(has(doc, "Monitored applications"));
  EXPECT_FALSE(has(doc, "Network path —"));
  EXPECT_TRUE(has(doc, "Loss at a middle hop only matters if it persists"));
  EXPECT_TRUE(has(doc, "Google 8.8.8.8, Cloudflare 1.1.1.1 and Quad9 9.9.9.9 (over IPv4)"));
  EXPECT_TRUE(has(doc, "<b>Velora Monitor</b> 0.4.7 — free for Mac, Windows and Linux at"));
  EXPECT_TRUE(doc.ends_with("</body></html>\n"));
  // Self-contained: nothing is loaded from anywhere.
  EXPECT_FALSE(has(doc, "<script"));
  EXPECT_FALSE(has(doc, "src="));
  EXPECT_FALSE(has(doc, "<link"));
}

TEST_F(ReportTest, BenignFirstHopLossIsANoteNotAFault) {
  pings("gateway", 300, 3ms);
  // The end-to-end path loses just 0.5 %, so the higher loss at the first hop is explained in a
  // note and its cell gets no "bad" class.
  pings("isp_hop", 300, 8ms, 33);       // 10 of 300 lost: 3.33 %
  pings("dns_google", 200, 20ms, 200);  // 1 of 200: 0.5 %
  const std::string doc = build();
  EXPECT_TRUE(has(doc, "<td>ISP first hop</td><td>8.0 ms</td><td>3.33%</td><td>300</td>")) << doc;
  // One anchor with samples is enough to fill this row; the other two have none here.
  EXPECT_TRUE(has(doc, "<td>Internet (best of 3 anchors)</td><td>20.0 ms</td><td>0.50%</td>"));
  EXPECT_TRUE(has(doc,
                  "The ISP first hop shows 3.33% loss while the end-to-end internet path "
                  "lost 0.50%."));
  EXPECT_FALSE(has(doc, "Real-time (UDP)"));
  EXPECT_FALSE(has(doc, "<h2>Call quality"));
}

TEST_F(ReportTest, JudgedLossIsRedAndATunnelRenamesTheFirstHop) {
  // Here the internet path loses 4 % too, so the first hop's 5 % is judged as real loss: the cell
  // turns red and the explaining note is absent.
  pings("isp_hop", 100, 8ms, 20);      // 5 %
  pings("dns_google", 100, 20ms, 25);  // 4 %
  in_.viaVPN = true;
  const std::string doc = build();
  EXPECT_TRUE(has(doc,
                  "<td>First hop past this computer (VPN on now)</td><td>8.0 ms</td><td "
                  "class=\"bad\">5.00%</td>"))
      << doc;
  EXPECT_FALSE(has(doc, "The ISP first hop shows"));
}

TEST_F(ReportTest, RealTimeRowAndCallQualityCharts) {
  for (int i = 0; i < 10; ++i) {
    at(kNow - 30min + 30s * i);
    // Ten reports of 15 packets make 150 sent. The fourth receives 12, so 3 are lost, and 3 / 150
    // gives the 2.00 % expected below.
    ASSERT_FALSE(st_->WriteUDPStats("sjc", 15, i == 3 ? 12 : 15, 30ms, 40ms, 2ms));
  }
  const std::string doc = build();
  EXPECT_TRUE(has(doc,
                  "<td>Real-time (UDP) to the SJC test server</td><td>30.0 ms</td><td "
                  "class=\"bad\">2.00%</td><td>150</td>"))
      << doc;
  EXPECT_TRUE(has(doc, "<h2>Call quality — real-time (UDP) packet loss over time</h2>\n<svg"));
  EXPECT_TRUE(has(doc, "<h2>Call quality — real-time (UDP) jitter over time</h2>\n<svg"));
}

TEST_F(ReportTest, WifiChartAndFigures) {
  for (int i = 0; i < 20; ++i) {
    at(kNow - 20min + 30s * i);
    // The signal alternates between −60 and −62 dBm, which averages to −61. The first DNS lookup
    // fails, hence 19 of 20.
    ASSERT_FALSE(st_->WriteWifi(true, "home", "aa:bb", -60 - (i % 2) * 2, 0, 36, "5GHz", 400));
    ASSERT_FALSE(st_->WriteDNS(i != 0, 20));
  }
  const std::string doc = build();
  EXPECT_TRUE(has(doc, "<h2>Wi-Fi signal strength over time</h2>")) << doc;
  EXPECT_TRUE(has(doc, "Closer to 0 is stronger: above −60 dBm excellent"));
  EXPECT_TRUE(has(doc, "DNS: 19/20 lookups ok, avg 20 ms · Wi-Fi signal avg: -61 dBm"));
}

TEST_F(ReportTest, EventsGroupedWorstFirst) {
  // Raised before the window and still active: not in the table.
  at(kNow - 3h);
  ASSERT_TRUE(st_->RaiseEvent("dns_slow", "warn", "DNS is slow.", "old"));
  // Raises an event at the given age and, with a duration, clears it again by its kind. The calls
  // below run from oldest to newest and clear each kind before raising it again, so the clock
  // moves forward through them.
  auto raise = [&](const char* kind, const char* sev, const char* title, const char* detail,
                   Duration ago, std::optional<Duration> lasted) {
    at(kNow - ago);
    ASSERT_TRUE(st_->RaiseEvent(kind, sev, title, detail));
    if (lasted) {
      at(kNow - ago + *lasted);
      ASSERT_TRUE(st_->ClearEvent(kind));
    }
  };
  raise("wifi_weak", "warn", "Wi-Fi signal is weak.", "first <detail>", 50min, 10min);
  raise("router_loss", "bad", "Your router is dropping packets.", "router", 35min, 20s);
  raise("wifi_weak", "warn", "Wi-Fi signal is weak.", "second", 30min, 5min);
  raise("wifi_weak", "warn", "Wi-Fi signal is weak.", "newest", 10min, std::nullopt);
  const std::string doc = build();
  const auto router = doc.find("<tr><td>Your router is dropping packets.");
  const auto wifi = doc.find("<tr><td>Wi-Fi signal is weak.");
  ASSERT_NE(router, std::string::npos) << doc;
  ASSERT_NE(wifi, std::string::npos);
  // "bad" goes above "warn" even though the router event happened once and the Wi-Fi event three
  // times.
  EXPECT_LT(router, wifi);
  EXPECT_TRUE(has(doc,
                  "<td class=\"bad\">bad</td><td>1</td><td>Jan 15 07:25</td><td>Jan 15 "
                  "07:25</td><td>&lt; 1m</td>"))
      << doc.substr(router, 400);
  // The three Wi-Fi events add up to 10 + 5 + 10 = 25 minutes, the last one running until kNow.
  // First and last are start times, 50 and 10 minutes before 08:00.
  EXPECT_TRUE(has(doc,
                  "<tr><td>Wi-Fi signal is weak.<div class=\"note\">newest</div></td><td>"
                  "warn</td><td>3</td><td>Jan 15 07:10</td><td>Jan 15 07:50</td><td>25m "
                  "(still active)</td></tr>"))
      << doc;
  EXPECT_FALSE(has(doc, "DNS is slow."));
  EXPECT_TRUE(has(doc,
                  "4 events of 2 kinds in this window, grouped; the latest detail is shown "
                  "under each."));
  EXPECT_TRUE(has(doc, "<thead><tr><th>What happened</th><th>Severity</th><th>Times</th>"));
}

TEST_F(ReportTest, ApplicationsAndPaths) {
  in_.apps = {{"a3", "Single", "icmp", "Ping · single.example"},
              {"a1", "R&D <wiki>", "http", "HTTPS · wiki.example"},
              {"a2", "Mail", "tcp", "TCP 993 · mail.example"}};
  in_.paths = {{"p1", "vpn.example.net", "udp"}};
  // Of 60 pings, numbers 0, 20 and 40 are lost, leaving 57 answered, or 95.0 %. The HTTP checks
  // written below do not enter that figure: 67 of 70 would be 95.7 %.
  pings("app_a1", 60, 45ms, 20);  // 5 % lost
  pings("app_a3", 1, 12ms);
  const int64_t wiki = target("app_a1", "app_a1-addr");
  for (int i = 0; i < 10; ++i) {
    at(kNow - 40min + 1min * i);
    // Phase times are in microseconds, so 5000 appears as 5.0 ms. Every other check passes −1 for
    // two of the values, and the phase chart must still show its transfer part.
    ASSERT_FALSE(st_->WriteAppHTTP(wiki, 5000, 15000, 25000, 60000, i % 2 ? 100000 : -1, 105000,
                                   i % 2 ? 205000 : -1, 200, true));
  }
  const int64_t google = target("dns_google", "8.8.8.8");
  const int64_t vpn = target("path_p1", "vpn.example.net");
  for (int round = 0; round < 3; ++round) {
    at(kNow - 30min + 1min * round);
    for (int h = 1; h <= 5; ++h) {
      // Hops 4 and 5 stay silent in every round, which lets the report fold them into the single
      // row "4–5".
      const bool silent = h >= 4;
      ASSERT_FALSE(st_->WriteTraceHop(google, h, silent ? "" : "203.0.113." + std::to_string(h),
                                      2ms * h, !silent));
      ASSERT_FALSE(
          st_->WriteTraceHop(vpn, h, h == 1 ? "192.168.1.1" : "198.51.100.7", 3ms * h, true));
    }
  }
  const std::string doc = build();
  // Sorted by name in byte order; Mail has no probes and no row.
  const auto rd = doc.find("<tr><td>R&amp;D &lt;wiki&gt;</td><td>HTTPS · wiki.example</td>");
  const auto single = doc.find("<tr><td>Single</td><td>Ping · single.example</td>");
  ASSERT_NE(rd, std::string::npos) << doc;
  ASSERT_NE(single, std::string::npos);
  EXPECT_LT(rd, single);
  EXPECT_FALSE(has(doc, "<td>Mail</td>"));
  EXPECT_TRUE(has(doc,
                  "<td class=\"bad\">95.0%</td><td>45.0 ms</td><td>5.0 ms</td><td>15.0 "
                  "ms</td><td>25.0 ms</td><td>60.0 ms</td></tr>"));
  // This application has a ping but no HTTP phases, so its phase cells show dashes.
  EXPECT_TRUE(has(doc, "<td>100.0%</td><td>12.0 ms</td><td>—</td><td>—</td><td>—</td><td>—</td>"));
  EXPECT_TRUE(has(doc, "<h2>R&amp;D &lt;wiki&gt; — response time over time</h2>\n<svg"));
  EXPECT_TRUE(has(doc, "<h2>R&amp;D &lt;wiki&gt; — phase breakdown over time</h2>\n<svg"));
  EXPECT_TRUE(has(doc, ">transfer</text>"));
  EXPECT_FALSE(has(doc, "Single — response time"));

  EXPECT_TRUE(has(doc, "<h2>Network path — Internet (8.8.8.8) · ICMP</h2>"));
  // No trace was written for this anchor, so it gets no path section.
  EXPECT_FALSE(has(doc, "Network path — Internet (1.1.1.1)"));
  EXPECT_TRUE(has(doc, "<h2>Network path — vpn.example.net · UDP</h2>"));
  EXPECT_TRUE(has(doc,
                  "<td>4–5</td><td>no reply</td><td colspan=\"3\">these routers don't "
                  "answer probes"));
  // The fixture sets no hiding here, so the private address is printed as stored.
  EXPECT_TRUE(has(doc, "<td class=\"mono\">192.168.1.1</td>"));
}

// Hiding works on the report's data: whatever the machine is called, the machine line
// says "this computer", and a name that is also a word of the document's own markup
// ("meta", "page", "head", "td") leaves the markup as it is.
TEST_F(ReportTest, HidingTakesTheNameOutOfTheDataNotTheMarkup) {
  in_.apps = {{"a1", "Mail", "http", "HTTPS · mail.example"}};
  pings("app_a1", 5, 30ms);
  at(kNow - 20min);
  ASSERT_TRUE(st_->RaiseEvent("router_loss", "bad", "Your router is dropping packets.", "router"));
  // Sets the name both as the machine's own and as the one to hide, then renders the unchanged
  // store again. Any difference between two results can therefore come from the name alone.
  auto hidden = [&](const std::string& name) {
    in_.hostName = name;
    in_.hide = Hiding{name, {}};
    return build();
  };
  // The same document, to the byte, whatever the name.
  const std::string expected = hidden("Kitchen-PC");
  EXPECT_TRUE(has(expected, "· Machine: this computer</div>")) << expected.substr(0, 3000);
  // The list mixes tag names, class names, an entity name, visible labels and the version number.
  // Replacing text in the finished HTML would damage the document for such names, so a
  // byte-for-byte comparison catches it.
  for (const char* name : {"web", "page", "meta", "head", "td", "PC", "b", "a", "class", "svg",
                           "amp", "bad", "Machine", "Window", "Internet", "Velora", "0.4.7"})
    EXPECT_EQ(hidden(name), expected) << name;

  // Where the data names the machine, it says "this computer" (a name of at least 3
  // bytes, standing alone, in any case).
  in_.paths = {{"p1", "web", "icmp"}};
  const int64_t path = target("path_p1", "web");
  at(kNow - 10min);
  ASSERT_FALSE(st_->WriteTraceHop(path, 1, "192.168.1.1", 2ms, true));
  ASSERT_FALSE(st_->WriteTraceHop(path, 2, "fd00::1", 2ms, true));
  ASSERT_FALSE(st_->WriteTraceHop(path, 3, "203.0.113.9", 2ms, true));
  ASSERT_TRUE(st_->RaiseEvent("wifi_weak", "warn", "Wi-Fi signal is weak.",
                              "WEB lost its Wi-Fi; the website, web-2 and web.lan did not"));
  const std::string doc = hidden("web");
  EXPECT_TRUE(has(doc, "<h2>Network path — this computer · ICMP</h2>")) << doc;
  // "WEB" matches regardless of case and "web.lan" has its first label replaced. "website" and
  // "web-2" stay, since a following letter or hyphen makes them different names.
  EXPECT_TRUE(has(doc,
                  "<div class=\"note\">this computer lost its Wi-Fi; the website, web-2 and "
                  "this computer.lan did not</div>"));
  // Hiding also covers the private hops, IPv4 and IPv6 alike, while the public hop keeps its
  // address.
  EXPECT_TRUE(has(doc, "<td class=\"mono\">private address</td>"));
  EXPECT_TRUE(has(doc, "<td class=\"mono\">203.0.113.9</td>"));
  EXPECT_FALSE(has(doc, "192.168.1.1"));
  EXPECT_FALSE(has(doc, "fd00::1"));

  // Not hidden: the name and the addresses as they are.
  in_.hide.reset();
  in_.hostName = "web";
  const std::string plain = build();
  EXPECT_TRUE(has(plain, "· Machine: web</div>"));
  EXPECT_TRUE(has(plain, "<td class=\"mono\">192.168.1.1</td>"));
}

TEST_F(ReportTest, IPv6AnchorsInTheFooterAndPaths) {
  // The family selects the wording of the footer; the address in the path heading is the one the
  // target was stored with.
  in_.family = 6;
  const int64_t cf = target("dns_cf", "2606:4700:4700::1111");
  at(kNow - 5min);
  ASSERT_FALSE(st_->WriteTraceHop(cf, 1, "2606:4700:4700::1111", 5ms, true));
  const std::string doc = build();
  EXPECT_TRUE(has(doc, "<h2>Network path — Internet (2606:4700:4700::1111) · ICMP</h2>")) << doc;
  EXPECT_TRUE(has(doc, "(over IPv6)"));
}

TEST_F(ReportTest, SevenDayWindowUsesFiveMinuteBuckets) {
  // Two samples 4 minutes apart: one line at 30 s steps would be cut, at 300 s it is not.
  const int64_t gw = target("gateway", "gw");
  // The samples are ten minutes apart: two steps of 300 s, but twenty steps of 30 s.
  ASSERT_FALSE(st_->WritePingAt(kNow - 20min, gw, 3ms, true));
  ASSERT_FALSE(st_->WritePingAt(kNow - 10min, gw, 3ms, true));
  const std::string week = build(10080);
  EXPECT_TRUE(has(week, "Window: <b>last 7 days</b>"));
  const auto latency = week.find("<h2>Latency over time</h2>");
  const auto loss = week.find("<h2>Internet packet loss");
  ASSERT_NE(latency, std::string::npos);
  // The search is limited to the text between the two headings, so a line drawn in another chart
  // cannot satisfy it.
  EXPECT_NE(week.substr(latency, loss - latency).find("<polyline"), std::string::npos);
  const std::string hour = build(60);
  const auto l2 = hour.find("<h2>Latency over time</h2>");
  // The same two samples in the one-hour window are too many steps apart to be joined, so the
  // chart has no line.
  EXPECT_EQ(hour.substr(l2, hour.find("<h2>Internet packet loss") - l2).find("<polyline"),
            std::string::npos);
}

}  // namespace
}  // namespace velora::report
