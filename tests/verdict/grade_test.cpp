/*
 * Checks how a window's measurements become words: GradeWithReason gives a grade and its reason,
 * GradeRecovering weighs a long window against a recent one, and SharedCause explains why several
 * apps slowed together. The cases start from clean(), a snapshot that grades good, and change just
 * the fields they are about. Whole results are compared, wording included, except in the recovery
 * test, which checks the word.
 */
#include "verdict/grade.h"

#include <gtest/gtest.h>

#include <functional>

namespace velora::verdict {
namespace {

// Enough probes to judge and nothing wrong.
Snapshot clean() {
  Snapshot s;
  // Sent and received counts are stored apart from the loss percentages, so a case that sets
  // InetLossPct to 5 keeps 300 of 300 here and is still graded on the 5 %.
  s.GwSent = s.GwRecv = 300;
  s.InetSent = s.InetRecv = 300;
  return s;
}

// The worst finding sets the grade, and the reason names findings of that level alone, two at
// most. Loss to the internet turns fair at 0.5 % and is poor at 2, bad at 5 and worse at 20;
// router loss of 1.9 % is still no finding. Slow DNS needs a lookup that succeeded: with DNSOK
// unset, a 3000 ms average is ignored.
TEST(Grade, FindingsInOrderWorstWins) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> set;
    Grade want;
  } cases[] = {
      {"clean", [](Snapshot&) {}, {"good", ""}},
      {"too few probes to judge",
       [](Snapshot& s) {
         // Nine probes are too few even when all are lost; the case further down with 10 sent and
         // none received is judged.
         s.GwSent = s.InetSent = 9;
         s.GwRecv = s.InetRecv = 0;
         s.GwLossPct = s.InetLossPct = 100;
       },
       {"good", ""}},
      {"a router that answers nothing is not loss",
       [](Snapshot& s) { s.GwRecv = 0, s.GwLossPct = 100; },
       {"good", ""}},
      {"internet loss 0.5 %",
       [](Snapshot& s) { s.InetLossPct = 0.5; },
       {"fair", "0.5% packet loss to the internet"}},
      {"internet loss 0.49 %", [](Snapshot& s) { s.InetLossPct = 0.49; }, {"good", ""}},
      {"internet loss 2 %",
       [](Snapshot& s) { s.InetLossPct = 2; },
       {"poor", "2.0% packet loss to the internet"}},
      {"internet loss 5 %",
       [](Snapshot& s) { s.InetLossPct = 5; },
       {"bad", "5.0% packet loss to the internet"}},
      {"internet loss 20 %",
       [](Snapshot& s) { s.InetLossPct = 20; },
       {"worse", "20.0% packet loss to the internet"}},
      {"filtered pings count as no loss",
       [](Snapshot& s) {
         // Ping loss of 30 % would grade worse, but all 30 TCP probes got through, so the loss is
         // dropped and the jitter is what remains.
         s.InetLossPct = 30;
         s.TCPSent = s.TCPOK = 30;
         s.InetJitterMS = 25;
       },
       {"fair", "jitter of 25 ms"}},
      {"nothing answers",
       [](Snapshot& s) {
         s.InetSent = 10;
         s.InetRecv = 0;
         s.InetLossPct = 100;
       },
       {"worse", "nothing on the internet is answering; 100.0% packet loss to the internet"}},
      {"router loss 5 % beats internet loss 2 %",
       [](Snapshot& s) { s.GwLossPct = 5, s.InetLossPct = 2; },
       {"bad", "5.0% packet loss to your router"}},
      {"router loss 1.9 % is no finding", [](Snapshot& s) { s.GwLossPct = 1.9; }, {"good", ""}},
      {"very weak Wi-Fi",
       [](Snapshot& s) { s.WifiConnected = true, s.RSSI = -81; },
       {"poor", "very weak Wi-Fi signal (-81 dBm)"}},
      {"weak Wi-Fi",
       [](Snapshot& s) { s.WifiConnected = true, s.RSSI = -76; },
       {"fair", "weak Wi-Fi signal (-76 dBm)"}},
      {"weak signal not on Wi-Fi", [](Snapshot& s) { s.RSSI = -90; }, {"good", ""}},
      {"spikes over too few samples",
       [](Snapshot& s) { s.SpikeSamples = 59, s.SpikePct = 50, s.SpikeMaxMS = 900; },
       {"good", ""}},
      {"three findings, two of the worst level named",
       [](Snapshot& s) {
         // Sixty spike samples are enough where 59 were not. Spikes and jitter take the two places
         // in the reason, so the Wi-Fi signal goes unnamed.
         s.SpikeSamples = 60, s.SpikePct = 12, s.SpikeMaxMS = 480;
         s.InetJitterMS = 45;
         s.WifiConnected = true, s.RSSI = -78;
       },
       {"poor", "latency spikes — 12% of pings took over 100 ms (up to 480 ms); jitter of 45 ms"}},
      {"only the first two of one level",
       [](Snapshot& s) {
         s.InetLossPct = 3;
         s.GwLossPct = 3;
         s.WifiConnected = true, s.RSSI = -85;
       },
       {"poor", "3.0% packet loss to the internet; 3.0% packet loss to your router"}},
      {"calls",
       [](Snapshot& s) {
         // UDP loss has its own scale: 6 % here is fair, where 6 % of pings lost to the internet
         // grades bad.
         s.UDPSent = 100, s.UDPRecv = 94, s.UDPLossPct = 6, s.UDPJitterMS = 12;
         s.SpikeSamples = 60, s.SpikePct = 2, s.SpikeMaxMS = 150;
       },
       {"fair",
        "latency spikes — 2% of pings took over 100 ms (up to 150 ms); call quality — 6.0% of "
        "real-time (UDP) packets lost, jitter 12 ms"}},
      {"slow DNS",
       [](Snapshot& s) { s.DNSSent = 4, s.DNSOK = 1, s.DNSAvgMS = 201; },
       {"fair", "slow DNS lookups (201 ms)"}},
      {"DNS failing is not slow DNS",
       [](Snapshot& s) { s.DNSSent = 4, s.DNSAvgMS = 3000; },
       {"good", ""}},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case, since set changes it in place.
    Snapshot s = clean();
    c.set(s);
    EXPECT_EQ(GradeWithReason(s), c.want) << c.name;
  }
}

