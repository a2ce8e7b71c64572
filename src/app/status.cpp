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

using K = TargetKind::Class;

constexpr int kMaxPauseMinutes = 366 * 24 * 60;

// Whole microseconds of a duration in milliseconds.
double msF(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

int qualityRank(const std::string& q) {
  if (q == "good") return 0;
  if (q == "fair") return 1;
  if (q == "poor") return 2;
  return -1;
}

void setUDP(verdict::Snapshot& s, const store::UDPWindow& w) {
  s.UDPSent = w.Sent;
  s.UDPRecv = w.Recv;
  s.UDPLossPct = std::max(0.0, w.LossPct());
  s.UDPJitterMS = w.JitterMS;
  s.UDPAvgMS = w.AvgMS;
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

json runBandwidthOf(const PageSources& s, const Context& ctx, store::Store* st,
                    const bandwidth::Region& r) {
  return s.runBandwidth ? s.runBandwidth(ctx, st, r) : bandwidth::RunBandwidth(ctx, st, r);
}

std::string eventStamp(SysTime t) {
  std::string day = formatLocal(t, "%d");
  if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
  return formatLocal(t, "%b ") + day + formatLocal(t, " %H:%M");
}

verdict::Snapshot App::gradeSnapshotWin(Duration length) {
  auto& state = stateOf(page);
  const SysTime now = state.clock().now();
  const SysTime start = state.WindowStart(now, length);
  verdict::Snapshot s;
  if (!st) return s;
  if (auto gw = store::PingStats(*st, kindName(K::Gateway), start)) {
    s.GwSent = gw->Sent;
    s.GwRecv = gw->Recv;
    s.GwLossPct = gw->LossPct();
  }
  if (auto in = store::InetStats(*st, start)) {
    s.InetSent = in->Sent;
    s.InetRecv = in->Recv;
    s.InetLossPct = in->LossPct();
    s.InetAvgMS = msF(in->AvgRTT);
  }
  if (auto tcp = store::PingStatsKinds(*st, kindNames(kTCPAnchors), start)) {
    s.TCPSent = tcp->Sent;
    s.TCPOK = tcp->Recv;
  }
  if (auto udp = store::UDPStats(*st, start)) setUDP(s, *udp);
  if (auto j = store::PingJitterMS(*st, kindName(K::DNSGoogle), start)) s.InetJitterMS = *j;
  if (auto sp = store::SpikeStats(*st, start, 100)) {
    s.SpikePct = sp->Pct;
    s.SpikeMaxMS = sp->MaxMS;
    s.SpikeSamples = sp->Samples;
  }
  if (auto w = store::WifiStats(*st, state.SinceStart(now, 1min))) {
    s.WifiConnected = w->Connected;
    s.RSSI = w->AvgRSSI;
    s.Noise = w->AvgNoise;
  }
  if (auto d = store::DNSStats(*st, state.WindowStart(now, 2min))) {
    s.DNSSent = d->Sent;
    s.DNSOK = d->OK;
    s.DNSAvgMS = d->AvgMS;
  }
  return s;
}

verdict::Grade App::gradeNow() {
  return verdict::GradeRecovering(gradeSnapshotWin(5min), gradeSnapshotWin(90s));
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
  const SysTime now = state.clock().now();
  const SysTime w5 = state.WindowStart(now, 5min);
  const SysTime w90 = state.WindowStart(now, 90s);
  const SysTime w2 = state.WindowStart(now, 2min);
  const SysTime lastMinute = state.SinceStart(now, 1min);

  json m = json::object();
  auto [until, minutes] = state.PauseState();
  m["paused"] = until != 0;
  if (until != 0) {
    m["pausedUntil"] = localKitchen(fromUnixMs(until));
    m["pauseMinutes"] = minutes;
  }

  // Every query below may fail; its figures then stay at zero.
  store::LossStat gw, inet, tcp, isp;
  store::UDPWindow udp5, udp90;
  bool have90 = false;
  store::DNSWindow dns;
  store::WifiWindow wifi;
  store::SysWindow sys;
  double jitter = 0;
  if (st) {
    gw = store::PingStats(*st, kindName(K::Gateway), w5).valueOr({});
    inet = store::InetStats(*st, w5).valueOr({});
    tcp = store::PingStatsKinds(*st, kindNames(kTCPAnchors), w5).valueOr({});
    udp5 = store::UDPStats(*st, w5).valueOr({});
    if (auto u = store::UDPStats(*st, w90)) {
      udp90 = *u;
      have90 = true;
    }
    isp = store::PingStats(*st, kindName(K::ISPHop), w5).valueOr({});
    dns = store::DNSStats(*st, w2).valueOr({});
    jitter = store::PingJitterMS(*st, kindName(K::DNSGoogle), w5).valueOr(0);
    wifi = store::WifiStats(*st, lastMinute).valueOr({});
    sys = store::SysStats(*st, lastMinute).valueOr({});
  }

  m["gateway"] = {{"lossPct", round1(gw.LossPct())}, {"avgMs", msF(gw.AvgRTT)}, {"sent", gw.Sent}};

  // Calls recover as soon as a bad spell is over: a graded 90 s window replaces a
  // five-minute one that is ungraded or worse.
  verdict::Snapshot call5, call90;
  setUDP(call5, udp5);
  setUDP(call90, udp90);
  const store::UDPWindow* chosen = &udp5;
  verdict::Snapshot* chosenSnap = &call5;
  if (have90) {
    std::string q90 = call90.CallQuality(), q5 = call5.CallQuality();
    if (!q90.empty() && (q5.empty() || qualityRank(q5) > qualityRank(q90))) {
      chosen = &udp90;
      chosenSnap = &call90;
    }
  }
  m["call"] = {{"quality", chosenSnap->CallQuality()},
               {"lossPct", round1(chosen->LossPct())},
               {"jitterMs", round1(chosen->JitterMS)},
               {"avgMs", round1(chosen->AvgMS)},
               {"sent", chosen->Sent},
               {"region", upper(chosen->Region)},
               {"unreachable", chosen->Sent == 0 && chosen->Unreachable > 0}};

  verdict::Snapshot ps = *chosenSnap;
  ps.InetSent = inet.Sent;
  ps.InetRecv = inet.Recv;
  ps.InetLossPct = inet.LossPct();
  ps.TCPSent = tcp.Sent;
  ps.TCPOK = tcp.Recv;
  const bool pingOnly = ps.PingOnly();
  m["internet"] = {{"lossPct", round1(inet.LossPct())},
                   {"avgMs", msF(inet.AvgRTT)},
                   {"sent", inet.Sent},
                   {"pingOnly", pingOnly}};
  m["viaVPN"] = viaVPNOf(page);
  m["ipFamily"] = ipFamilyOf(page);

  // Loss at a hop with a clean path beyond it is the hop rate-limiting its own replies.
  const double countedLoss = pingOnly ? 0.0 : inet.LossPct();
  const bool benign = countedLoss < 2;
  json hop = {{"lossPct", 0.0}, {"avgMs", 0.0}, {"sent", 0}, {"src", "trace"}, {"benign", false}};
  if (isp.Sent >= 1) {
    hop = {{"lossPct", round1(isp.LossPct())},
           {"avgMs", msF(isp.AvgRTT)},
           {"sent", isp.Sent},
           {"src", "ping"},
           {"benign", benign}};
  } else if (st) {
    // Still being discovered: the traces toward the primary anchor may show the hop.
    auto rows = store::HopTable(*st, kindName(K::DNSGoogle), now - 30min);
    if (rows && !rows->empty()) {
      hop["src"] = "none";
      for (const auto& r : *rows) {
        if (r.Hop < 2 || r.Sent < 3 || r.Addrs.empty() || scheduler::IsAnchorAddr(r.Addrs.front()))
          continue;
        hop = {{"lossPct", round1(r.LossPct)},
               {"avgMs", round1(r.AvgMS)},
               {"sent", r.Sent},
               {"src", "trace"},
               {"benign", benign}};
        break;
      }
    }
  }
  m["ispHop"] = hop;

  m["dns"] = {{"ok", !(dns.Sent > 0 && dns.OK == 0)},
              {"avgMs", round1(dns.AvgMS)},
              {"sent", dns.Sent},
              {"okCount", dns.OK}};
  m["jitterMs"] = round1(jitter);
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

  auto g = gradeNow();
  m["grade"] = g.Word;
  m["gradeReason"] = g.Reason;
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
