#include "app/settings.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "base/json.h"
#include "base/target_kind.h"
#include "base/text.h"

#if __has_include("deployment_settings.h")
#include "deployment_settings.h"
#endif

namespace velora::app {
namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

std::string stripScheme(std::string_view h) {
  if (h.starts_with("https://")) return std::string(h.substr(8));
  if (h.starts_with("http://")) return std::string(h.substr(7));
  return std::string(h);
}

bool isV6Literal(const std::string& host) {
  auto ip = IPAddr::parse(host);
  return ip && ip->is6();
}

ojson appJSON(const MonitoredApp& a) {
  ojson j = {{"id", a.ID}, {"name", a.Name}};
  if (!a.Preset.empty()) j["preset"] = a.Preset;
  j["host"] = a.Host;
  j["type"] = a.Type;
  if (a.Port != 0) j["port"] = a.Port;
  return j;
}

ojson pathJSON(const TracePath& p) {
  ojson j = {{"id", p.ID}, {"host", p.Host}, {"proto", p.Proto}};
  if (p.Port != 0) j["port"] = p.Port;
  return j;
}

// A member of an object as a text or a number, as the file's own writer left it; a
// missing or null member is the zero value, any other type makes the file unreadable.
std::string textAt(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return "";
  return o[key].get<std::string>();
}
int intAt(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return 0;
  // A fraction is cut to its whole part as before; one beyond int's range has no whole
  // part that fits (its conversion would be undefined), so the file does not read.
  if (const json& v = o[key]; v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > double(std::numeric_limits<int>::min()) - 1 &&
          d < double(std::numeric_limits<int>::max()) + 1))
      throw json::type_error::create(302, "number out of range", nullptr);
  }
  return o[key].get<int>();
}

// The list under key: empty for a missing or null member.
const json& listAt(const json& o, const char* key) {
  static const json none = json::array();
  if (!o.contains(key) || o[key].is_null()) return none;
  if (!o[key].is_array()) throw json::type_error::create(302, "not a list", nullptr);
  return o[key];
}

}  // namespace

std::string MonitoredApp::kind() const {
  return TargetKind::app(ID).name();
}

std::string MonitoredApp::bareHost() const {
  std::string h = stripScheme(Host);
  if (auto slash = h.find('/'); slash != std::string::npos) h.resize(slash);
  if (h.starts_with("[")) {
    if (auto close = h.find(']', 1); close != std::string::npos) return h.substr(1, close - 1);
  }
  return h;
}

std::string MonitoredApp::hostAndPath() const {
  if (!isProbeType(Type, ProbeType::HTTP)) return bareHost();
  const std::string h = stripScheme(Host);
  auto slash = h.find('/');
  if (slash == std::string::npos || slash + 1 == h.size()) return bareHost();
  return bareHost() + h.substr(slash);
}

namespace {

// The host part of Host: without scheme, cut at the first "/".
std::string hostField(const std::string& host) {
  std::string h = stripScheme(host);
  if (auto slash = h.find('/'); slash != std::string::npos) h.resize(slash);
  return h;
}

}  // namespace

std::string MonitoredApp::lookupHost() const {
  return splitHostAndPort(hostField(Host)).host;
}

std::string MonitoredApp::hostPort() const {
  return splitHostAndPort(hostField(Host)).port;
}

std::string MonitoredApp::url() const {
  if (Host.starts_with("http://") || Host.starts_with("https://")) return Host;
  if (isV6Literal(Host)) return "https://[" + Host + "]";
  return "https://" + Host;
}

std::string MonitoredApp::checkLabel() const {
  if (isProbeType(Type, ProbeType::TCP)) return fmt::format("TCP {} · {}", Port, bareHost());
  if (isProbeType(Type, ProbeType::HTTP))
    return (Host.starts_with("http://") ? "HTTP · " : "HTTPS · ") + hostAndPath();
  return "Ping · " + bareHost();
}

std::string MonitoredApp::troubleshootTarget() const {
  if (!Preset.empty()) return Name;
  if (isProbeType(Type, ProbeType::HTTP)) return url();
  return bareHost();
}

std::string TracePath::kind() const {
  return TargetKind::path(ID).name();
}

