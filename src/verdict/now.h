#pragma once

// What is wrong right now. The rules judge five-minute windows every half minute and keep
// the record (events, notifications, the report); this judges the last half minute every
// few seconds so that what the user reads follows the network within seconds: nothing
// answers past the router, the router or the ISP is losing packets, DNS does not answer.
//
// judgeNow is pure: readings in, findings out, ranked along the path from the computer
// outwards (this computer, when its load explains what was measured → Wi-Fi or link →
// router → ISP → internet → DNS), so the first finding is the one to act on and the others
// are told as "also". NowTracker keeps the hysteresis apart:
// a finding stays current a little while after its last sighting (one good half minute
// must not flap the banner), and once it has ended it is kept, with its times and worst
// value, to be told in the past tense.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/stats.h"
#include "verdict/grade.h"

namespace velora::verdict {

// The measurements of the last half minute, and of its last ten seconds (a total loss shows
// there long before it fills the half minute).
struct NowReadings {
  SysTime At{};
  store::LossStat Gateway, Internet, ISPHop;
  store::LossStat GatewayRecent, InternetRecent, ISPHopRecent;
  bool WifiConnected = false;
  int RSSI = 0;  // dBm; 0 = not reported
  // Name lookups that failed in a row since the last one that answered, and the last
  // lookup's time (zero before the first).
  int DNSFailStreak = 0;
  double DNSLastMS = 0;
  SysTime DNSLastAt{};
  // The five-minute judgement says the anchors' ping loss is ICMP filtering: a steady
  // property of the network that half a minute of samples is too short to tell.
  bool PingOnly = false;
  bool ViaVPN = false;

  // The computer's own link. Link: "up"; "down" when the adapter that leads out has no
  // link; "none" when no adapter leads out at all; empty when the system does not say.
  std::string Link;
  std::string LinkAdapter;
  // On Wi-Fi earlier in this run and not connected to it now.
  bool WifiDropped = false;

  // The machine's load at its last reading (none when LoadAt is zero): the processor's busy
  // share, the low-priority (niced) part of it, and memory in use, percent.
  double CPUPct = 0, LowPriorityCPUPct = 0, MemPct = 0;
  SysTime LoadAt{};
  // The router's calm round trip over the last hours (0 = no history).
  double GatewayQuietMS = 0;
};

// One thing wrong right now.
struct NowFinding {
  // "machine_load", "wifi_down", "link_down", "link_loss", "router_down", "router_loss",
  // "isp_loss", "isp_down", "internet_down", "internet_loss", "dns_down", and "machine_busy" (a
  // load that is worth telling beside a fault of the network, never on its own).
  std::string Kind;
  // "computer", "link", "router", "isp", "internet", "dns": where along the path it is.
  std::string Segment;
  std::string Grade;  // what it costs the connection's grade
  double LossPct = 0;
  std::string Title;   // present tense, a full sentence
  std::string Detail;  // the figures and what to do
  std::string Short;   // a phrase for "also: …"

  bool operator==(const NowFinding&) const = default;
};

struct NowVerdict {
  SysTime At{};
  // Enough samples in the half minute to say anything (a just-started or paused agent has
  // none).
  bool Judged = false;
  // Ranked from the computer outwards: the first is the cause. A finding that the one
  // before it explains (DNS failing during an outage, the internet's loss behind the
  // router's, the router's silence behind a link that is down) is left out, and so is a
  // machine load that explains nothing that was measured.
  std::vector<NowFinding> Findings;
  std::string Grade = "good";  // the worst grade among the findings
};

NowVerdict judgeNow(const NowReadings& r);

// A fault as it ran: from its first sighting to its last, and its worst loss.
struct Episode {
  NowFinding Latest;  // the last sighting: what is told while it is current
  NowFinding Worst;   // the sighting with the highest loss (the first one for the others)
  SysTime From{};
  SysTime LastSeen{};
  SysTime Ended{};  // zero while current
};

// What the page and the tray read: the current findings (each still within its hold),
// ranked, and the most recent fault that has ended.
struct NowState {
  SysTime At{};
  bool Judged = false;
  std::vector<Episode> Current;
  std::optional<Episode> Recent;
  std::string Grade = "good";
  // Name lookups that failed in a row (the first one already tells the DNS tile).
  int DNSFailStreak = 0;
  // The half minute graded as a window is (none with too few probes): what lifts the
  // grade as soon as a fault is over.
  std::optional<verdict::Grade> HalfMinute;
};

class NowTracker {
 public:
  // hold: how long a finding stays current after its last sighting. keepEnded: how long
  // an ended fault is told in the past tense.
  explicit NowTracker(Duration hold = 20s, Duration keepEnded = 10min)
      : hold_(hold), keepEnded_(keepEnded) {}

  NowState tick(const NowVerdict& v);
  // Forgets everything (measuring paused: nothing is current any more).
  void reset();

 private:
  Duration hold_, keepEnded_;
  std::map<std::string, Episode> open_;  // by kind
  std::optional<Episode> recent_;
};

// "Your router dropped up to 20% of packets from 9:47 to 9:51 PM — fine now."
std::string pastTense(const Episode& e);

// The half minute's readings graded as a window is; none with too few internet probes.
std::optional<Grade> gradeHalfMinute(const NowReadings& r);

// The one grade the page, the tray and the report show: the windows' grade (five minutes,
// lifted by the last 90 s), made worse by what is wrong now and lifted by a clean half
// minute once a fault is over. Without a now judgement, the windows' grade.
Grade overallGrade(const Grade& windows, const NowState* now);

}  // namespace velora::verdict
