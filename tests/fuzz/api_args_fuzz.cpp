// The JSON arguments the page (or any local program holding the token) posts to the
// loopback API: the operation's name on the first line, the body after it. The operations
// run against a stand-in agent that only checks what reaches it.

#include <nlohmann/json.hpp>

#include "app/api_routes.h"
#include "fuzz.h"

using namespace velora;
using nlohmann::json;

namespace {

// The page's operations, answering something plausible and nothing else. A new operation
// in routesOf needs its stand-in here too.
struct StandIn {
  json Status() { return json::object(); }
  std::string Grade() { return "A"; }
  void Pause(int) {}
  json Series(const std::string& s, int m) { return {s, m}; }
  json Hops(const std::string& s, int m) { return {s, m}; }
  json AppPhases(const std::string& s, int m) { return {s, m}; }
  json TraceTargets() { return json::array(); }
  json Presets() { return json::array(); }
  json Apps() { return json::array(); }
  Error AddPresetApp(const std::string& key) { return key.empty() ? Error("empty") : Error(); }
  Error AddCustomApp(const app::MonitoredApp& a) {
    // What the record reader hands over is the page's record, texts and a port.
    return a.Type.empty() ? Error("no type") : Error();
  }
  void RemoveApp(const std::string&) {}
  Error AddPath(const std::string&, const std::string&, int) { return {}; }
  void RemovePath(const std::string&) {}
  json Events(int n) { return n; }
  json RunBandwidth() { return nullptr; }
  Result<std::string> StartTroubleshoot(const std::string& in, bool) {
    if (in.empty()) return app::refused("enter a website, address or app name");
    return in;
  }
  json TroubleshootState() { return nullptr; }
  json TroubleshootApps() { return json::array(); }
  void SetTroubleshootRegions(bool) {}
  std::string AppVersion() { return "0"; }
  std::string Edition() { return "x"; }
  bool GetAutostart() { return false; }
  Error SetAutostart(bool) { return {}; }
  bool AutostartAsk() { return false; }
  Error AutostartAnswer(bool) { return Error(app::kNotAvailable); }
  Error OpenURL(const std::string&) { return Error("refused"); }
  bool CopyText(const std::string&) { return false; }
  std::string AppDetails() { return ""; }
  bool CopyAppDetails() { return false; }
  json UpdateStatus() { return nullptr; }
  void InstallUpdate() {}
  void DismissUpdate() {}
  json CheckForUpdates() { return nullptr; }
  Result<json> ExportReport(int minutes, bool) { return json(minutes); }
  json Metrics() { return json::object(); }
  Error SetMetrics(bool) { return {}; }
};

}  // namespace

VELORA_FUZZ_TARGET(api_args) {
  static StandIn standIn;
  static const std::vector<app::Route> routes = app::routesOf(standIn);
  auto in = fuzz::text(data, size);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  std::string name(in.substr(0, nl));
  auto o = app::callRoute(routes, name, in.substr(nl + 1));
  fuzz::expect(o.status == 200 || !o.error.empty());
  // The answer goes out as JSON whatever text it quotes.
  (void)json{{"result", o.result}, {"error", o.error}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace);
}
