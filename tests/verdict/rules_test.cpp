/*
 * Checks the table of verdict rules: its order, the inputs at which a rule starts to hold, and the
 * wording of the explanation it gives. The threshold and wording tests start from a healthy
 * snapshot, let a small setter change a few fields, then run either the table's predicates or one
 * rule's text function on the result. Snapshots are filled in by hand, so no store or clock is
 * involved. Order has its own test because the threshold test compares sets, which forget order.
 */
#include "verdict/rules.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velora::verdict {
namespace {

using Kinds = std::set<std::string>;

// A healthy five minutes on Wi-Fi where no rule holds. No TCP or UDP fallback samples, so
// ping loss counts as real loss unless a case adds clean connects.
Snapshot healthy() {
  // Loss percentages and the TCP and UDP counts keep Snapshot's defaults. The 300 probes are well
  // above the 30 that the loss rules ask for, so a case that changes only a percentage still has
  // enough samples to trigger a rule.
  Snapshot s;
  s.GwSent = s.GwRecv = 300;
  s.InetSent = s.InetRecv = 300;
  s.WifiConnected = true;
  s.RSSI = -50;
  s.DNSSent = s.DNSOK = 4;
  s.DNSAvgMS = 20;
  s.GwQuietMS = 2;
  s.GwRTTMS = 3;
  s.MaxCPU = 10;
  s.MaxMem = 50;
  return s;
}

// Runs every predicate instead of stopping at the first match, because several rules may hold at
// once. The set drops table order and would hide two rules that share a kind; TableOrder catches
// both.
Kinds holding(const Snapshot& s) {
  Kinds out;
  for (const auto& r : Rules())
    if (r.When(s)) out.insert(r.Kind);
  return out;
}

// Linear search by kind. A kind that is not in the table throws, so a typing error in a case ends
// the test instead of checking the wrong rule. The result refers into the table, so it is usable
// only as long as the table lives.
const Rule& rule(const std::string& kind) {
  for (const auto& r : Rules())
    if (r.Kind == kind) return r;
  throw std::out_of_range(kind);
}

TEST(Rules, TableOrder) {
  std::vector<std::string> kinds;
  for (const auto& r : Rules()) kinds.push_back(r.Kind);
  // ElementsAre demands the same length as well as the same order, so adding, removing, renaming
  // or moving a rule means changing this list too.
  EXPECT_THAT(kinds, ::testing::ElementsAre(
                         "weak_wifi", "wifi_interference", "isp_loss", "vpn_loss", "router_loss",
                         "outage", "router_unreachable", "router_filtered", "dns_failing",
                         "dns_slow", "link_saturated", "calls_impaired", "ping_ratelimited",
                         "memory_pressure", "machine_overload"));
}

// Each case changes the healthy snapshot and lists every rule that must hold then; every
// other rule must not. Cases come in pairs on either side of a threshold.
TEST(Rules, EachHoldsExactlyAtItsThresholds) {
  using Set = std::function<void(Snapshot&)>;
  // Sets the percentage alone and leaves GwRecv at 300, so the counts do not match it. That works
  // because the loss rules go by the stored percentage. The inner lambda copies pct, which would
  // otherwise be gone by the time the case runs.
  auto gwLoss = [](double pct) { return [pct](Snapshot& s) { s.GwLossPct = pct; }; };
  // Used on both sides of two limits: the internet must lose more than 2 %, and the router less
  // than 1 %, for isp_loss to hold. With 2.1 % and 0.9 % it does; with 2.1 % and 1 % no rule
  // holds, as the router's share is too high to blame the provider and too low for router_loss.
  auto inetLoss = [](double pct) { return [pct](Snapshot& s) { s.InetLossPct = pct; }; };
  // A router that answered none of 30 probes. What lies beyond it then decides the verdict: from 2
  // % internet loss on Wi-Fi it is router_unreachable, below that router_filtered, since traffic
  // is evidently getting through. Total silence is not also reported as router_loss.
  auto routerSilent = [](double inetPct) {
    return [inetPct](Snapshot& s) {
      s.GwSent = 30;
      s.GwRecv = 0;
      s.GwLossPct = 100;
      s.InetSent = 30;
      s.InetLossPct = inetPct;
    };
  };
  // Applies a first and b second, so b wins where they set the same field. Both are captured by
  // copy, which lets calls nest, as in the cases where router, internet and CPU all change.
  auto both = [](Set a, Set b) {
    return [a, b](Snapshot& s) {
      a(s);
      b(s);
    };
  };
  // 30 connects, all completed, are enough to show that lost pings are not lost traffic. Added to
  // a case with heavy ping loss, this swaps isp_loss, vpn_loss or outage for ping_ratelimited.
  auto cleanTCP = [](Snapshot& s) { s.TCPSent = s.TCPOK = 30; };
  struct Case {
    const char* name;
    Set set;
    // The complete set of kinds, not just the one under test. A rule that starts to overlap with
    // another therefore fails here, and a case on the quiet side of a threshold expects an empty
    // set.
    Kinds want;
  } cases[] = {
      {"healthy", [](Snapshot&) {}, {}},

      {"signal -76 dBm", [](Snapshot& s) { s.RSSI = -76; }, {"weak_wifi"}},
      {"signal -75 dBm", [](Snapshot& s) { s.RSSI = -75; }, {}},
      {"weak signal off Wi-Fi",
       [](Snapshot& s) {
         // Weak enough for weak_wifi if Wi-Fi were connected; off Wi-Fi the reading must be
         // ignored.
         s.RSSI = -80;
         s.WifiConnected = false;
       },
       {}},

      {"snr 9", [](Snapshot& s) { s.RSSI = -60, s.Noise = -69; }, {"wifi_interference"}},
      {"snr 10", [](Snapshot& s) { s.RSSI = -60, s.Noise = -70; }, {}},
      {"no noise reading", [](Snapshot& s) { s.RSSI = -60, s.Noise = 0; }, {}},

      {"internet losing 2.1 %", inetLoss(2.1), {"isp_loss"}},
      {"internet losing 2 %", inetLoss(2), {}},
      {"internet losing 2.1 %, router 0.9 %", both(inetLoss(2.1), gwLoss(0.9)), {"isp_loss"}},
      {"internet losing 2.1 %, router 1 %", both(inetLoss(2.1), gwLoss(1)), {}},
      {"internet losing 2.1 % over 29 router probes",
       both(inetLoss(2.1), [](Snapshot& s) { s.GwSent = 29; }),
       {}},
      {"internet losing 2.1 % through a VPN",
       both(inetLoss(2.1), [](Snapshot& s) { s.ViaVPN = true; }),
       {"vpn_loss"}},
      {"internet losing 2 % through a VPN",
       both(inetLoss(2), [](Snapshot& s) { s.ViaVPN = true; }),
       {}},

      {"router losing 2.1 %", gwLoss(2.1), {"router_loss"}},
      {"router losing 2 %", gwLoss(2), {}},
      {"router losing 2.1 % at -70 dBm",
       both(gwLoss(2.1), [](Snapshot& s) { s.RSSI = -70; }),
       {"router_loss"}},
      {"router losing 2.1 % at -71 dBm", both(gwLoss(2.1), [](Snapshot& s) { s.RSSI = -71; }), {}},
      {"router losing 2.1 % on Wi-Fi without a signal reading",
       both(gwLoss(2.1), [](Snapshot& s) { s.RSSI = 0; }),
       {}},
      {"router losing 2.1 % on a cable",
       both(gwLoss(2.1), [](Snapshot& s) { s.WifiConnected = false, s.RSSI = 0; }),
       {"router_loss"}},

      {"nothing beyond the router answers",
       [](Snapshot& s) {
         // Exactly 30 probes, the fewest that count. The received count and the percentage are set
         // separately because nothing derives one from the other here.
         s.InetSent = 30;
         s.InetRecv = 0;
         s.InetLossPct = 100;
       },
       {"outage", "isp_loss"}},
      {"nothing beyond the router answers, 29 probes",
       [](Snapshot& s) {
         // One probe short, and both outage and isp_loss fall away, even with 100 % loss.
         s.InetSent = 29;
         s.InetRecv = 0;
         s.InetLossPct = 100;
       },
       {}},
      {"nothing answers pings but TCP connects",
       both(cleanTCP,
            [](Snapshot& s) {
              // The same total ping loss as in the outage case, but TCP still connects, so neither
              // outage nor isp_loss may hold.
              s.InetSent = 30;
              s.InetRecv = 0;
              s.InetLossPct = 100;
            }),
       {"ping_ratelimited"}},

      {"router silent, internet losing 2 %", routerSilent(2), {"router_unreachable"}},
      {"router silent, internet losing 2 %, on a cable",
       both(routerSilent(2), [](Snapshot& s) { s.WifiConnected = false; }),
       {}},
      {"router silent, internet clean, on Wi-Fi", routerSilent(0), {"router_filtered"}},
      {"router silent, internet losing 1.9 %", routerSilent(1.9), {"router_filtered"}},
      {"router silent, pings filtered beyond it",
       both(routerSilent(25), [](Snapshot& s) { s.TCPSent = s.TCPOK = 20; }),
       {"router_filtered", "ping_ratelimited"}},

      {"4 lookups all failing", [](Snapshot& s) { s.DNSOK = 0; }, {"dns_failing"}},
      {"3 lookups all failing", [](Snapshot& s) { s.DNSSent = 3, s.DNSOK = 0; }, {}},
      {"lookups failing with the internet down",
       [](Snapshot& s) { s.DNSOK = 0, s.InetRecv = 0, s.InetLossPct = 100; },
       {"outage", "isp_loss"}},

      {"lookups averaging 200.1 ms",
       [](Snapshot& s) { s.DNSOK = 1, s.DNSAvgMS = 200.1; },
       {"dns_slow"}},
      {"lookups averaging 200 ms", [](Snapshot& s) { s.DNSAvgMS = 200; }, {}},

      {"a download queueing 26 ms",
       [](Snapshot& s) { s.GwQuietMS = 4, s.GwRTTMS = 30, s.RxMbps = 3; },
       {"link_saturated"}},
      {"a download queueing 16 ms",
       [](Snapshot& s) { s.GwQuietMS = 4, s.GwRTTMS = 20, s.RxMbps = 3; },
       {}},
      {"queueing 26 ms while idle", [](Snapshot& s) { s.GwQuietMS = 4, s.GwRTTMS = 30; }, {}},

      {"calls losing 10 %",
       [](Snapshot& s) { s.UDPSent = 100, s.UDPRecv = 90, s.UDPLossPct = 10; },
       {"calls_impaired"}},
      {"calls losing 9 %",
       [](Snapshot& s) { s.UDPSent = 100, s.UDPRecv = 91, s.UDPLossPct = 9; },
       {}},
      {"call jitter 50.1 ms",
       [](Snapshot& s) { s.UDPSent = s.UDPRecv = 100, s.UDPJitterMS = 50.1; },
       {"calls_impaired"}},
      {"call jitter 50 ms",
       [](Snapshot& s) { s.UDPSent = s.UDPRecv = 100, s.UDPJitterMS = 50; },
       {}},

      {"pings losing 25 %, TCP clean",
       both(cleanTCP, [](Snapshot& s) { s.InetSent = 40, s.InetRecv = 30, s.InetLossPct = 25; }),
       {"ping_ratelimited"}},
      {"pings losing 25 %, TCP clean, through a VPN, machine loaded",
       both(cleanTCP,
            [](Snapshot& s) {
              // Clean TCP brings the real internet loss to zero, so neither vpn_loss nor, despite
              // 99 % CPU, machine_overload holds. The router's own 5 % is judged separately and
              // still counts.
              s.InetSent = 40, s.InetRecv = 30, s.InetLossPct = 25;
              s.ViaVPN = true;
              s.MaxCPU = 99, s.GwLossPct = 5;
            }),
       {"ping_ratelimited", "router_loss"}},
      {"pings losing 25 %, 19 connects",
       [](Snapshot& s) {
         // 19 connects are one too few to clear the path, so the 25 % is taken as real loss.
         s.InetSent = 40, s.InetRecv = 30, s.InetLossPct = 25, s.TCPSent = 19, s.TCPOK = 19;
       },
       {"isp_loss"}},
      {"pings losing 25 %, UDP clean",
       [](Snapshot& s) {
         // Without any TCP samples, 60 UDP packets with no loss recorded are enough to clear the
         // path.
         s.InetSent = 40, s.InetRecv = 30, s.InetLossPct = 25;
         s.UDPSent = s.UDPRecv = 60;
       },
       {"ping_ratelimited"}},

      {"memory at 92.1 %", [](Snapshot& s) { s.MaxMem = 92.1; }, {"memory_pressure"}},
      {"memory at 92 %", [](Snapshot& s) { s.MaxMem = 92; }, {}},

      {"CPU at 90.1 % and every path losing",
       both(both(gwLoss(2.1), inetLoss(2.1)), [](Snapshot& s) { s.MaxCPU = 90.1; }),
       {"router_loss", "machine_overload"}},
      {"CPU at 90 % and every path losing",
       both(both(gwLoss(2.1), inetLoss(2.1)), [](Snapshot& s) { s.MaxCPU = 90; }),
       {"router_loss"}},
      {"memory at 95.1 % and every path losing",
       both(both(gwLoss(2.1), inetLoss(2.1)), [](Snapshot& s) { s.MaxMem = 95.1; }),
       {"router_loss", "memory_pressure", "machine_overload"}},
      {"CPU at 99 %, internet loss only filtered pings",
       both(both(gwLoss(2.1), cleanTCP),
            [](Snapshot& s) {
              // The 25 % is only filtered pings, so the internet path is not degraded and a busy
              // CPU cannot be blamed for every path losing.
              s.InetLossPct = 25;
              s.MaxCPU = 99;
            }),
       {"router_loss", "ping_ratelimited"}},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case keeps one case's changes from reaching the next.
    Snapshot s = healthy();
    c.set(s);
    EXPECT_EQ(holding(s), c.want) << c.name;
  }
}

// Compares whole sentences, so any change of wording, unit or rounding shows up. Detail is called
// without asking When first; the machine_overload row, for instance, sets no loss at all.
TEST(Rules, DetailTexts) {
  struct Case {
    const char* kind;
    std::function<void(Snapshot&)> set;
    // Several inputs sit exactly halfway between two printed values and round to the even digit:
    // 0.25 gives 0.2, 250.5 gives 250 and 97.5 gives 98. Rounding halves upwards would break these
    // texts.
    const char* want;
  } cases[] = {
      {"weak_wifi", [](Snapshot& s) { s.RSSI = -78; }, "signal -78 dBm (good is above -70)"},
      {"isp_loss", [](Snapshot& s) { s.GwLossPct = 0.25, s.InetLossPct = 3.25; },
       "home network clean (0.2% loss), internet path losing 3.2%"},
      {"dns_slow", [](Snapshot& s) { s.DNSAvgMS = 250.5; },
       "name lookups averaging 250 ms (good is under 50 ms)"},
      {"link_saturated",
       [](Snapshot& s) { s.GwQuietMS = 4, s.GwRTTMS = 130, s.RxMbps = 3, s.TxMbps = 3; },
       "Upload and download is filling the link and adding about 126 ms of queueing delay — the "
       "round trip to your own router went from 4 ms to 130 ms. Everything on this network waits "
       "behind that queue until the transfer finishes. Delay this large under load is called "
       "bufferbloat, and it is the router's queue, not your speed — turning on SQM or \"Smart "
       "Queue\" in your router settings usually fixes it."},
      {"link_saturated", [](Snapshot& s) { s.GwQuietMS = 4, s.GwRTTMS = 30, s.TxMbps = 3; },
       "An upload is filling the link and adding about 26 ms of queueing delay — the round trip "
       "to your own router went from 4 ms to 30 ms. Everything on this network waits behind that "
       "queue until the transfer finishes."},
      {"calls_impaired",
       [](Snapshot& s) { s.UDPSent = 100, s.UDPRecv = 88, s.UDPLossPct = 12, s.UDPJitterMS = 60; },
       "12.0% of packets were lost and their delay swings by 60 ms (jitter) on UDP to the nearest "
       "test server — what video calls, voice and games send, so this is what they would feel"},
      {"calls_impaired",
       [](Snapshot& s) { s.UDPSent = 100, s.UDPRecv = 88, s.UDPLossPct = 12, s.UDPJitterMS = 7; },
       "12.0% of packets were lost (jitter 7 ms) on UDP to the nearest test server — what video "
       "calls, voice and games send, so this is what they would feel"},
      {"calls_impaired",
       [](Snapshot& s) { s.UDPSent = 100, s.UDPRecv = 98, s.UDPLossPct = 2, s.UDPJitterMS = 55; },
       "packet delay swings by 55 ms (jitter) — no significant loss (2.0%) on UDP to the nearest "
       "test server — what video calls, voice and games send, so this is what they would feel"},
      {"ping_ratelimited",
       [](Snapshot& s) { s.InetLossPct = 25, s.UDPSent = 60, s.UDPLossPct = 0.5; },
       "pings to the internet anchors lose 25.0%, but real-time UDP traffic lost only 0.5% — so "
       "ICMP is being throttled or filtered, not packets lost"},
      {"ping_ratelimited", [](Snapshot& s) { s.InetLossPct = 25, s.TCPSent = 30, s.TCPOK = 29; },
       "pings to the internet anchors lose 25.0%, but 29 of 30 TCP connections to the same hosts "
       "completed cleanly — so ICMP is being throttled or filtered, not packets lost"},
      {"machine_overload", [](Snapshot& s) { s.MaxCPU = 97.5, s.MaxMem = 60.4; },
       "CPU peaked 98%, memory 60%, and every probe path degraded together"},
  };
  for (const auto& c : cases) {
    Snapshot s = healthy();
    c.set(s);
    // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
    EXPECT_EQ(rule(c.kind).Detail(s), c.want) << c.kind;
  }
}

}  // namespace
}  // namespace velora::verdict
