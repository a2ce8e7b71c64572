// Live status: the banner, tiles and status pill of the Overview, the tray's grade word,
// the pause and the region the speed test uses.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "app/app.h"
#include "bandwidth/run.h"
#include "base/text.h"
#include "netinfo/netinfo.h"
#include "scheduler/anchors.h"
#include "store/series.h"
#include "store/stats.h"
#include "verdict/advice.h"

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

json eventActions(const std::string& kind, SysTime from, std::optional<SysTime> until) {
  const auto a = verdict::adviceFor(kind);
  json link = {{"to", a.Link}, {"text", a.LinkText}};
  if (a.Link == "chart") {
    link["from"] = unixMs(from);
    link["until"] = until ? json(unixMs(*until)) : json(nullptr);
  }
  if (a.Link == "app") link["app"] = a.AppID;
  return {{"todo", a.Todo}, {"link", std::move(link)}};
}

json nowJSON(const verdict::NowState* now) {
  if (!now) return nullptr;
  json current = json::array();
  for (const auto& e : now->Current) {
    const auto& f = e.Latest;
    current.push_back({{"kind", f.Kind},
                       {"segment", f.Segment},
                       {"grade", f.Grade},
                       {"lossPct", round1(f.LossPct)},
                       {"title", f.Title},
                       {"detail", f.Detail},
                       {"short", f.Short},
                       {"since", localKitchen(e.From)},
                       {"sinceMs", unixMs(e.From)}});
  }
  json recent = nullptr;
  if (now->Recent)
    recent = {{"kind", now->Recent->Latest.Kind},
              {"text", verdict::pastTense(*now->Recent)},
              {"fromMs", unixMs(now->Recent->From)},
              {"endedMs", unixMs(now->Recent->Ended)}};
  return {{"judged", now->Judged},
          {"grade", now->Grade},
          {"current", current},
          {"recent", recent},
          {"dnsFailStreak", now->DNSFailStreak}};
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
  // The tray shows what the page shows: the grade of the one status, after the banner had
  // its say.
  json s = Status();
  return {s.value("grade", std::string("good")), s.value("gradeReason", std::string())};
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

  // What is wrong right now, from the now loop; none while paused or before it has looked.
  const auto now = state.latestNow();
  const bool dnsOK = !(dns.Sent > 0 && dns.OK == 0);
  m["dns"] = {{"ok", dnsOK},
              {"avgMs", round1(dns.AvgMS)},
              {"sent", dns.Sent},
              {"okCount", dns.OK},
              {"answering", dnsOK && !(now && now->DNSFailStreak > 0)}};
  m["jitterMs"] = round1(r.InetJitterMS);
  m["wifi"] = {{"connected", wifi.Connected}, {"rssi", wifi.AvgRSSI}, {"noise", wifi.AvgNoise}};
  m["sys"] = {{"cpu", round1(sys.MaxCPU)}, {"mem", round1(sys.MaxMem)}};

  json active = json::array();
  if (st) {
    if (auto evs = st->RecentEvents(20)) {
      for (const auto& e : *evs) {
        if (e.ClearedTS) continue;
        json item = {{"kind", e.Kind},
                     {"severity", e.Severity},
                     {"title", e.Title},
                     {"detail", verdict::plainDetail(e.Kind, e.Detail)},
                     {"since", eventStamp(e.TS)}};
        item.update(eventActions(e.Kind, e.TS, std::nullopt));
        active.push_back(std::move(item));
      }
    }
  }
  m["activeEvents"] = active.empty() ? json(nullptr) : active;

  m["now"] = nowJSON(now.get());
  const verdict::Grade grade = verdict::overallGrade(j->Overall, now.get());
  m["grade"] = grade.Word;
  m["gradeReason"] = grade.Reason;
  m["warmingUp"] = state.WarmingUp();
  m["rebaselining"] = state.Rebaselining();
  {
    std::lock_guard lk(regionMu_);
    m["region"] = region_.Slug;
  }
  // The page words its help after the system the agent runs on ("PC" and the taskbar's
  // corner are Windows words).
#ifdef _WIN32
  m["platform"] = "windows";
#else
  m["platform"] = "linux";
#endif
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

int64_t msOf(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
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

// The five-minute events that the now judgement tells better while it runs: while it
// judges, the banner says what is wrong now (or that it is over) instead of repeating the
// record of the last five minutes as current. The events stay on the Events page.
bool toldByNow(const std::string& kind) {
  static const std::set<std::string> kinds = {
      "isp_loss",           "vpn_loss",    "router_loss",     "outage",
      "router_unreachable", "dns_failing", "machine_overload"};
  return kinds.count(kind) > 0;
}

const char* toneOfGrade(const std::string& grade) {
  const int w = verdict::gradeWeight(grade);
  return w >= 3 ? "bad" : w == 2 ? "warn" : "good";
}

json statusBanner(const json& status) {
  if (flagOf(status, "paused")) {
    const std::string until = textOf(status, "pausedUntil");
    return banner("neutral", "Monitoring is paused.",
                  (until.empty() ? std::string("No measurements are running")
                                 : "No measurements until " + until) +
                      " — the figures below are from before the pause.");
  }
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
  const std::string grade = textOf(status, "grade");
  // What is wrong right now: the first finding along the path, the others as "also".
  const json* now = nullptr;
  if (auto it = status.find("now"); it != status.end() && it->is_object() && flagOf(*it, "judged"))
    now = &*it;
  if (now) {
    auto cur = now->find("current");
    if (cur != now->end() && cur->is_array() && !cur->empty()) {
      const json& cause = cur->front();
      std::string sub = textOf(cause, "detail") + " · since " + textOf(cause, "since");
      std::string also;
      for (size_t i = 1; i < cur->size(); ++i)
        also += (also.empty() ? "" : ", ") + textOf((*cur)[i], "short");
      if (!also.empty()) sub += " · also: " + also;
      const std::string g = textOf(*now, "grade");
      json b = banner(verdict::gradeWeight(g) >= 3 ? "bad" : "warn", textOf(cause, "title"), sub);
      // Its detail already says what to do; the link shows it as it runs.
      const bool dns = textOf(cause, "kind") == "dns_down";
      b["link"] = eventActions(dns ? "dns_failing" : "outage", fromUnixMs(msOf(cause, "sinceMs")),
                               std::nullopt)["link"];
      return b;
    }
  }
  // One slow application is that application's problem; it lives on the Apps page.
  const json* chosen = nullptr;
  auto events = status.find("activeEvents");
  if (events != status.end() && events->is_array()) {
    for (const char* severity : {"bad", "warn"}) {
      for (const auto& e : *events) {
        const std::string kind = textOf(e, "kind");
        if (startsWith(kind, "appslow:") || startsWith(kind, "appdown:")) continue;
        if (now && toldByNow(kind)) continue;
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
    json b = banner(bad ? "bad" : "warn", textOf(*chosen, "title"),
                    textOf(*chosen, "detail") + " · since " + textOf(*chosen, "since"));
    for (const char* key : {"todo", "link"})
      if (auto it = chosen->find(key); it != chosen->end()) b[key] = *it;
    return b;
  }
  std::string reason = textOf(status, "gradeReason");
  // A fault that is over, with its times, until it has been over for a while.
  if (now) {
    auto recent = now->find("recent");
    if (recent != now->end() && recent->is_object()) {
      std::string sub = "Network quality: " + (grade.empty() ? std::string("good") : grade);
      sub += reason.empty() ? std::string(
                                  " · router, internet, Wi-Fi and this machine all within "
                                  "normal ranges now.")
                            : " · " + reason;
      json b = banner(toneOfGrade(grade), textOf(*recent, "text"), sub);
      b["link"] = eventActions("degradation_summary", fromUnixMs(msOf(*recent, "fromMs")),
                               fromUnixMs(msOf(*recent, "endedMs")))["link"];
      return b;
    }
  }
  if (grade.empty() || grade == "good")
    return banner("good", "Your connection looks healthy.",
                  "Network quality: good · router, internet, Wi-Fi and this machine all within "
                  "normal ranges.");
  if (reason.empty()) reason = "the tiles below show which measurement is affected";
  const std::string sub = "Network quality: " + grade + " · " + reason;
  if (grade == "fair") return banner("good", "Your connection is mostly healthy.", sub);
  return banner("warn", "Network quality is reduced.", sub);
}

namespace {

double numberOf(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
}

const json& objectOf(const json& m, const char* key) {
  static const json empty = json::object();
  auto it = m.find(key);
  return it != m.end() && it->is_object() ? *it : empty;
}

// The tiles that what is wrong now turns bad: the tile of the failing segment, and the tiles
// downstream of it along the path (link → router → ISP → internet → DNS → calls). The probes past a
// lossy segment lose what it loses, so the router's, the ISP's and the internet's tiles past it are
// as bad as it is (DNS and calls keep their own figures, which retry and tell their own loss);
// nothing at all gets past a segment that is down.
std::set<std::string> faultyNow(const json& status) {
  std::set<std::string> out;
  const json& now = objectOf(status, "now");
  auto cur = now.find("current");
  if (cur == now.end() || !cur->is_array()) return out;
  // The path's tiles from the computer outwards, and where each kind of finding sits.
  static const std::vector<std::string> path = {"gateway", "isp", "internet", "dns", "call"};
  static const std::map<std::string, std::string> at = {
      {"wifi_down", "gateway"},   {"link_down", "gateway"},      {"link_loss", "gateway"},
      {"router_down", "gateway"}, {"router_loss", "gateway"},    {"isp_down", "isp"},
      {"isp_loss", "isp"},        {"internet_down", "internet"}, {"internet_loss", "internet"},
      {"dns_down", "dns"}};
  for (const auto& f : *cur) {
    const std::string kind = textOf(f, "kind");
    if (kind == "machine_load") out.insert("sys");
    if (kind == "wifi_down" || kind == "link_loss") out.insert("wifi");
    auto it = at.find(kind);
    if (it == at.end()) continue;
    const bool down = kind.ends_with("_down");
    bool past = false;
    for (const auto& tile : path) {
      if (tile == it->second) past = true;
      // Calls go to their test servers by address: names that do not resolve leave them be.
      if (!past || (kind == "dns_down" && tile != "dns")) continue;
      const bool carriesPings = tile == "gateway" || tile == "isp" || tile == "internet";
      if (down || carriesPings || tile == it->second) out.insert(tile);
    }
  }
  return out;
}

// A call's word never reads better than the loss printed beside it.
std::string callWord(const json& call) {
  std::string q = textOf(call, "quality");
  if (q.empty()) return q;
  const double loss = numberOf(call, "lossPct");
  const std::string byLoss = loss >= 10 ? "poor" : loss >= 2 ? "fair" : "good";
  return verdict::gradeWeight(byLoss) > verdict::gradeWeight(q) ? byLoss : q;
}

}  // namespace

json tileTones(const json& status) {
  const auto faulty = faultyNow(status);
  // What is wrong now is bad; what the five minutes hold but now does not is a warning;
  // "neutral" where there is nothing to judge yet.
  auto tone = [&](const char* tile, bool hasData, bool warn, bool bad = false) -> const char* {
    if (faulty.count(tile) || bad) return "bad";
    if (!hasData) return "neutral";
    return warn ? "warn" : "good";
  };
  const json& gw = objectOf(status, "gateway");
  const json& isp = objectOf(status, "ispHop");
  const json& inet = objectOf(status, "internet");
  const json& dns = objectOf(status, "dns");
  const json& wifi = objectOf(status, "wifi");
  const json& sys = objectOf(status, "sys");
  const json& call = objectOf(status, "call");
  const double gwLoss = numberOf(gw, "lossPct");
  const bool gwFiltered = numberOf(gw, "sent") >= 30 && gwLoss >= 100;
  const bool dnsAnswering = !dns.contains("answering") || flagOf(dns, "answering");
  const int rssi = static_cast<int>(numberOf(wifi, "rssi"));
  const std::string word = callWord(call);
  json t = json::object();
  t["gateway"] = gwFiltered ? "neutral" : tone("gateway", numberOf(gw, "sent") > 0, gwLoss >= 2);
  t["isp"] = tone("isp", numberOf(isp, "sent") > 0,
                  numberOf(isp, "lossPct") >= 2 && !flagOf(isp, "benign"));
  t["internet"] = tone("internet", numberOf(inet, "sent") > 0,
                       numberOf(inet, "lossPct") >= 2 && !flagOf(inet, "pingOnly"));
  t["dns"] = tone("dns", numberOf(dns, "sent") > 0 || !dnsAnswering, numberOf(dns, "avgMs") > 200,
                  !dnsAnswering || (dns.contains("ok") && !flagOf(dns, "ok")));
  t["wifi"] = flagOf(wifi, "connected") && rssi != 0 ? tone("wifi", true, rssi < -75, rssi < -80)
                                                     : tone("wifi", false, false);
  t["sys"] = tone("sys", numberOf(sys, "cpu") > 0 || numberOf(sys, "mem") > 0,
                  numberOf(sys, "cpu") > 90 || numberOf(sys, "mem") > 92);
  t["call"] = tone("call", !word.empty(), word == "fair", word == "poor");
  return t;
}

void addPageWords(json& status) {
  auto wifi = status.find("wifi");
  const bool connected = wifi != status.end() && wifi->is_object() && flagOf(*wifi, "connected");
  status["wifiSignal"] = connected ? signalWord(wifi->value("rssi", 0)) : std::string();
  status["wifiBands"] = wifiBands();
  if (auto call = status.find("call"); call != status.end() && call->is_object())
    (*call)["word"] = callWord(*call);
  json b = statusBanner(status);
  // One state everywhere: a bad banner never sits beside a better grade, whichever of the
  // two saw the trouble first.
  if (textOf(b, "tone") == "bad" && verdict::gradeWeight(textOf(status, "grade")) < 3) {
    status["grade"] = "bad";
    status["gradeReason"] = textOf(b, "head");
  }
  status["banner"] = std::move(b);
  status["tones"] = tileTones(status);
}

}  // namespace velora::app