TEST(Grade, ARecentCleanWindowLiftsTheGradeButABadOneNeverLowersIt) {
  Snapshot bad = clean();
  bad.InetLossPct = 6;
  Snapshot good = clean();
  good.InetSent = good.InetRecv = 90;
  struct Case {
    const char* name;
    Snapshot longWin, shortWin;
    const char* want;
  } cases[] = {
      {"recent clean minute and a half", bad, good, "good"},
      {"too few recent probes", bad,
       [&] {
         // 59 recent probes cannot lift the grade though they are all answered, while 90 can. That
         // asks more of the window than a plain grade, for which 10 probes are enough.
         Snapshot s = good;
         s.InetSent = s.InetRecv = 59;
         return s;
       }(),
       "bad"},
      {"recent bad spell", good, bad, "good"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GradeRecovering(c.longWin, c.shortWin).Word, c.want) << c.name;
}

// Several causes can hold at once, and the first branch that applies is the whole answer. The loss
// of 4.25 % is told as 4.2 % because 4.25 is exact in binary and the tie rounds to the even digit.
TEST(Grade, SharedCauseFirstBranchThatApplies) {
  const std::string names = "Mail, Chat";
  // The delay told is the rise over the quiet round trip, 125 - 5 = 120 ms, and the 50 Mbps
  // received is what makes it a download. The later case with a rise from 5 to 40 ms and no
  // traffic set blames the local network instead.
  auto saturated = [](Snapshot& s) { s.GwQuietMS = 5, s.GwRTTMS = 125, s.RxMbps = 50; };
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> set;
    Cause want;
  } cases[] = {
      {"saturation comes before failing DNS",
       [&](Snapshot& s) {
         saturated(s);
         s.DNSSent = 4, s.DNSOK = 0;
       },
       {"warn", "Your connection is saturated.",
        "A download is filling the link and adding about 120 ms of delay to everything — the "
        "round trip to your own router went from 5 ms to 125 ms. Mail, Chat slowed with it. Delay "
        "this large under load is called bufferbloat, and it is the router's queue, not your "
        "speed — turning on SQM or \"Smart Queue\" in your router settings usually fixes it."}},
      {"internet loss",
       [](Snapshot& s) { s.InetLossPct = 4.25; },
       {"bad", "Your internet connection is dropping packets.",
        "4.2% loss on the path beyond your router, and Mail, Chat are all affected."}},
      {"DNS failing",
       [](Snapshot& s) { s.DNSSent = 4, s.DNSOK = 0; },
       {"bad", "DNS lookups are failing.",
        "Every app has to resolve a name before it can connect, so Mail, Chat are all stalled "
        "behind it."}},
      {"DNS slow",
       [](Snapshot& s) { s.DNSSent = 4, s.DNSOK = 4, s.DNSAvgMS = 300; },
       {"warn", "DNS lookups are slow.",
        "Name lookups are averaging 300 ms (good is under 50 ms). Every connection waits on one "
        "first, which is why Mail, Chat slowed together."}},
      {"router delay without this computer's traffic",
       [](Snapshot& s) { s.GwQuietMS = 5, s.GwRTTMS = 40; },
       {"warn", "Your local network is adding delay.",
        "The round trip to your own router rose from 5 ms to 40 ms without much traffic from this "
        "computer — usually a busy Wi-Fi channel or another device on the network. Mail, Chat "
        "slowed with it."}},
      {"weak Wi-Fi",
       [](Snapshot& s) { s.WifiConnected = true, s.RSSI = -77; },
       {"warn", "Your Wi-Fi signal is weak.",
        "Signal -77 dBm (good is above -70). A weak link retransmits, which slows every "
        "connection — Mail, Chat are all affected."}},
      {"heavy load",
       [](Snapshot& s) { s.MaxCPU = 95, s.MaxMem = 40; },
       {"warn", "This computer is under heavy load.",
        "CPU peaked 95% and memory 40%. Apps respond slowly on a perfectly healthy network when "
        "the machine itself cannot keep up — Mail, Chat slowed together."}},
      {"clean",
       [](Snapshot&) {},
       {"info", "Several apps slowed at the same time.",
        "Mail, Chat slowed together, but your connection looks clean — no packet loss, normal "
        "latency to your router and to the internet. This is more likely the services "
        "themselves, or something between you and them, than your own network."}},
  };
  for (const auto& c : cases) {
    Snapshot s = clean();
    c.set(s);
    EXPECT_EQ(SharedCause(names, s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velora::verdict
