/*
 * Turns internal event kinds into the words and links a user sees. Advice for a single application
 * is recognised by the prefix of its kind and carries the application's id; other kinds are looked
 * up in a fixed table, with a general text for those it lacks. Titles come from the rule table
 * instead, and a summary's detail is rewritten through them so that it does not show a kind.
 */
#include "verdict/advice.h"

#include <map>

#include "base/text.h"
#include "verdict/rules.h"

namespace velora::verdict {
namespace {

constexpr const char* kChart = "chart";
constexpr const char* kTroubleshoot = "troubleshoot";
constexpr const char* kShowChart = "Show it on the chart";

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// entries leave AppID empty, since their links lead to the chart or the troubleshooter. A kind
// added to the rules without an entry here still gets the general text of adviceFor.
const std::map<std::string, EventAdvice>& table() {
  static const std::map<std::string, EventAdvice> t = {
      {"weak_wifi",
       {"Move closer to the router or take away what stands between you; a cable or a mesh "
        "point near this computer fixes it for good.",
        kChart, kShowChart}},
      {"wifi_interference",
       {"Switch the router to a less crowded channel, or to its 5 GHz network if this computer "
        "can use it.",
        kChart, kShowChart}},
      {"isp_loss",
       {"Nothing at home needs fixing. If it lasts or keeps coming back, contact your internet "
        "provider and send them a report of this time.",
        kChart, kShowChart}},
      {"vpn_loss",
       {"Try another VPN server, or disconnect the VPN briefly to see whether the loss goes "
        "away.",
        kChart, kShowChart}},
      {"router_loss",
       {"Restart your router. If it keeps happening, check its cables and power supply; a "
        "router that keeps dropping packets may need replacing.",
        kChart, kShowChart}},
      {"outage",
       {"Restart your modem and router. If the internet is still down after that, check your "
        "internet provider's status page or call them.",
        kChart, kShowChart}},
      {"router_unreachable",
       {"Reconnect to the Wi-Fi network; if the router still does not answer, restart it.", kChart,
        kShowChart}},
      {"router_filtered",
       {"Nothing to do — the internet is measured as usual.", kChart, kShowChart}},
      {"dns_failing",
       {"Restart your router, which usually relays name lookups, or choose another DNS server "
        "in the network settings. The troubleshooter shows whether names resolve.",
        kTroubleshoot, "Troubleshoot a site"}},
      {"dns_slow",
       {"If pages keep starting slowly, choose a faster DNS server in the network or router "
        "settings.",
        kTroubleshoot, "Troubleshoot a site"}},
      {"link_saturated",
       {"Pause or limit the big transfer. Smart queue management (SQM) on the router keeps such "
        "transfers from delaying everything else.",
        kChart, kShowChart}},
      {"calls_impaired",
       {"During calls, pause big downloads and uploads, and move closer to the router or use a "
        "cable.",
        kChart, kShowChart}},
      {"ping_ratelimited",
       {"Nothing to do — only test pings are held back; your traffic is unaffected.", kChart,
        kShowChart}},
      {"memory_pressure",
       {"Close programs you are not using, or restart the one that keeps growing.", kChart,
        kShowChart}},
      {"machine_overload",
       {"Close or pause the programs that keep the processor or memory busy.", kChart, kShowChart}},
      {"apps_degraded",
       {"Fix the shared cause named above; the applications recover with it.", kChart, kShowChart}},
      {"degradation_summary",
       {"Nothing to do now — it is over. If it happens often, a report of these times shows "
        "your internet provider when.",
        kChart, kShowChart}},
      {"sleep_wake",
       {"Nothing to do — measuring went on when the computer woke.", kChart, kShowChart}},
      {"gateway_changed",
       {"Nothing to do — measuring goes on through the new router.", kChart, kShowChart}},
      {"network_changed",
       {"Nothing to do — measuring goes on on this network.", kChart, kShowChart}},
      {"path_changed",
       {"Nothing to do — measurements started afresh on the new path.", kChart, kShowChart}},
      {"ip_family_changed", {"Nothing to do — measuring goes on.", kChart, kShowChart}},
      {"bufferbloat_test",
       {"Turn on smart queue management (SQM, sometimes called QoS) in the router, or ask your "
        "provider for a router that has it.",
        kChart, kShowChart}},
  };
  return t;
}

}  // namespace

EventAdvice adviceFor(const std::string& kind) {
  for (const char* prefix : {"appdown:", "appslow:"}) {
    if (!startsWith(kind, prefix)) continue;
    std::string id = kind.substr(std::string(prefix).size());
    // Only one leading "app_" is dropped; an id without it is kept as it stands. The link needs
    // what is left here, not the whole kind.
    if (startsWith(id, "app_")) id.erase(0, 4);
    // The loop body serves both prefixes, so the kind is tested again to choose between the
    // failing and the slow text.
    const bool down = startsWith(kind, "appdown:");
    return {down ? "Open it to see since when it fails, and troubleshoot it from its card to "
                   "see where the connection stops."
                 : "Open it to see which step of a connection is slow, and troubleshoot it "
                   "from its card if it stays slow.",
            "app", "Open the application", id};
  }
  auto it = table().find(kind);
  if (it != table().end()) return it->second;
  return {"Nothing to do unless it keeps happening.", kChart, kShowChart};
}

// Scans the rules for an exact match and returns the first one's title. Kinds that no rule carries
// give an empty string, which plainDetail relies on to choose its substitute.
std::string titleOfKind(const std::string& kind) {
  for (const auto& r : Rules())
    if (r.Kind == kind) return r.Title;
  return "";
}

std::string plainDetail(const std::string& kind, const std::string& detail) {
  static const std::string kTrigger = "trigger: ";
  // Details of other kinds, and summaries that do not start with the trigger prefix, pass through
  // unchanged.
  if (kind != "degradation_summary" || !startsWith(detail, kTrigger)) return detail;
  // Everything after the prefix must be the kind and nothing else: "trigger: isp_loss" looks up
  // "isp_loss", while trailing text would match no rule and end in the general wording below.
  const std::string title = titleOfKind(detail.substr(kTrigger.size()));
  return "What was seen: " + (title.empty() ? std::string("a connection problem.") : title);
}

}  // namespace velora::verdict
