#include "verdict/now.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "verdict/grade.h"

namespace velora::verdict {
namespace {

// Half a minute of one echo a second: a loss is told once at least three probes and 5 %
// of them were lost, which one unlucky echo never does.
constexpr int kHalfMinuteProbes = 15;
constexpr int kLostAtLeast = 3;
constexpr double kLossPctAtLeast = 5;
// The last ten seconds: silent once several probes went out and none came back.
constexpr int kSilentProbes = 6;
// A half minute graded as a window once this many internet probes are in it.
constexpr int kGradeProbes = 20;
// Loss beyond a lossy segment is told too only when it adds this much to what the segment
// before it already loses.
constexpr double kAddedLossPct = 10;
// A lookup result older than this says nothing about now.
constexpr Duration kDNSFresh = 75s;
// Two lookups in a row without an answer (the second a few seconds after the first).
constexpr int kDNSFailures = 2;
// A machine so loaded that it may slow its own probes: the processor busy with work at
// normal priority (low-priority work yields to the probes), or memory nearly gone.
constexpr double kLoadedCPUPct = 90;
constexpr double kLoadedMemPct = 95;
constexpr Duration kLoadFresh = 30s;
// The router's round trip counts as slowed this far above its calm level, or above this
// when there is no calm level yet: a router next to the computer answers in a few ms.
constexpr double kSlowedAddedMS = 20;
constexpr double kSlowedMS = 30;

// Where along the path, from the computer outwards. The machine's load comes first when it
// is what explains the measurements, last when it is only worth telling beside them.
constexpr std::array<std::string_view, 12> kKindOrder = {
    "machine_load", "wifi_down", "link_down",     "link_loss",     "router_down", "router_loss",
    "isp_down",     "isp_loss",  "internet_down", "internet_loss", "dns_down",    "machine_busy",
};

// Told only beside a cause, never on their own.
bool besideOnly(const std::string& kind) {
  return kind == "machine_busy";
}

int rank(const std::string& kind) {
  for (size_t i = 0; i < kKindOrder.size(); ++i)
    if (kKindOrder[i] == kind) return static_cast<int>(i);
  return static_cast<int>(kKindOrder.size());
}

int lost(const store::LossStat& s) {
  return s.Sent - s.Recv;
}
bool lossy(const store::LossStat& s) {
  return s.Sent >= kHalfMinuteProbes && s.Recv > 0 && lost(s) >= kLostAtLeast &&
         s.LossPct() >= kLossPctAtLeast;
}
bool silent(const store::LossStat& s) {
  return s.Sent >= kSilentProbes && s.Recv == 0;
}
double durationMS(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}
std::string lossGrade(double pct) {
  return pct >= 20 ? "worse" : "bad";
}

NowFinding finding(std::string kind, std::string segment, std::string grade, double loss,
                   std::string title, std::string detail, std::string shortText) {
  return {std::move(kind),  std::move(segment), std::move(grade),    loss,
          std::move(title), std::move(detail),  std::move(shortText)};
}

// "from 9:47 to 9:51 PM", "from 11:58 AM to 12:03 PM", or "at 9:47 PM" within one minute.
std::string span(SysTime from, SysTime to) {
  const std::string a = localKitchen(from), b = localKitchen(to);
  if (a == b) return "at " + b;
  const auto half = [](const std::string& k) { return k.substr(k.find(' ')); };
  if (half(a) == half(b)) return "from " + a.substr(0, a.find(' ')) + " to " + b;
  return "from " + a + " to " + b;
}

}  // namespace

NowVerdict judgeNow(const NowReadings& r) {
  NowVerdict v;
  v.At = r.At;
  // The system says the link is gone and nothing has answered since: that needs no
  // half minute of probes to tell.
  const bool nothingAnswers = r.GatewayRecent.Recv == 0 && r.InternetRecent.Recv == 0;
  const bool linkGone = nothingAnswers && (r.Link == "down" || r.Link == "none" || r.WifiDropped);
  v.Judged =
      linkGone || r.Gateway.Sent >= kHalfMinuteProbes || r.Internet.Sent >= kHalfMinuteProbes;
  if (!v.Judged) return v;
  auto& out = v.Findings;
  const char* ispName = r.ViaVPN ? "your VPN connection" : "your ISP";

  // The computer's own link and the router. A router that answers nothing while the
  // internet does is filtering pings: that is not a fault.
  double upstreamLoss = 0;
  const bool routerDown = linkGone || (silent(r.GatewayRecent) && silent(r.InternetRecent));
  if (linkGone) {
    if (r.WifiDropped)
      out.push_back(finding("wifi_down", "link", "worse", 100,
                            "Your Wi-Fi is disconnected — nothing gets through right now.",
                            "this computer is no longer connected to its Wi-Fi network — "
                            "reconnect to it, or check that Wi-Fi is switched on and the router "
                            "is powered",
                            "Wi-Fi disconnected"));
    else if (r.Link == "down")
      out.push_back(finding(
          "link_down", "link", "worse", 100,
          "Your network connection is down — nothing gets through right now.",
          fmt::format("{} has no link — check the cable between this computer and the router "
                      "(both ends), and that the router is powered",
                      r.LinkAdapter.empty() ? std::string("the network adapter")
                                            : "the adapter " + r.LinkAdapter),
          "network link down"));
    else
      out.push_back(finding("link_down", "link", "worse", 100,
                            "This computer has no network connection right now.",
                            "no network adapter leads out to the internet — connect to Wi-Fi "
                            "or plug in a network cable",
                            "no network connection"));
  } else if (routerDown) {
    out.push_back(finding(
        "router_down", "router", "worse", 100,
        "Your router isn't answering — nothing gets through right now.",
        fmt::format("0 of {} probes to your router and none to the internet answered in the last "
                    "10 s — check the cable or Wi-Fi to the router, then restart it",
                    r.GatewayRecent.Sent),
        "router not answering"));
  } else if (lossy(r.Gateway)) {
    const double loss = r.Gateway.LossPct();
    upstreamLoss = loss;
    if (r.WifiConnected && r.RSSI != 0 && r.RSSI < -75)
      out.push_back(finding(
          "link_loss", "link", lossGrade(loss), loss,
          fmt::format("Your Wi-Fi link is losing {:.0f}% of packets right now.", loss),
          fmt::format("{} of {} probes to your router were lost in the last 30 s and the signal "
                      "is weak ({} dBm) — move closer to the router or away from walls and "
                      "metal",
                      lost(r.Gateway), r.Gateway.Sent, r.RSSI),
          fmt::format("Wi-Fi losing {:.0f}%", loss)));
    else
      out.push_back(finding(
          "router_loss", "router", lossGrade(loss), loss,
          fmt::format("Your router is dropping {:.0f}% of packets right now.", loss),
          fmt::format("{} of {} probes to your router were lost in the last 30 s, and everything "
                      "past it loses them too — restart the router, or check the cable or Wi-Fi "
                      "between it and this computer",
                      lost(r.Gateway), r.Gateway.Sent),
          fmt::format("router losing {:.0f}%", loss)));
  }

  // Past the router (which may be one that filters pings).
  bool outage = routerDown;
  if (!routerDown) {
    if (silent(r.InternetRecent)) {
      outage = true;
      if (r.ISPHopRecent.Recv > 0)
        out.push_back(finding(
            "internet_down", "internet", "worse", 100,
            "Internet outage — your ISP answers, but nothing past it does.",
            fmt::format("your router and {}'s first hop answer; 0 of {} probes to the internet "
                        "did in the last 10 s — the break is past {}, nothing on your side to fix",
                        ispName, r.InternetRecent.Sent, ispName),
            "nothing past your ISP answers"));
      else
        out.push_back(finding(
            "isp_down", "isp", "worse", 100,
            "Internet outage — your router is up but nothing past it answers.",
            fmt::format("your router answers; 0 of {} probes past it did in the last 10 s — "
                        "{}'s line or service is down: restart the modem, and if that does not "
                        "help, call {}",
                        r.InternetRecent.Sent, ispName, ispName),
            "nothing past your router answers"));
    } else {
      const bool inetLoss = lossy(r.Internet) && !r.PingOnly;
      const double inetPct = r.Internet.LossPct();
      if (inetLoss && lossy(r.ISPHop) && r.ISPHop.LossPct() >= upstreamLoss + kAddedLossPct) {
        const double loss = r.ISPHop.LossPct();
        out.push_back(finding(
            "isp_loss", "isp", lossGrade(loss), loss,
            fmt::format("{} is dropping {:.0f}% of packets right now.", capitalise(ispName), loss),
            fmt::format("your router loses {:.0f}%, {}'s first hop {:.0f}% and the internet "
                        "{:.0f}% of probes in the last 30 s — the trouble starts at {}; if it "
                        "lasts, tell them these figures",
                        r.Gateway.LossPct(), ispName, loss, inetPct, ispName),
            fmt::format("{} losing {:.0f}%", ispName, loss)));
        upstreamLoss = loss;
      } else if (inetLoss && inetPct >= upstreamLoss + kAddedLossPct) {
        const bool ispClean = r.ISPHop.Sent >= kHalfMinuteProbes && !lossy(r.ISPHop);
        out.push_back(finding(
            "internet_loss", "internet", lossGrade(inetPct), inetPct,
            ispClean ? fmt::format("The internet past {} is losing {:.0f}% of packets right now.",
                                   ispName, inetPct)
                     : fmt::format("Your internet connection is losing {:.0f}% of packets right "
                                   "now.",
                                   inetPct),
            fmt::format("your router loses {:.0f}% and the internet {:.0f}% of probes in the last "
                        "30 s — the loss is past your own network",
                        r.Gateway.LossPct(), inetPct),
            fmt::format("internet losing {:.0f}%", inetPct)));
      }
    }
  }

  // Names: an outage explains failing lookups by itself.
  const bool dnsFresh = r.DNSLastAt != SysTime{} && r.At - r.DNSLastAt <= kDNSFresh;
  if (!outage && dnsFresh && r.DNSFailStreak >= kDNSFailures)
    out.push_back(finding(
        "dns_down", "dns", "bad", 0,
        "DNS isn't answering — sites won't load even though your connection is up.",
        fmt::format("the last {} name lookups got no answer (the last gave up after {:.0f} ms) — "
                    "restart the router, or set another DNS server such as 1.1.1.1",
                    r.DNSFailStreak, r.DNSLastMS),
        "DNS not answering"));

  // The machine's own load, at normal priority: named first when the router, one hop away,
  // answers slowly as well (the delay is then this computer's own), told beside a fault of
  // the network otherwise, and not at all when nothing was measured that it would explain.
  // Work at low priority leaves the processor to the probes: loss to the router while a
  // niced build runs is the router's.
  const bool loadFresh = r.LoadAt != SysTime{} && r.At - r.LoadAt <= kLoadFresh;
  const double normalCPU = std::max(0.0, r.CPUPct - r.LowPriorityCPUPct);
  if (loadFresh && !linkGone && (normalCPU >= kLoadedCPUPct || r.MemPct >= kLoadedMemPct)) {
    const double gwMS = durationMS(r.Gateway.AvgRTT);
    const bool slowed =
        r.Gateway.Recv >= kHalfMinuteProbes / 2 &&
        gwMS >= (r.GatewayQuietMS > 0 ? r.GatewayQuietMS + kSlowedAddedMS : kSlowedMS);
    const std::string what =
        normalCPU >= kLoadedCPUPct
            ? fmt::format("the processor is {:.0f}% busy with programs at normal priority",
                          normalCPU)
            : fmt::format("memory is {:.0f}% used", r.MemPct);
    const std::string shortText =
        normalCPU >= kLoadedCPUPct ? fmt::format("this computer busy ({:.0f}% CPU)", normalCPU)
                                   : fmt::format("this computer low on memory ({:.0f}%)", r.MemPct);
    if (slowed) {
      out.insert(out.begin(),
                 finding("machine_load", "computer", "poor", 0,
                         "Your computer is overloaded — that slows its connection right now.",
                         fmt::format("{} and even your router, next to it, takes {:.0f} ms to "
                                     "answer{} — close or pause heavy programs; the network "
                                     "itself may be fine",
                                     what, gwMS,
                                     r.GatewayQuietMS > 0
                                         ? fmt::format(" (usually {:.0f} ms)", r.GatewayQuietMS)
                                         : std::string()),
                         shortText));
    } else if (!out.empty()) {
      out.push_back(finding("machine_busy", "computer", "good", 0, "Your computer is busy.", what,
                            shortText));
    }
  }

  for (const auto& f : out)
    if (gradeWeight(f.Grade) > gradeWeight(v.Grade)) v.Grade = f.Grade;
  return v;
}

NowState NowTracker::tick(const NowVerdict& v) {
  for (const auto& f : v.Findings) {
    auto [it, fresh] = open_.try_emplace(f.Kind);
    Episode& e = it->second;
    if (fresh) {
      e.From = v.At;
      e.Worst = f;
    } else if (f.LossPct > e.Worst.LossPct) {
      e.Worst = f;
    }
    e.Latest = f;
    e.LastSeen = v.At;
  }
  for (auto it = open_.begin(); it != open_.end();) {
    if (v.At - it->second.LastSeen <= hold_) {
      ++it;
      continue;
    }
    Episode e = it->second;
    e.Ended = e.LastSeen;
    if (besideOnly(e.Latest.Kind)) {
      it = open_.erase(it);
      continue;
    }
    // Of faults that end together, the first along the path is the one to tell.
    if (!recent_ || recent_->Ended < e.Ended ||
        (recent_->Ended == e.Ended && rank(e.Latest.Kind) < rank(recent_->Latest.Kind)))
      recent_ = e;
    it = open_.erase(it);
  }
  if (recent_ && v.At - recent_->Ended > keepEnded_) recent_.reset();

  NowState s;
  s.At = v.At;
  s.Judged = v.Judged;
  // A finding held from earlier looks is left out while another one of its segment is seen
  // now (the internet's loss of the first seconds of an outage is the outage), and while a
  // segment before it is seen down (the router's loss of the seconds before the link went
  // is the link).
  std::set<std::string> seenSegments;
  int firstDown = static_cast<int>(kKindOrder.size());
  for (const auto& f : v.Findings) {
    seenSegments.insert(f.Segment);
    if (f.Kind.ends_with("_down")) firstDown = std::min(firstDown, rank(f.Kind));
  }
  for (const auto& [kind, e] : open_) {
    const bool held = e.LastSeen != v.At;
    if (held && (seenSegments.count(e.Latest.Segment) || rank(kind) > firstDown)) continue;
    s.Current.push_back(e);
  }
  std::sort(s.Current.begin(), s.Current.end(), [](const Episode& a, const Episode& b) {
    return rank(a.Latest.Kind) < rank(b.Latest.Kind);
  });
  // What is only told beside a cause goes with the last cause.
  if (std::all_of(s.Current.begin(), s.Current.end(),
                  [](const Episode& e) { return besideOnly(e.Latest.Kind); }))
    s.Current.clear();
  for (const auto& e : s.Current)
    if (gradeWeight(e.Latest.Grade) > gradeWeight(s.Grade)) s.Grade = e.Latest.Grade;
  s.Recent = recent_;
  return s;
}

void NowTracker::reset() {
  open_.clear();
  recent_.reset();
}

std::string pastTense(const Episode& e) {
  const std::string when = span(e.From, e.Ended);
  const double worst = e.Worst.LossPct;
  const std::string& k = e.Latest.Kind;
  std::string what;
  if (k == "link_loss")
    what = fmt::format("Your Wi-Fi link dropped up to {:.0f}% of packets {}", worst, when);
  else if (k == "machine_load")
    what = "Your computer was overloaded " + when;
  else if (k == "wifi_down")
    what = "Your Wi-Fi was disconnected " + when;
  else if (k == "link_down")
    what = "Your network connection was down " + when;
  else if (k == "router_loss")
    what = fmt::format("Your router dropped up to {:.0f}% of packets {}", worst, when);
  else if (k == "router_down")
    what = "Your router did not answer " + when;
  else if (k == "isp_down")
    what = "Nothing past your router answered " + when;
  else if (k == "isp_loss")
    what = fmt::format("Your ISP dropped up to {:.0f}% of packets {}", worst, when);
  else if (k == "internet_down")
    what = "Nothing past your ISP answered " + when;
  else if (k == "internet_loss")
    what = fmt::format("The internet path dropped up to {:.0f}% of packets {}", worst, when);
  else if (k == "dns_down")
    what = "DNS did not answer " + when;
  else
    what = "Something was wrong " + when;
  return what + " — fine now.";
}

std::optional<Grade> gradeHalfMinute(const NowReadings& r) {
  if (r.Internet.Sent < kGradeProbes) return std::nullopt;
  Snapshot s;
  s.GwSent = r.Gateway.Sent;
  s.GwRecv = r.Gateway.Recv;
  s.GwLossPct = r.Gateway.LossPct();
  s.InetSent = r.Internet.Sent;
  s.InetRecv = r.Internet.Recv;
  // ICMP filtering is no loss, as the five-minute judgement found.
  s.InetLossPct = r.PingOnly ? 0 : r.Internet.LossPct();
  if (r.PingOnly) s.InetRecv = s.InetSent;
  s.WifiConnected = r.WifiConnected;
  s.RSSI = r.RSSI;
  return GradeWithReason(s);
}

Grade overallGrade(const Grade& windows, const NowState* now) {
  if (!now || !now->Judged) return windows;
  if (!now->Current.empty()) {
    if (gradeWeight(now->Grade) < gradeWeight(windows.Word)) return windows;
    std::string reason;
    for (size_t i = 0; i < now->Current.size() && i < 2; ++i) {
      if (i) reason += "; ";
      reason += now->Current[i].Latest.Short;
    }
    return {now->Grade, reason};
  }
  if (now->HalfMinute && gradeWeight(now->HalfMinute->Word) < gradeWeight(windows.Word))
    return *now->HalfMinute;
  return windows;
}

}  // namespace velora::verdict
