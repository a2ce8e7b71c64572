#pragma once

// The page's operations as the loopback API calls them: each reads its JSON arguments by
// position, checks their types and hands them to the agent. Kept apart from the server
// and from App itself, so the argument rules (the texts docs/local-api.md gives) can be
// driven with any body a page might send without an agent behind them.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "base/error.h"

namespace velora::app {

// The answer of one operation: 200 with the result, or an error with its status.
struct Outcome {
  int status = 200;
  nlohmann::json result;  // status 200
  std::string error;      // any other status

  static Outcome ok(nlohmann::json v) { return {200, std::move(v), {}}; }
  static Outcome badArgs(std::string why) { return {400, nullptr, std::move(why)}; }
  // An operation's own failure: 400 when it refused what the page sent (refused()),
  // 501 for "not available yet", 500 for anything else.
  static Outcome failed(const Error& e);
};

// The error of operations that later versions of the agent bring.
inline constexpr const char* kNotAvailable = "not available yet";

// An operation's refusal of what the page sent — a host it cannot use, a value out of
// range, a duplicate — as against a fault of its own: the text as given, marked so that
// the API answers it with 400.
Error refused(const std::string& text);
bool isRefusal(const Error& e);

// One operation the page may call, by its method name.
struct Route {
  std::string name;
  std::function<Outcome(const nlohmann::json& args)> call;
};

// Calls the route of that name with a request body: a JSON array of the arguments, or
// nothing for none. 404 for an unknown name, 400 for a body that is not a JSON array.
Outcome callRoute(const std::vector<Route>& routes, const std::string& name, std::string_view body);

// The arguments of one call, read by position with the texts docs/local-api.md gives.
class ArgReader {
 public:
  ArgReader(std::string method, const nlohmann::json& args)
      : method_(std::move(method)), args_(args) {}

  // Exactly n arguments; else the error.
  std::optional<Outcome> expect(size_t n) const;
  std::optional<int> integer(size_t i) const;
  std::optional<std::string> text(size_t i) const;
  std::optional<bool> flag(size_t i) const;
  Outcome wrong(size_t i, const char* what) const;

