#pragma once

#include <string>
#include <utility>

namespace velora::verdict {

// The statistics of one measurement window that the rules, the grade and the shared-cause
// explanation judge. A field whose query failed stays 0 (false).
//
// The derived measures below are defined once here so that every rule agrees with every
// other: internet loss always means real loss, after ICMP filtering has been ruled out.
struct Snapshot {
  int GwSent = 0;
  int GwRecv = 0;
  double GwLossPct = 0;
  int InetSent = 0;
  int InetRecv = 0;
  double InetLossPct = 0;
  double InetAvgMS = 0;
  bool WifiConnected = false;
  int RSSI = 0;   // dBm; 0 = not reported or not on Wi-Fi
  int Noise = 0;  // dBm; 0 = not reported
  int IspSent = 0;
  int IspRecv = 0;
  double IspLossPct = 0;
  int DNSSent = 0;
  int DNSOK = 0;
  double DNSAvgMS = 0;
  int TCPSent = 0;
  int TCPOK = 0;
  int UDPSent = 0;
  int UDPRecv = 0;
  double UDPLossPct = 0;
  double UDPJitterMS = 0;
  double UDPAvgMS = 0;
  double SpikePct = 0;
  double SpikeMaxMS = 0;
  int SpikeSamples = 0;
  double InetJitterMS = 0;
  double GwRTTMS = 0;    // mean round trip to the router over the last 90 s
  double GwQuietMS = 0;  // the router's calm level over six hours; 0 = no history
  double RxMbps = 0;
  double TxMbps = 0;
  double DownCapMbps = 0;  // 0 = never measured
  double UpCapMbps = 0;
  double MaxCPU = 0;
  double MaxMem = 0;
  bool Tainted = false;  // not to be judged (warm-up, after a sleep)
  bool ViaVPN = false;

  // Enough router and internet probes to judge loss.
  bool enoughPings() const;
  // Enough real-time UDP packets to judge calls.
  bool callSamples() const;
  bool udpClean() const;
  // TCP connect loss to the anchors; -1 when too few connects to tell.
  double tcpLossPct() const;
  // The anchors lose pings while TCP connects or real-time UDP to the same internet get
  // through: ICMP is filtered or rate-limited, nothing is really lost.
  bool pingOnly() const;
  bool PingOnly() const { return pingOnly(); }
  double realInetLoss() const;
  // Signal over noise in dB; 999 when either reading is missing (counts as good).
  int snr() const;
  // "good", "fair", "poor", or empty when there are too few packets to say.
  std::string CallQuality() const;
  // Delay added on the way to the router compared with its quiet level.
  double queueingMS() const;
  bool bufferbloat() const;
  // The sentence that tells how to fix bufferbloat (with a leading space), or empty.
  std::string remedy() const;
  // Whether this computer is filling the link, and with what ("an upload" …).
  std::pair<bool, std::string> busy() const;
  // This computer's own transfer is queueing up at the router.
  bool saturated() const;
};

// The text with its first byte upper-cased.
std::string capitalise(std::string s);

}  // namespace velora::verdict
