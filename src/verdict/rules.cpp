/*
 * Holds the table of troubles that one Snapshot is tested against, and the text and figure that go
 * with each. makeRules builds the entries, pairing a When test with a Detail sentence, then fills
 * in Worst through worstOf, which looks the kind up by its string. Rules hands out the finished
 * table. The tests don't see each other's results, so several can hold for one snapshot; where two
 * must not overlap, their conditions are written as opposites.
 */
#include "verdict/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velora::verdict {
namespace {

using S = const Snapshot&;

// Serves the calls_impaired rule, which fires only on "poor" calls. The loss test matches the one
// in CallQuality, so when it fails here the jitter must be above 50 ms, and the last branch can
// name jitter alone.
std::string callsDetail(S s) {
  // Both the share and the count must be high, so a few lost packets in a small sample don't count
  // as loss: 52 received of 60 is 13.3% but only 8 lost, which is not lossy.
  const bool lossy = s.UDPLossPct >= 10 && s.UDPSent - s.UDPRecv > 8;
  std::string d;
  if (lossy && s.UDPJitterMS > 50)
    d = fmt::format("{:.1f}% of packets were lost and their delay swings by {:.0f} ms (jitter)",
                    s.UDPLossPct, s.UDPJitterMS);
  else if (lossy)
    d = fmt::format("{:.1f}% of packets were lost (jitter {:.0f} ms)", s.UDPLossPct, s.UDPJitterMS);
  else
    d = fmt::format("packet delay swings by {:.0f} ms (jitter) — no significant loss ({:.1f}%)",
                    s.UDPJitterMS, s.UDPLossPct);
  return d +
         " on UDP to the nearest test server — what video calls, voice and games send, so "
         "this is what they would feel";
}

std::string rateLimitDetail(S s) {
  // pingOnly holds through clean UDP or clean TCP, so when UDP isn't the proof, TCP is, with at
  // least 20 connections behind the counts quoted below.
  if (s.udpClean())
    return fmt::format(
        "pings to the internet anchors lose {:.1f}%, but real-time UDP traffic lost only "
        "{:.1f}% — so ICMP is being throttled or filtered, not packets lost",
        s.InetLossPct, s.UDPLossPct);
  return fmt::format(
      "pings to the internet anchors lose {:.1f}%, but {} of {} TCP connections to the same "
      "hosts completed cleanly — so ICMP is being throttled or filtered, not packets lost",
      s.InetLossPct, s.TCPOK, s.TCPSent);
}

// The figure each rule's detail names, higher worse. A call is judged by its loss first
// and its jitter after; the machine by its CPU and memory together.
double worstOf(const std::string& kind, S s) {
  // Signal strengths are negative, so the sign is flipped to make a weaker one rank higher: -85
  // dBm gives 85, above 78 for -78 dBm.
  if (kind == "weak_wifi") return -s.RSSI;
  if (kind == "wifi_interference") return -s.snr();
  if (kind == "isp_loss" || kind == "vpn_loss" || kind == "ping_ratelimited") return s.InetLossPct;
  if (kind == "router_loss") return s.GwLossPct;
  // No probe was answered when this rule fires, so the number sent is also the number that failed.
  if (kind == "outage") return s.InetSent;
  if (kind == "router_unreachable") return s.GwSent;
  if (kind == "dns_failing") return s.DNSSent;
  if (kind == "dns_slow") return s.DNSAvgMS;
  if (kind == "link_saturated") return s.queueingMS();
  // Packs two figures into one sortable number. Loss is rounded to the tenth the detail shows, and
  // each tenth is worth 100,000, while jitter is capped just below that so it only breaks ties:
  // 12.3% with 40 ms gives 12,300,040, still under 12,400,000 for 12.4% with no jitter.
  if (kind == "calls_impaired")
    return std::round(s.UDPLossPct * 10) * 1e5 + std::min(s.UDPJitterMS, 99999.0);
  if (kind == "memory_pressure") return s.MaxMem;
  if (kind == "machine_overload") return s.MaxCPU + s.MaxMem;
  return 0;  // a detail without a figure never changes
}

std::vector<Rule> makeRules() {
  // The entries leave Worst empty; the loop after the table must run before anyone calls it.
  std::vector<Rule> rules = {
      {"weak_wifi", "warn", "Your Wi-Fi signal is weak.",
       [](S s) { return fmt::format("signal {} dBm (good is above -70)", s.RSSI); },
       [](S s) { return s.WifiConnected && s.RSSI != 0 && s.RSSI < -75; }},
      {"wifi_interference", "warn", "Wi-Fi interference — crowded channel or noisy environment.",
       [](S s) { return fmt::format("signal-to-noise {} dB (good is above 20)", s.snr()); },
       [](S s) { return s.WifiConnected && s.snr() < 10; }},
      {"isp_loss", "bad", "Your home network is healthy, but your ISP is experiencing congestion.",
       [](S s) {
         // The raw loss can be quoted because the test needs realInetLoss above 2, which rules out
         // pingOnly, so both figures are the same.
         return fmt::format("home network clean ({:.1f}% loss), internet path losing {:.1f}%",
                            s.GwLossPct, s.InetLossPct);
       },
       [](S s) { return !s.ViaVPN && s.enoughPings() && s.GwLossPct < 1 && s.realInetLoss() > 2; }},
      {"vpn_loss", "bad", "Packets are being lost on your VPN connection.",
       [](S s) {
         // Same thresholds as isp_loss with ViaVPN reversed, so one snapshot never blames both.
         return fmt::format(
             "internet path through the VPN losing {:.1f}% — try another VPN server, or "
             "disconnect it briefly to see if the loss goes away",
             s.InetLossPct);
       },
       [](S s) { return s.ViaVPN && s.enoughPings() && s.GwLossPct < 1 && s.realInetLoss() > 2; }},
      {"router_loss", "warn", "Your router is dropping packets.",
       [](S s) {
         return fmt::format("{:.1f}% loss to the router itself on a good link", s.GwLossPct);
       },
       [](S s) {
         // Loss to the router over a weak radio link is the radio's fault, not the router's.
         const bool goodLink = !s.WifiConnected || (s.RSSI != 0 && s.RSSI >= -70);
         // A Wi-Fi link with no reported signal (0) doesn't count as good. Requiring at least one
         // reply leaves a fully silent router to the two rules for that case.
         return goodLink && s.enoughPings() && s.GwLossPct > 2 && s.GwRecv > 0;
       }},
      {"outage", "bad", "Internet outage — your router is up but nothing beyond it answers.",
       [](S s) {
         return fmt::format("router reachable, 0/{} internet probes answered", s.InetSent);
       },
       [](S s) {
         // Clean TCP or UDP traffic proves the internet is reachable even when no ping returns,
         // hence the pingOnly check.
         return s.GwSent >= 30 && s.GwRecv > 0 && s.InetSent >= 30 && s.InetRecv == 0 &&
                !s.pingOnly();
       }},
      {"router_unreachable", "bad", "Connected to Wi-Fi but the router isn't answering.",
       [](S s) {
         return fmt::format("0/{} probes to the router answered while Wi-Fi shows connected",
                            s.GwSent);
       },
       [](S s) {
         // A silent router is blamed only when real internet loss reaches 2%; below that,
         // router_filtered takes the case.
         return s.WifiConnected && s.GwSent >= 30 && s.GwRecv == 0 && s.InetSent >= 30 &&
                s.realInetLoss() >= 2;
       }},
      {"router_filtered", "info",
       "Your router doesn't answer test probes — internet monitoring is unaffected.",
       [](S) {
         return std::string(
             "common with VPN clients (the tunnel owns the default route) or routers that filter "
             "ping; internet-path measurements continue normally");
       },
       [](S s) {
         return s.GwSent >= 30 && s.GwRecv == 0 && s.InetSent >= 30 && s.realInetLoss() < 2;
       }},
      {"dns_failing", "bad",
       "DNS lookups are failing — sites won't load even though your connection is up.",
       [](S s) {
         return fmt::format(
             "0/{} name lookups succeeded while the internet path itself is reachable", s.DNSSent);
       },
       [](S s) { return s.DNSSent >= 4 && s.DNSOK == 0 && s.InetRecv > 0; }},
      {"dns_slow", "warn", "DNS lookups are slow — pages will feel sluggish to start loading.",
       [](S s) {
         return fmt::format("name lookups averaging {:.0f} ms (good is under 50 ms)", s.DNSAvgMS);
       },
       [](S s) { return s.DNSSent >= 4 && s.DNSOK >= 1 && s.DNSAvgMS > 200; }},
      {"link_saturated", "warn", "Something is saturating your connection.",
       [](S s) {
         // The remedy is either empty or starts with its own space, so nothing separates it from
         // the full stop before it.
         return fmt::format(
             "{} is filling the link and adding about {:.0f} ms of queueing delay — the round "
             "trip to your own router went from {:.0f} ms to {:.0f} ms. Everything on this "
             "network waits behind that queue until the transfer finishes.{}",
             capitalise(s.busy().second), s.queueingMS(), s.GwQuietMS, s.GwRTTMS, s.remedy());
       },
       [](S s) { return s.saturated(); }},
      {"calls_impaired", "warn", "Calls and games would stutter — real-time traffic is unstable.",
       callsDetail, [](S s) { return s.CallQuality() == "poor"; }},
      {"ping_ratelimited", "info",
       "Pings are being rate-limited on this network — your traffic is unaffected.",
       rateLimitDetail, [](S s) { return s.pingOnly(); }},
      {"memory_pressure", "warn", "Your computer is running low on memory.",
       [](S s) { return fmt::format("memory use peaked at {:.0f}% in the last minute", s.MaxMem); },
       [](S s) { return s.MaxMem > 92; }},
      {"machine_overload", "warn",
       "Your computer is under heavy CPU/memory pressure and network performance is degraded.",
       [](S s) {
         return fmt::format(
             "CPU peaked {:.0f}%, memory {:.0f}%, and every probe path degraded together", s.MaxCPU,
             s.MaxMem);
       },
       [](S s) {
         // Loss must show both to the router and beyond it, since a busy computer alone is no
         // evidence that the network suffers.
         return (s.MaxCPU > 90 || s.MaxMem > 95) && s.enoughPings() && s.GwLossPct > 2 &&
                s.realInetLoss() > 2;
       }},
  };
  // The kind is copied into each function, so a Rule can be copied or moved without depending on
  // this vector.
  for (auto& r : rules) r.Worst = [kind = r.Kind](S s) { return worstOf(kind, s); };
  return rules;
}

}  // namespace

const std::vector<Rule>& Rules() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<Rule> rules = makeRules();
  return rules;
}

}  // namespace velora::verdict