 private:
  std::string method_;
  const nlohmann::json& args_;
};

// The shapes of operation the page calls.
// An operation without arguments.
Route noArgs(std::string name, std::function<Outcome()> fn);
// (string, int) operations: Series, Hops, AppPhases.
Route textAndMinutes(std::string name, std::function<nlohmann::json(const std::string&, int)> fn);
// (string) operations that answer nothing or an error: the application and path removals
// and the preset add.
Route oneText(std::string name, std::function<Error(const std::string&)> fn);
// (bool) operations that answer nothing or an error: SetAutostart, AutostartAnswer.
Route oneFlag(std::string name, std::function<Error(bool)> fn);
// The application record of the page's add form: its texts, and a whole-number port.
std::optional<MonitoredApp> appRecord(const nlohmann::json& v);

// The page's operations on app (App, or a stand-in with the same operations), in the
// order docs/local-api.md lists them.
template <class A>
std::vector<Route> routesOf(A& app) {
  using nlohmann::json;
  return {
      noArgs("Status", [&app] { return Outcome::ok(app.Status()); }),
      noArgs("Grade", [&app] { return Outcome::ok(app.Grade()); }),
      {"Pause",
       [&app](const json& args) {
         ArgReader a("Pause", args);
         if (auto e = a.expect(1)) return *e;
         auto m = a.integer(0);
         if (!m) return a.wrong(0, "a whole number");
         if (*m < 0) return a.wrong(0, "0 or more minutes");
         app.Pause(*m);
         return Outcome::ok(nullptr);
       }},
      textAndMinutes("Series", [&app](const std::string& n, int m) { return app.Series(n, m); }),
      textAndMinutes("Hops", [&app](const std::string& k, int m) { return app.Hops(k, m); }),
      textAndMinutes("AppPhases",
                     [&app](const std::string& id, int m) { return app.AppPhases(id, m); }),
      noArgs("TraceTargets", [&app] { return Outcome::ok(app.TraceTargets()); }),
      noArgs("Presets", [&app] { return Outcome::ok(app.Presets()); }),
      noArgs("Apps", [&app] { return Outcome::ok(app.Apps()); }),
      oneText("AddPresetApp", [&app](const std::string& key) { return app.AddPresetApp(key); }),
      {"AddCustomApp",
       [&app](const json& args) {
         ArgReader a("AddCustomApp", args);
         if (auto e = a.expect(1)) return *e;
         auto rec = appRecord(args.at(0));
         if (!rec) return a.wrong(0, "an application record");
         if (auto err = app.AddCustomApp(*rec)) return Outcome::failed(err);
         return Outcome::ok(nullptr);
       }},
      oneText("RemoveApp",
              [&app](const std::string& id) {
                app.RemoveApp(id);
                return Error();
              }),
      {"AddPath",
       [&app](const json& args) {
         ArgReader a("AddPath", args);
         if (auto e = a.expect(3)) return *e;
         auto host = a.text(0);
         if (!host) return a.wrong(0, "a text");
         auto proto = a.text(1);
         if (!proto) return a.wrong(1, "a text");
         auto port = a.integer(2);
         if (!port) return a.wrong(2, "a whole number");
         if (auto err = app.AddPath(*host, *proto, *port)) return Outcome::failed(err);
         return Outcome::ok(nullptr);
       }},
      oneText("RemovePath",
              [&app](const std::string& id) {
                app.RemovePath(id);
                return Error();
              }),
      {"Events",
       [&app](const json& args) {
         ArgReader a("Events", args);
         if (auto e = a.expect(1)) return *e;
         auto n = a.integer(0);
         if (!n) return a.wrong(0, "a whole number");
         if (*n < 0) return a.wrong(0, "0 or more");
         return Outcome::ok(app.Events(*n));
       }},
      noArgs("RunBandwidth", [&app] { return Outcome::ok(app.RunBandwidth()); }),
      {"StartTroubleshoot",
       [&app](const json& args) {
         ArgReader a("StartTroubleshoot", args);
         if (auto e = a.expect(2)) return *e;
         auto in = a.text(0);
         if (!in) return a.wrong(0, "a text");
         auto regions = a.flag(1);
         if (!regions) return a.wrong(1, "true or false");
         auto r = app.StartTroubleshoot(*in, *regions);
         if (!r) return Outcome::failed(r.error());
         return Outcome::ok(std::move(*r));
       }},
      noArgs("TroubleshootState", [&app] { return Outcome::ok(app.TroubleshootState()); }),
      noArgs("TroubleshootApps", [&app] { return Outcome::ok(app.TroubleshootApps()); }),
      oneFlag("SetTroubleshootRegions",
              [&app](bool on) {
                app.SetTroubleshootRegions(on);
                return Error();
              }),
      noArgs("AppVersion", [&app] { return Outcome::ok(app.AppVersion()); }),
      noArgs("Edition", [&app] { return Outcome::ok(app.Edition()); }),
      noArgs("GetAutostart", [&app] { return Outcome::ok(app.GetAutostart()); }),
      oneFlag("SetAutostart", [&app](bool on) { return app.SetAutostart(on); }),
      noArgs("AutostartAsk", [&app] { return Outcome::ok(app.AutostartAsk()); }),
      oneFlag("AutostartAnswer", [&app](bool yes) { return app.AutostartAnswer(yes); }),
      oneText("OpenURL", [&app](const std::string& url) { return app.OpenURL(url); }),
      {"CopyText",
       [&app](const json& args) {
         ArgReader a("CopyText", args);
         if (auto e = a.expect(1)) return *e;
         auto text = a.text(0);
         if (!text) return a.wrong(0, "a text");
         return Outcome::ok(app.CopyText(*text));
       }},
      noArgs("AppDetails", [&app] { return Outcome::ok(app.AppDetails()); }),
      noArgs("CopyAppDetails", [&app] { return Outcome::ok(app.CopyAppDetails()); }),
      noArgs("UpdateStatus", [&app] { return Outcome::ok(app.UpdateStatus()); }),
      noArgs("InstallUpdate",
             [&app] {
               app.InstallUpdate();
               return Outcome::ok(nullptr);
             }),
      noArgs("DismissUpdate",
             [&app] {
               app.DismissUpdate();
               return Outcome::ok(nullptr);
             }),
      noArgs("CheckForUpdates", [&app] { return Outcome::ok(app.CheckForUpdates()); }),
      {"ExportReport",
       [&app](const json& args) {
         ArgReader a("ExportReport", args);
         if (auto e = a.expect(2)) return *e;
         auto minutes = a.integer(0);
         if (!minutes) return a.wrong(0, "a whole number");
         auto hide = a.flag(1);
         if (!hide) return a.wrong(1, "true or false");
         auto r = app.ExportReport(*minutes, *hide);
         if (!r) return Outcome::failed(r.error());
         return Outcome::ok(std::move(*r));
       }},
      noArgs("Metrics", [&app] { return Outcome::ok(app.Metrics()); }),
      oneFlag("SetMetrics", [&app](bool on) { return app.SetMetrics(on); }),
  };
}

}  // namespace velora::app
