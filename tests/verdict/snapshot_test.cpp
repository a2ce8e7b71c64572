/*
 * Checks the judgements a snapshot derives from its own numbers: whether ping loss is real,
 * signal-to-noise, call quality, link load and the bufferbloat advice. Snapshots are filled in by
 * hand and the methods called directly. Most cases sit at or next to a limit, so moving a limit or
 * swapping > for ≥ tends to fail a named row.
 */
#include "verdict/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

namespace velora::verdict {
namespace {

// Internet pings losing a quarter: 40 sent, 30 answered.
Snapshot lossyPings() {
  Snapshot s;
  s.InetSent = 40;
  s.InetRecv = 30;
  s.InetLossPct = 25;
  return s;
}

TEST(Snapshot, PingOnlyNeedsCleanTCPOrCleanUDP) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> set;
    // -1 means too few connects to judge, which must stay distinct from 0, a clean result. 19
    // connects give -1 and 20 give 0.
    double tcpLoss;
    bool pingOnly;
    // Either 0, when only pings are being lost, or InetLossPct unchanged. Too few pings to decide
    // also leaves the full 25.
    double realLoss;
  } cases[] = {
      {"clean TCP connects", [](Snapshot& s) { s.TCPSent = s.TCPOK = 30; }, 0, true, 0},
      {"too few connects, no UDP", [](Snapshot& s) { s.TCPSent = s.TCPOK = 19; }, -1, false, 25},
      {"20 clean connects", [](Snapshot& s) { s.TCPSent = s.TCPOK = 20; }, 0, true, 0},
      {"1 % TCP loss is not clean",
       [](Snapshot& s) {
         // 1 of 100 lost is exactly 1 %, and clean means below that.
         s.TCPSent = 100;
         s.TCPOK = 99;
       },
       1, false, 25},
      {"clean real-time UDP",
       [](Snapshot& s) {
         s.UDPSent = 60;
         s.UDPLossPct = 0.9;
       },
       -1, true, 0},
      {"UDP losing 1 %",
       [](Snapshot& s) {
         s.UDPSent = 60;
         s.UDPLossPct = 1;
       },
       -1, false, 25},
      {"too few pings",
       [](Snapshot& s) {
         s.InetSent = 29;
         s.TCPSent = s.TCPOK = 30;
       },
       0, false, 25},
      {"under 2 % is just loss",
       [](Snapshot& s) {
         s.InetLossPct = 1.9;
         s.TCPSent = s.TCPOK = 30;
       },
       0, false, 1.9},
  };
  for (const auto& c : cases) {
    Snapshot s = lossyPings();
    c.set(s);
    EXPECT_EQ(s.tcpLossPct(), c.tcpLoss) << c.name;
    EXPECT_EQ(s.pingOnly(), c.pingOnly) << c.name;
    // Both spellings must agree.
    EXPECT_EQ(s.PingOnly(), c.pingOnly) << c.name;
    EXPECT_EQ(s.realInetLoss(), c.realLoss) << c.name;
  }
}

TEST(Snapshot, SignalToNoiseCountsAMissingReadingAsGood) {
  struct Case {
    // 0 stands for no reading on either side, and 999 keeps a missing reading from looking like
    // noise. With both present it is the difference: -60 - (-90) = 30.
    int rssi, noise, snr;
  } cases[] = {{-60, 0, 999}, {0, -90, 999}, {-60, -90, 30}};
  for (const auto& c : cases) {
    Snapshot s;
    s.RSSI = c.rssi;
    s.Noise = c.noise;
    EXPECT_EQ(s.snr(), c.snr) << c.rssi << " " << c.noise;
  }
}