const std::vector<AppPreset>& appPresets() {
#ifndef VELORA_PRESET_HOST_ZOOM
#error "the build's deployment settings name the presets' hosts"
#endif
  static const std::vector<AppPreset> list = [] {
    const std::string web(probeTypeName(ProbeType::HTTP));
    return std::vector<AppPreset>{
        {"zoom", "Zoom", VELORA_PRESET_HOST_ZOOM, web, ""},
        {"teams", "Microsoft Teams", VELORA_PRESET_HOST_TEAMS, web, ""},
        {"m365", "Microsoft 365 / SharePoint", VELORA_PRESET_HOST_M365, web, ""},
        {"outlook", "Microsoft Outlook", VELORA_PRESET_HOST_OUTLOOK, web, ""},
        {"salesforce", "Salesforce", VELORA_PRESET_HOST_SALESFORCE, web, "Salesforce sign-in"},
        {"meet", "Google Meet", VELORA_PRESET_HOST_MEET, web, ""},
        {"slack", "Slack", VELORA_PRESET_HOST_SLACK, web, ""},
        {"github", "GitHub", VELORA_PRESET_HOST_GITHUB, web, ""},
    };
  }();
  return list;
}

std::string settingsText(const Settings& s) {
  ojson apps = nullptr, paths = nullptr;
  for (const auto& a : s.Apps) apps.push_back(appJSON(a));
  for (const auto& p : s.Paths) paths.push_back(pathJSON(p));
  ojson doc{{"apps", apps}, {"paths", paths}};
  if (!s.Metrics.Listen.empty() || !s.Metrics.Token.empty()) {
    ojson m = ojson::object();
    if (!s.Metrics.Listen.empty()) m["listen"] = s.Metrics.Listen;
    if (!s.Metrics.Token.empty()) m["token"] = s.Metrics.Token;
    doc["metrics"] = m;
  }
  if (!s.TroubleshootRegions) doc["troubleshootRegions"] = false;
  return dumpJSON(doc, 2);
}

std::string newSettingsID(int64_t unixNanos) {
  return fmt::format("{:x}", unixNanos % 0xffffff);
}

ParsedSettings parseSettings(std::string_view text) {
  ParsedSettings out;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;

  // The metrics endpoint, read on its own: a garbled member leaves it off and the lists
  // as they are.
  MetricsSettings metrics;
  if (doc.contains("metrics") && doc["metrics"].is_object()) {
    try {
      metrics = {textAt(doc["metrics"], "listen"), textAt(doc["metrics"], "token")};
    } catch (const json::exception&) {
      metrics = {};
    }
  }

  // The troubleshooter's box: anything but false leaves it checked.
  const bool regions =
      !(doc.contains("troubleshootRegions") && doc["troubleshootRegions"].is_boolean() &&
        !doc["troubleshootRegions"].get<bool>());

  // The current layout, when it holds either list, the metrics or the box.
  try {
    bool present = (doc.contains("apps") && !doc["apps"].is_null()) ||
                   (doc.contains("paths") && !doc["paths"].is_null()) || doc.contains("metrics") ||
                   (doc.contains("troubleshootRegions") && !doc.contains("customTargets"));
    if (present) {
      Settings s;
      s.Metrics = metrics;
      s.TroubleshootRegions = regions;
      for (const auto& a : listAt(doc, "apps"))
        s.Apps.push_back({textAt(a, "id"), textAt(a, "name"), textAt(a, "preset"),
                          textAt(a, "host"), textAt(a, "type"), intAt(a, "port")});
      for (const auto& p : listAt(doc, "paths"))
        s.Paths.push_back(
            {textAt(p, "id"), textAt(p, "host"), textAt(p, "proto"), intAt(p, "port")});
      out.s = std::move(s);
      return out;
    }
  } catch (const json::exception&) {
    // Not this layout; the older ones may still read it.
  }

  auto migrated = [&](MonitoredApp a) {
    a.Name = a.bareHost();
    a.ID = fmt::format("m{:x}", out.s.Apps.size() + 1);
    out.s.Apps.push_back(std::move(a));
    out.migrated = true;
  };
  // An older layout: customTargets as objects with host, type and port …
  try {
    const json& list = listAt(doc, "customTargets");
    std::vector<MonitoredApp> typed;
    for (const auto& e : list) {
      if (!e.is_object()) throw json::type_error::create(302, "not an object", nullptr);
      typed.push_back({"", "", "", textAt(e, "host"), textAt(e, "type"), intAt(e, "port")});
    }
    if (!typed.empty()) {
      for (auto& a : typed) migrated(std::move(a));
      return out;
    }
  } catch (const json::exception&) {
  }
  // … or, older still, as plain host texts, each one pinged.
  try {
    for (const auto& e : listAt(doc, "customTargets"))
      migrated({"", "", "", e.get<std::string>(), std::string(probeTypeName(ProbeType::ICMP)), 0});
  } catch (const json::exception&) {
    out = {};
  }
  return out;
}

}  // namespace velora::app
