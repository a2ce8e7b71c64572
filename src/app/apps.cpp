// The watched applications and traced paths: the page's operations that list, add and
// remove them, the application cards, and the settings file both lists survive
// restarts in. Every change is saved and handed to the scheduler as whole new tables.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/api_routes.h"
#include "app/app.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/text.h"
#include "netinfo/resolve.h"
#include "scheduler/apps.h"
#include "scheduler/probes.h"
#include "store/series.h"
#include "store/stats.h"

namespace velora::app {
namespace {

using nlohmann::json;

constexpr Duration kLookupLimit = 5s;

std::string trimmed(std::string_view s) {
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

double msOf(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

int64_t unixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const char* responseLabel(const std::string& type) {
  if (isProbeType(type, ProbeType::HTTP)) return "server response";
  if (isProbeType(type, ProbeType::TCP)) return "connect time";
  return "round trip";
}

// What a check reaches, as two entries of the list compare: the host in any case, the
// scheme (https by default) and the port, and for a web check the path as typed. Two
// paths of one site are two checks; one address typed twice is one.
std::string checkIdentity(const MonitoredApp& a) {
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  if (isProbeType(a.Type, ProbeType::TCP))
    return "tcp " + lower(a.lookupHost()) + " " + std::to_string(a.Port);
  if (!isProbeType(a.Type, ProbeType::HTTP)) return "icmp " + lower(a.lookupHost());
  std::string url = a.url();
  const auto start = url.find("://") + 3;
  const auto slash = url.find('/', start);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  std::string port = a.hostPort();
  const std::string scheme = lower(url.substr(0, start));
  if (port.empty()) port = scheme == "http://" ? "80" : "443";
  return scheme + lower(a.lookupHost()) + ":" + port + path;
}

bool sameCheck(const MonitoredApp& x, const MonitoredApp& y) {
  return checkIdentity(x) == checkIdentity(y);
}

// The card's word: the application's state, except that checks failing often enough to
// notice — one in ten or more of the recent ones, short of "down" — read "unreliable"
// rather than "healthy" beside the share that got through.
std::string cardStatus(const store::LossStat& recent, const store::LossStat& baseline) {
  std::string s = scheduler::AppStatus(recent, baseline);
  const int lost = recent.Sent - recent.Recv;
  if (s == "healthy" && lost > 0 && lost * 10 >= recent.Sent) return "unreliable";
  return s;
}

// "https://example.com/a/" and "https://example.com/a" are one address.
std::string withoutTrailingSlash(std::string host) {
  host = trimmed(host);
  if (host.ends_with("/")) host.pop_back();
  return host;
}

}  // namespace

Error lookupOf(const PageSources& s, const std::string& host) {
  if (IPAddr::parse(host)) return {};
  Error err;
  if (s.lookup) {
    err = s.lookup(host);
  } else {
    auto [ctx, cancel] = withTimeout(Context::background(), kLookupLimit);
    err = scheduler::systemLookup(ctx, host);
    cancel();
  }
  if (!err) return {};
  // Only DNS saying the name does not exist points at the name; a server that did not
  // answer (in time, or with a failure of its own) says nothing about it.
  if (err.is(netinfo::kNoSuchName))
    return refused(host + ": could not find that name — check the spelling");
  return Error(host +
               ": DNS is not answering, so the name could not be looked up — check "
               "your connection and try again");
}

std::vector<MonitoredApp> App::apps() {
  std::lock_guard lk(settingsMu_);
  return apps_;
}

std::vector<TracePath> App::paths() {
  std::lock_guard lk(settingsMu_);
  return paths_;
}

void App::saveSettings() {
  if (page.settingsFile.empty()) return;
  Settings s;
  {
    std::lock_guard lk(settingsMu_);
    s = {apps_, paths_, metrics_, troubleshootRegions_};
  }
  (void)file::writePrivate(page.settingsFile, settingsText(s));
}

void App::applyApps() {
  std::map<std::string, scheduler::CustomDest> m;
  for (const auto& a : apps())
    m[a.kind()] = {.Name = a.Name,
                   .Host = a.lookupHost(),
                   .Type = a.Type,
                   .Port = a.Port,
                   .URL = isProbeType(a.Type, ProbeType::HTTP) ? a.url() : ""};
  stateOf(page).SetCustomTargets(std::move(m));
}

void App::applyPaths() {
  std::map<std::string, scheduler::PathDest> m;
  for (const auto& p : paths()) m[p.kind()] = {.Host = p.Host, .Proto = p.Proto, .Port = p.Port};
  stateOf(page).SetPathTargets(std::move(m));
}

void App::loadSettings() {
  if (!page.settingsFile.empty()) {
    if (auto text = file::read(page.settingsFile)) {
      auto parsed = parseSettings(*text);
      {
        std::lock_guard lk(settingsMu_);
        apps_ = std::move(parsed.s.Apps);
        paths_ = std::move(parsed.s.Paths);
        metrics_ = std::move(parsed.s.Metrics);
        troubleshootRegions_ = parsed.s.TroubleshootRegions;
      }
      // An older layout is rewritten in the current one at once.
      if (parsed.migrated) saveSettings();
    }
  }
  applyApps();
  applyPaths();
}

json App::Presets() {
  json out = json::array();
  for (const auto& p : appPresets())
    out.push_back({{"key", p.Key}, {"name", p.Name}, {"host", p.Host}, {"type", p.Type}});
  return out;
}

Error App::addApp(MonitoredApp a) {
  a.Host = withoutTrailingSlash(a.Host);
  // "example.com:8443" names a host and a port: the host is looked up, the port checked.
  const std::string hostPort = a.hostPort();
  if (!hostPort.empty() && portNumber(hostPort) == 0)
    return refused(a.lookupHost() + ": port must be 1–65535");
  if (isProbeType(a.Type, ProbeType::TCP)) {
    a.Host = a.lookupHost();
    if (a.Port == 0) a.Port = hostPort.empty() ? 443 : portNumber(hostPort);
    if (a.Port < 1 || a.Port > 65535) return refused(a.Host + ": port must be 1–65535");
  } else if (!isProbeType(a.Type, ProbeType::HTTP)) {
    // A ping has no port.
    a.Host = a.lookupHost();
    a.Type = probeTypeName(ProbeType::ICMP);
  }
  if (a.Host.empty() || a.lookupHost().empty()) return refused("enter a host");
  if (auto err = lookupOf(page, a.lookupHost())) return err;
  {
    std::lock_guard lk(settingsMu_);
    if (apps_.size() >= kMaxApps) return refused(fmt::format("up to {} applications", kMaxApps));
    for (const auto& have : apps_)
      if (sameCheck(have, a)) {
        // A preset picked again is named as the user picked it.
        if (!a.Preset.empty() && have.Preset == a.Preset)
          return refused(a.Name + " is already monitored");
        return refused(a.checkLabel() + " is already monitored, as " + quote(have.Name));
      }
    a.ID = newSettingsID(unixNanos(stateOf(page).clock().now()));
    apps_.push_back(a);
  }
  saveSettings();
  applyApps();
  return {};
}

Error App::AddPresetApp(const std::string& key) {
  for (const auto& p : appPresets())
    if (p.Key == key)
      return addApp({.Name = p.Name, .Preset = p.Key, .Host = p.Host, .Type = p.Type});
  return refused("unknown application " + quote(key));
}

Error App::AddCustomApp(MonitoredApp a) {
  a.Name = trimmed(a.Name);
  a.Host = withoutTrailingSlash(a.Host);
  if (a.Name.empty()) a.Name = a.hostAndPath();
  a.Preset.clear();
  a.ID.clear();
  return addApp(std::move(a));
}

void App::RemoveApp(const std::string& id) {
  {
    std::lock_guard lk(settingsMu_);
    std::erase_if(apps_, [&](const MonitoredApp& a) { return a.ID == id; });
  }
  if (st) {
    const std::string kind = TargetKind::app(id).name();
    (void)st->ClearEvent("appdown:" + kind);
    (void)st->ClearEvent("appslow:" + kind);
  }
  saveSettings();
  applyApps();
}

Error App::AddPath(const std::string& hostIn, const std::string& proto, int port) {
  // Spaces go first, so that a pasted " https://…" still loses its scheme.
  std::string host = trimmed(hostIn);
  if (host.starts_with("https://"))
    host.erase(0, 8);
  else if (host.starts_with("http://"))
    host.erase(0, 7);
  host = trimmed(host);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  if (host.ends_with(".")) host.pop_back();
  if (host.starts_with("[")) host.erase(0, 1);
  if (host.ends_with("]")) host.pop_back();
  if (host.empty()) return refused("enter a host");
  if (proto != "icmp" && proto != "udp" && proto != "tcp")
    return refused("unsupported trace protocol " + quote(proto) + " — use icmp, udp or tcp");
  // 0 leaves the port to the trace: 33434 upward for UDP, 443 for TCP.
  if (proto != "icmp" && (port < 0 || port > 65535))
    return refused(host + ": port must be 1–65535");
  if (auto err = lookupOf(page, host)) return err;
  {
    std::lock_guard lk(settingsMu_);
    if (paths_.size() >= kMaxPaths) return refused(fmt::format("up to {} paths", kMaxPaths));
    for (const auto& have : paths_)
      if (have.Host == host && have.Proto == proto)
        return refused(host + " is already traced over " + upper(proto));
    paths_.push_back({.ID = newSettingsID(unixNanos(stateOf(page).clock().now())),
                      .Host = host,
                      .Proto = proto,
                      .Port = port});
  }
  saveSettings();
  applyPaths();
  return {};
}

void App::RemovePath(const std::string& id) {
  {
    std::lock_guard lk(settingsMu_);
    std::erase_if(paths_, [&](const TracePath& p) { return p.ID == id; });
  }
  saveSettings();
  applyPaths();
}

json App::Apps() {
  const SysTime now = stateOf(page).clock().now();
  std::vector<json> cards;
  for (const auto& a : apps()) {
    const std::string kind = a.kind();
    const bool web = isProbeType(a.Type, ProbeType::HTTP);
    const Duration window = web ? 180s : 90s;
    store::LossStat recent, baseline;
    if (st) {
      if (auto r = store::PingStats(*st, kind, now - window)) recent = *r;
      if (auto b = store::PingStats(*st, kind, now - 24h)) baseline = *b;
    }
    json card = {{"id", a.ID},
                 {"name", a.Name},
                 {"host", a.hostAndPath()},
                 {"check", a.checkLabel()},
                 {"kind", kind},
                 {"tsTarget", a.troubleshootTarget()},
                 {"status", cardStatus(recent, baseline)},
                 {"since", ""},
                 {"label", responseLabel(a.Type)},
                 {"ms", round1(msOf(recent.AvgRTT))},
                 {"okPct", round1(100 - recent.LossPct())},
                 {"baseMs", round1(msOf(baseline.AvgRTT))},
                 {"spark", nullptr}};
    // The last failure's reason while the card's figures still count it.
    if (recent.Sent > recent.Recv)
      if (auto f = stateOf(page).lastCheckFailure(kind); f && f->at >= now - window) {
        card["why"] = f->reason;
        card["failedAt"] = localKitchen(f->at);
      }
    if (!st) {
      cards.push_back(std::move(card));
      continue;
    }
    for (const char* prefix : {"appdown:", "appslow:"}) {
      auto ev = st->ActiveEvent(prefix + kind);
      if (ev && *ev) {
        card["since"] = localKitchen((*ev)->TS);
        break;
      }
    }
    if (auto s = store::PingSeries(*st, kind, now - 1h, 1min); s && !s->empty()) {
      json pts = json::array();
      for (const auto& p : *s) pts.push_back({{"t", p.T}, {"v", p.V}});
      card["spark"] = std::move(pts);
    }
    if (web) {
      if (auto c = store::AppHTTPStats(*st, kind, now - 15min); c && c->Samples > 0)
        card["conn"] = {{"dnsMs", round1(c->DNSMS)},   {"tcpMs", round1(c->TCPMS)},
                        {"tlsMs", round1(c->TLSMS)},   {"latMs", round1(c->LatMS)},
                        {"ttfbMs", round1(c->TTFBMS)}, {"samples", c->Samples}};
      if (auto p = store::AppPageStats(*st, kind, now - 1h); p && p->Samples > 0)
        card["page"] = {
            {"xferMs", round1(p->XferMS)}, {"ttlbMs", round1(p->TTLBMS)}, {"samples", p->Samples}};
    }
    cards.push_back(std::move(card));
  }
  // Down first, then unreliable, then slow, then the rest in list order.
  auto rank = [](const json& c) {
    const auto& s = c["status"];
    return s == "down" ? 0 : s == "unreliable" ? 1 : s == "slow" ? 2 : 3;
  };
  std::stable_sort(cards.begin(), cards.end(),
                   [&](const json& x, const json& y) { return rank(x) < rank(y); });
  return json(cards);
}

}  // namespace velora::app