TEST(Snapshot, CallQuality) {
  struct Case {
    // Loss needs both a share and a number of lost packets, so a few drops in a short sample do
    // not spoil the grade: 6 of 60 is 10 % but only fair, 10 of 100 is poor. Below 60 packets
    // there is no grade, whatever the loss.
    int sent, recv;
    double loss, jitter;
    const char* want;
  } cases[] = {
      {59, 0, 100, 90, ""},
      {100, 91, 9, 10, "fair"},  // 9 lost > 4 and 9 % ≥ 5, but not 10
                                 // %
      {100, 90, 10, 10, "poor"},
      {60, 54, 10, 10, "fair"},  // 10 % but only 6 lost: not > 8
      {60, 57, 5, 10, "good"},   // 5 % but only 3 lost: not > 4
      {100, 100, 0, 50.1, "poor"},
      {100, 100, 0, 50, "fair"},
      {100, 100, 0, 30, "good"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.UDPSent = c.sent;
    s.UDPRecv = c.recv;
    s.UDPLossPct = c.loss;
    s.UDPJitterMS = c.jitter;
    EXPECT_EQ(s.CallQuality(), c.want) << c.sent << "/" << c.recv << " jitter " << c.jitter;
  }
}

TEST(Snapshot, BusyAndSaturated) {
  struct Case {
    const char* name;
    // A cap of 0 means no speed test yet, and a fixed floor applies: 3 Mbps is busy, 1.9 is not. A
    // measured cap replaces the floor with a quarter of itself, so 5 of 20 is busy while 24.9 of
    // 100 is not.
    double quiet, rtt, rx, tx, downCap, upCap;
    bool busy;
    const char* what;
    bool saturated;
  } cases[] = {
      {"a download before any speed test", 4, 30, 3, 0, 0, 0, true, "a download", true},
      {"queueing 16 ms is not enough", 4, 20, 3, 0, 0, 0, true, "a download", false},
      {"no quiet history", 0, 300, 3, 3, 0, 0, true, "upload and download", false},
      {"no recent round trip", 4, 0, 3, 0, 0, 0, true, "a download", false},
      {"idle computer", 4, 30, 1.9, 1.9, 0, 0, false, "", false},
      {"a quarter of the measured upload", 4, 30, 0, 5, 0, 20, true, "an upload", true},
      {"under a quarter of the measured download", 4, 30, 24.9, 0, 100, 0, false, "", false},
      {"round trip not over three times quiet", 10, 30, 3, 0, 0, 0, true, "a download", false},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.GwQuietMS = c.quiet;
    s.GwRTTMS = c.rtt;
    s.RxMbps = c.rx;
    s.TxMbps = c.tx;
    s.DownCapMbps = c.downCap;
    s.UpCapMbps = c.upCap;
    auto [busy, what] = s.busy();
    EXPECT_EQ(busy, c.busy) << c.name;
    EXPECT_EQ(what, c.what) << c.name;
    // Being busy is not enough: both round trips must be known, and the current one must be well
    // above the quiet one in milliseconds and as a multiple.
    EXPECT_EQ(s.saturated(), c.saturated) << c.name;
  }
}

TEST(Snapshot, RemedyOnlyForBufferbloat) {
  Snapshot s;
  s.GwQuietMS = 5;
  // 99.9 ms above quiet, just short of the 100 ms at which the advice appears.
  s.GwRTTMS = 104.9;
  EXPECT_EQ(s.remedy(), "");
  s.GwRTTMS = 105;
  // The leading space lets the text follow directly after another sentence.
  EXPECT_EQ(s.remedy(),
            " Delay this large under load is called bufferbloat, and it is the router's queue, "
            "not your speed — turning on SQM or \"Smart Queue\" in your router settings usually "
            "fixes it.");
}

TEST(Snapshot, CapitaliseTouchesOnlyTheFirstByte) {
  EXPECT_EQ(capitalise("upload and download"), "Upload and download");
  EXPECT_EQ(capitalise(""), "");
  // é takes two bytes in UTF-8 and the first is no ASCII letter, so the word must come back
  // unchanged, not damaged.
  EXPECT_EQ(capitalise("élan"), "élan");
}

}  // namespace
}  // namespace velora::verdict
