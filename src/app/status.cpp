// Live status: the banner, tiles and status pill of the Overview, the tray's grade word,
// the pause and the region the speed test uses.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "bandwidth/run.h"
#include "base/text.h"
#include "netinfo/netinfo.h"
#include "scheduler/anchors.h"
#include "store/series.h"
#include "store/stats.h"

namespace velora::app {
namespace {

using nlohmann::json;

constexpr int kMaxPauseMinutes = 366 * 24 * 60;

// Whole microseconds of a duration in milliseconds.
double msF(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

scheduler::State& stateOf(const PageSources& s) {
  return s.state ? *s.state : scheduler::state();
}

bool viaVPNOf(const PageSources& s) {
  return s.viaVPN ? s.viaVPN() : netinfo::PathVia(scheduler::AnchorIP()).tunnel;
}

int ipFamilyOf(const PageSources& s) {
  return s.ipFamily ? s.ipFamily() : netinfo::InternetFamily();
}

bandwidth::SpeedTest runBandwidthOf(const PageSources& s, const Context& ctx, store::Store* st,
                                    const bandwidth::Region& r) {
  return s.runBandwidth ? s.runBandwidth(ctx, st, r) : bandwidth::RunBandwidth(ctx, st, r);
}

std::string eventStamp(SysTime t) {
  std::string day = formatLocal(t, "%d");
  if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
  return formatLocal(t, "%b ") + day + formatLocal(t, " %H:%M");
}

std::shared_ptr<const verdict::Judgement> App::judgement() {
  auto& state = stateOf(page);
  if (auto j = state.latestJudgement()) return j;
  // No tick has judged lately (just started, paused, or the loop is not running): judge
  // once now, the same way the verdict loop does.
  if (!st) {
    verdict::Judgement none;
    none.Overall = verdict::GradeRecovering({}, {});
    return std::make_shared<const verdict::Judgement>(std::move(none));
  }
  verdict::SnapshotSources src;
  src.WindowStart = [&state](SysTime now, Duration w) { return state.WindowStart(now, w); };
  src.SinceStart = [&state](SysTime now, Duration w) { return state.SinceStart(now, w); };
  src.ViaVPN = [this] { return viaVPNOf(page); };
  return std::make_shared<const verdict::Judgement>(verdict::judge(*st, src, state.clock().now()));
}

verdict::Grade App::gradeNow() {
  return judgement()->Overall;
}

std::string App::Grade() {
  return gradeNow().Word;
}

void App::Pause(int minutes) {
  // A length in minutes past what a duration holds would wrap into a negative one and end
  // the pause it asked for; a year is as long as "paused" means anything.
  minutes = std::min(minutes, kMaxPauseMinutes);
  stateOf(page).PauseFor(std::chrono::minutes(minutes));
}

bandwidth::Region App::currentRegion() {
  std::lock_guard lk(regionMu_);
  if (!region_.Slug.empty()) return region_;
  const auto& table = bandwidth::Regions();
  return table.empty() ? bandwidth::Region{} : table.front();
}

void App::setRegion(const bandwidth::Region& r) {
  std::lock_guard lk(regionMu_);
  region_ = r;
}

json App::Status() {
  auto& state = stateOf(page);
  json m = json::object();
  auto [until, minutes] = state.PauseState();
  m["paused"] = until != 0;
  if (until != 0) {
    m["pausedUntil"] = localKitchen(fromUnixMs(until));
    m["pauseMinutes"] = minutes;
  }

  // The figures and decisions are the verdict's; a query that failed left its figures at
  // zero.
  const auto j = judgement();
  const auto& r = j->Readings;
  const auto& gw = r.Gateway;
  const auto& inet = r.Internet;
  const auto& isp = r.ISPHop;
  const auto& dns = r.DNS;
  const auto& wifi = r.Wifi;
  const auto& sys = r.Sys;

  m["gateway"] = {{"lossPct", round1(gw.LossPct())}, {"avgMs", msF(gw.AvgRTT)}, {"sent", gw.Sent}};

  const auto& call = j->Call;
  m["call"] = {{"quality", j->CallQuality},
               {"lossPct", round1(call.LossPct())},
               {"jitterMs", round1(call.JitterMS)},
               {"avgMs", round1(call.AvgMS)},
               {"sent", call.Sent},
               {"region", upper(call.Region)},
               {"unreachable", call.Sent == 0 && call.Unreachable > 0}};

  m["internet"] = {{"lossPct", round1(inet.LossPct())},
                   {"avgMs", msF(inet.AvgRTT)},
                   {"sent", inet.Sent},
                   {"pingOnly", j->PingOnly}};
  m["viaVPN"] = viaVPNOf(page);
  m["ipFamily"] = ipFamilyOf(page);

  json hop = {
      {"lossPct", 0.0}, {"avgMs", 0.0}, {"sent", 0}, {"src", j->ISPHopSource}, {"benign", false}};
  if (j->ISPHopSource == "ping") {
    hop = {{"lossPct", round1(isp.LossPct())},
           {"avgMs", msF(isp.AvgRTT)},
           {"sent", isp.Sent},
           {"src", "ping"},
           {"benign", j->ISPHopBenign}};
  } else if (j->TraceHop) {
    const auto& row = *j->TraceHop;
    hop = {{"lossPct", round1(row.LossPct)},
           {"avgMs", round1(row.AvgMS)},
           {"sent", row.Sent},
           {"src", "trace"},
           {"benign", j->ISPHopBenign}};
  }
  m["ispHop"] = hop;

  m["dns"] = {{"ok", !(dns.Sent > 0 && dns.OK == 0)},
              {"avgMs", round1(dns.AvgMS)},
              {"sent", dns.Sent},
              {"okCount", dns.OK}};
  m["jitterMs"] = round1(r.InetJitterMS);
  m["wifi"] = {{"connected", wifi.Connected}, {"rssi", wifi.AvgRSSI}, {"noise", wifi.AvgNoise}};
  m["sys"] = {{"cpu", round1(sys.MaxCPU)}, {"mem", round1(sys.MaxMem)}};

  json active = json::array();
  if (st) {
    if (auto evs = st->RecentEvents(20)) {
      for (const auto& e : *evs) {
        if (e.ClearedTS) continue;
        active.push_back({{"kind", e.Kind},
                          {"severity", e.Severity},
                          {"title", e.Title},
                          {"detail", e.Detail},
                          {"since", eventStamp(e.TS)}});
      }
    }
  }
  m["activeEvents"] = active.empty() ? json(nullptr) : active;

  m["grade"] = j->Overall.Word;
  m["gradeReason"] = j->Overall.Reason;
  m["warmingUp"] = state.WarmingUp();
  m["rebaselining"] = state.Rebaselining();
  {
    std::lock_guard lk(regionMu_);
    m["region"] = region_.Slug;
  }
  addPageWords(m);
  return m;
}

// The words and thresholds the page shows are the agent's, decided here from the figures
// above, so that the page only draws them.

namespace {

// A reading at or above the edge earns the word; below the last edge, the last word.
struct SignalStep {
  int atLeastDbm;
  const char* word;
};
constexpr SignalStep kSignalWords[] = {
    {-60, "excellent signal"},
    {-70, "good signal"},
    {-75, "fair signal"},
};
constexpr const char* kWeakSignal = "weak signal";

// The Wi-Fi chart's quality bands, strongest first; together they cover its scale.
struct Band {
  const char* word;
  int fromDbm, toDbm;
};
constexpr Band kWifiBands[] = {
    {"excellent", -60, -20}, {"good", -70, -60},  {"fair", -75, -70},
    {"poor", -80, -75},      {"worse", -95, -80},
};

json banner(const char* tone, std::string head, std::string sub) {
  return {{"tone", tone}, {"head", std::move(head)}, {"sub", std::move(sub)}};
}

std::string textOf(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string signalWord(int rssi) {
  if (rssi == 0) return "";
  for (const auto& s : kSignalWords)
    if (rssi >= s.atLeastDbm) return s.word;
  return kWeakSignal;
}

json wifiBands() {
  json out = json::array();
  for (const auto& b : kWifiBands)
    out.push_back({{"word", b.word}, {"fromDbm", b.fromDbm}, {"toDbm", b.toDbm}});
  return out;
}

json statusBanner(const json& status) {
  if (flagOf(status, "warmingUp")) {
    if (flagOf(status, "rebaselining"))
      return banner("neutral", "Your connection changed — re-measuring…",
                    "Internet traffic now takes a different path (a VPN was turned on or off, or "
                    "another network). Diagnosis resumes in about a minute, on fresh measurements "
                    "only.");
    return banner("neutral", "Establishing a baseline…",
                  "First readings are arriving. Diagnosis starts once there is enough data to be "
                  "sure — about a minute.");
  }
  // One slow application is that application's problem; it lives on the Apps page.
  const json* chosen = nullptr;
  auto events = status.find("activeEvents");
  if (events != status.end() && events->is_array()) {
    for (const char* severity : {"bad", "warn"}) {
      for (const auto& e : *events) {
        const std::string kind = textOf(e, "kind");
        if (startsWith(kind, "appslow:") || startsWith(kind, "appdown:")) continue;
        if (textOf(e, "severity") == severity) {
          chosen = &e;
          break;
        }
      }
      if (chosen) break;
    }
  }
  if (chosen) {
    const bool bad = textOf(*chosen, "severity") == "bad";
    return banner(bad ? "bad" : "warn", textOf(*chosen, "title"),
                  textOf(*chosen, "detail") + " · since " + textOf(*chosen, "since"));
  }
  const std::string grade = textOf(status, "grade");
  if (grade.empty() || grade == "good")
    return banner("good", "Your connection looks healthy.",
                  "Network quality: good · router, internet, Wi-Fi and this machine all within "
                  "normal ranges.");
  std::string reason = textOf(status, "gradeReason");
  if (reason.empty()) reason = "the tiles below show which measurement is affected";
  const std::string sub = "Network quality: " + grade + " · " + reason;
  if (grade == "fair") return banner("good", "Your connection is mostly healthy.", sub);
  return banner("warn", "Network quality is reduced.", sub);
}

void addPageWords(json& status) {
  auto wifi = status.find("wifi");
  const bool connected = wifi != status.end() && wifi->is_object() && flagOf(*wifi, "connected");
  status["wifiSignal"] = connected ? signalWord(wifi->value("rssi", 0)) : std::string();
  status["wifiBands"] = wifiBands();
  status["banner"] = statusBanner(status);
}

}  // namespace velora::app
