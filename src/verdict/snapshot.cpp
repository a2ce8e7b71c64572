/*
 * Derives from a Snapshot's raw figures the judgements that the rules test. Ping loss is checked
 * against TCP and UDP results before realInetLoss reports it, and saturation needs both heavy
 * traffic and a slower router. Nothing is cached: each call computes afresh.
 */
#include "verdict/snapshot.h"

#include <cctype>

namespace velora::verdict {
namespace {

// A direction is busy when its peak fills a quarter of the measured capacity, or, before
// any speed test, when it reaches 2 Mbit/s.
bool directionBusy(double peakMbps, double capMbps) {
  if (capMbps > 0) return peakMbps >= capMbps / 4;
  return peakMbps >= 2;
}

}  // namespace

bool Snapshot::enoughPings() const {
  return GwSent >= 30 && InetSent >= 30;
}

bool Snapshot::callSamples() const {
  return UDPSent >= 60;
}

bool Snapshot::udpClean() const {
  return callSamples() && UDPLossPct < 1;
}

double Snapshot::tcpLossPct() const {
  // -1 means too few connections to judge, so callers must check for it before comparing with a
  // limit.
  if (TCPSent < 20) return -1;
  return 100.0 * double(TCPSent - TCPOK) / TCPSent;
}

bool Snapshot::pingOnly() const {
  const double tcp = tcpLossPct();
  return InetSent >= 30 && InetLossPct >= 2 && ((tcp >= 0 && tcp < 1) || udpClean());
}

double Snapshot::realInetLoss() const {
  return pingOnly() ? 0.0 : InetLossPct;
}

int Snapshot::snr() const {
  if (RSSI != 0 && Noise != 0) return RSSI - Noise;
  // An unknown signal or noise yields a huge ratio, so tests for a low one don't fire.
  return 999;
}

std::string Snapshot::CallQuality() const {
  if (!callSamples()) return "";
  const int lost = UDPSent - UDPRecv;
  if ((UDPLossPct >= 10 && lost > 8) || UDPJitterMS > 50) return "poor";
  if ((UDPLossPct >= 5 && lost > 4) || UDPJitterMS > 30) return "fair";
  return "good";
}

double Snapshot::queueingMS() const {
  return GwRTTMS - GwQuietMS;
}

bool Snapshot::bufferbloat() const {
  return queueingMS() >= 100;
}

std::string Snapshot::remedy() const {
  if (!bufferbloat()) return "";
  return " Delay this large under load is called bufferbloat, and it is the router's queue, not "
         "your speed — turning on SQM or \"Smart Queue\" in your router settings usually fixes "
         "it.";
}

std::pair<bool, std::string> Snapshot::busy() const {
  const bool down = directionBusy(RxMbps, DownCapMbps);
  const bool up = directionBusy(TxMbps, UpCapMbps);
  if (down && up) return {true, "upload and download"};
  if (up) return {true, "an upload"};
  if (down) return {true, "a download"};
  return {false, ""};
}

bool Snapshot::saturated() const {
  // With a quiet 5 ms, 18 ms passes the threefold test but adds only 13 ms, so it isn't
  // saturation; 26 ms adds 21 and is.
  return GwQuietMS > 0 && GwRTTMS > 0 && busy().first && GwRTTMS > 3 * GwQuietMS &&
         queueingMS() >= 20;
}

std::string capitalise(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace velora::verdict
