/*
 * Turns a window's measurements into a one-word grade with its reason, and names one likely cause
 * when several applications slow down together. Grading collects findings, each with a level, then
 * takes the worst level and words the reason from the findings at that level. The shared cause is
 * chosen differently: its tests run in a fixed order and the first that holds is the answer.
 */
#include "verdict/grade.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

namespace velora::verdict {
namespace {

// The index is the weight that gradeWeight returns, so the order must stay from best to worst.
constexpr std::array<std::string_view, 5> kGrades = {"good", "fair", "poor", "bad", "worse"};

// level is a view that does not own its text; it stays valid because the levels passed in are
// string literals.
struct Finding {
  std::string_view level;
  std::string why;
};

// The level of the first threshold that value reaches; thresholds run from worst down.
struct Step {
  double atLeast;
  std::string_view level;
};
// Returns an empty level when value is below every threshold. With steps 20, 5, 2 and 0.5, a loss
// of 6 skips the first and gives "bad"; in ascending order it would stop at the mildest.
template <size_t N>
std::string_view levelFor(double value, const std::array<Step, N>& steps) {
  for (const auto& s : steps)
    if (value >= s.atLeast) return s.level;
  return {};
}

}  // namespace

int gradeWeight(const std::string& word) {
  for (size_t i = 0; i < kGrades.size(); ++i)
    if (kGrades[i] == word) return static_cast<int>(i);
  return 0;
}

Grade GradeWithReason(const Snapshot& s) {
  // Fewer than 10 probes to both the router and the internet is too little to judge, and counts as
  // "good" without a reason.
  if (s.GwSent < 10 && s.InetSent < 10) return {"good", ""};

  Snapshot c = s;
  // A router that answers nothing filters pings; that is not loss.
  if (c.GwRecv == 0) c.GwLossPct = 0;
  const bool pingOnly = s.pingOnly();
  c.InetLossPct = s.realInetLoss();

  std::vector<Finding> found;
  // Drops empty levels, so a levelFor result can be passed in directly. The order of the calls
  // matters: the reason names the earliest findings of the winning level.
  auto add = [&](std::string_view level, std::string why) {
    if (!level.empty()) found.push_back({level, std::move(why)});
  };

  if (c.InetSent >= 10 && c.InetRecv == 0 && !pingOnly)
    add("worse", "nothing on the internet is answering");
  add(levelFor(c.InetLossPct,
               std::array<Step, 4>{{{20, "worse"}, {5, "bad"}, {2, "poor"}, {0.5, "fair"}}}),
      fmt::format("{:.1f}% packet loss to the internet", c.InetLossPct));
  add(levelFor(c.GwLossPct, std::array<Step, 3>{{{20, "worse"}, {5, "bad"}, {2, "poor"}}}),
      fmt::format("{:.1f}% packet loss to your router", c.GwLossPct));
  // An RSSI of 0 is treated as no reading. The limits are strict: -80 is still "fair" and -75 adds
  // nothing.
  if (c.WifiConnected && c.RSSI != 0) {
    if (c.RSSI < -80)
      add("poor", fmt::format("very weak Wi-Fi signal ({} dBm)", c.RSSI));
    else if (c.RSSI < -75)
      add("fair", fmt::format("weak Wi-Fi signal ({} dBm)", c.RSSI));
  }
  if (c.SpikeSamples >= 60)
    add(levelFor(c.SpikePct, std::array<Step, 2>{{{10, "poor"}, {2, "fair"}}}),
        fmt::format("latency spikes — {:.0f}% of pings took over {} ms (up to {:.0f} ms)",
                    c.SpikePct, 100, c.SpikeMaxMS));
  if (const std::string q = c.CallQuality(); q == "fair" || q == "poor")
    add(q == "poor" ? "poor" : "fair",
        fmt::format("call quality — {:.1f}% of real-time (UDP) packets lost, jitter {:.0f} ms",
                    c.UDPLossPct, c.UDPJitterMS));
  add(levelFor(c.InetJitterMS, std::array<Step, 2>{{{40, "poor"}, {20, "fair"}}}),
      fmt::format("jitter of {:.0f} ms", c.InetJitterMS));
  // Needs at least one answered lookup, so lookups that all fail add no finding here.
  if (c.DNSSent > 3 && c.DNSOK > 0 && c.DNSAvgMS > 200)
    add("fair", fmt::format("slow DNS lookups ({:.0f} ms)", c.DNSAvgMS));

  std::string_view grade = "good";
  int worst = 0;
  for (const auto& f : found) {
    const int w = gradeWeight(std::string(f.level));
    // Weights start at 0 for "good", so with no findings the grade stays "good" and the reason
    // empty.
    if (w > worst) {
      worst = w;
      grade = f.level;
    }
  }
  std::string reason;
  int named = 0;
  for (const auto& f : found) {
    // Loss of 3% and a signal of -82 dBm are both "poor" and are joined by "; "; jitter of 25 ms
    // is only "fair" and goes unnamed.
    if (f.level != grade || named == 2) continue;
    if (named++) reason += "; ";
    reason += f.why;
  }
  return {std::string(grade), reason};
}

Grade GradeRecovering(const Snapshot& longWin, const Snapshot& shortWin) {
  Grade g = GradeWithReason(longWin);
  // A window with hardly any probes grades "good" by default, which would hide a real problem, so
  // the short one counts only from 60 internet probes. Long "bad" with short "fair" gives "fair"
  // and its reason; long "fair" with short "bad" stays "fair".
  if (shortWin.InetSent >= 60) {
    Grade recent = GradeWithReason(shortWin);
    if (gradeWeight(recent.Word) < gradeWeight(g.Word)) return recent;
  }
  return g;
}

// The order of the tests decides which cause is told when several hold. Saturation comes first
// because it also raises the router's round trip, which a later test puts down to something other
// than this computer's traffic.
Cause SharedCause(const std::string& names, const Snapshot& s) {
  if (s.saturated())
    return {
        "warn", "Your connection is saturated.",
        fmt::format("{} is filling the link and adding about {:.0f} ms of delay to everything — "
                    "the round trip to your own router went from {:.0f} ms to {:.0f} ms. {} "
                    "slowed with it.{}",
                    capitalise(s.busy().second), s.queueingMS(), s.GwQuietMS, s.GwRTTMS, names,
                    s.remedy())};
  if (s.enoughPings() && s.realInetLoss() > 2)
    return {"bad", "Your internet connection is dropping packets.",
            fmt::format("{:.1f}% loss on the path beyond your router, and {} are all affected.",
                        s.InetLossPct, names)};
  if (s.DNSSent > 3 && s.DNSOK == 0)
    return {"bad", "DNS lookups are failing.",
            fmt::format("Every app has to resolve a name before it can connect, so {} are all "
                        "stalled behind it.",
                        names)};
  // Some lookup has been answered by this point, since the test above has returned for none.
  if (s.DNSSent > 3 && s.DNSAvgMS > 200)
    return {"warn", "DNS lookups are slow.",
            fmt::format("Name lookups are averaging {:.0f} ms (good is under 50 ms). Every "
                        "connection waits on one first, which is why {} slowed together.",
                        s.DNSAvgMS, names)};
  // The router's delay of a saturated link, without this computer being the one that fills it.
  if (s.GwQuietMS > 0 && s.GwRTTMS > 3 * s.GwQuietMS && s.queueingMS() >= 20)
    return {"warn", "Your local network is adding delay.",
            fmt::format("The round trip to your own router rose from {:.0f} ms to {:.0f} ms "
                        "without much traffic from this computer — usually a busy Wi-Fi channel "
                        "or another device on the network. {} slowed with it.",
                        s.GwQuietMS, s.GwRTTMS, names)};
  if (s.WifiConnected && s.RSSI != 0 && s.RSSI < -75)
    return {"warn", "Your Wi-Fi signal is weak.",
            fmt::format("Signal {} dBm (good is above -70). A weak link retransmits, which slows "
                        "every connection — {} are all affected.",
                        s.RSSI, names)};
  // Either limit is enough, but the detail gives both figures.
  if (s.MaxCPU > 90 || s.MaxMem > 95)
    return {"warn", "This computer is under heavy load.",
            fmt::format("CPU peaked {:.0f}% and memory {:.0f}%. Apps respond slowly on a perfectly "
                        "healthy network when the machine itself cannot keep up — {} slowed "
                        "together.",
                        s.MaxCPU, s.MaxMem, names)};
  // Reached only when no test above held, hence "info" and wording that points away from the
  // user's own network.
  return {"info", "Several apps slowed at the same time.",
          fmt::format("{} slowed together, but your connection looks clean — no packet loss, "
                      "normal latency to your router and to the internet. This is more likely the "
                      "services themselves, or something between you and them, than your own "
                      "network.",
                      names)};
}

}  // namespace velora::verdict
