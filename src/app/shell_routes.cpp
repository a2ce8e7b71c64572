// The operations of the desktop shell's process and of a second launch. The page has its
// own list (api_routes.h); these are for the agent's other processes, with the same token.
#include <memory>

#include "app/api_server.h"
#include "app/app.h"
#include "app/desktop_shell.h"
#include "base/text.h"

namespace velora::app {

std::vector<Route> shellRoutes(App& app) {
  using nlohmann::json;
  auto channel = [&app] { return std::dynamic_pointer_cast<ShellChannel>(app.shell()); };
  return {
      noArgs("ShellHello",
             [channel] {
               if (auto c = channel()) c->hello();
               return Outcome::ok(nullptr);
             }),
      {"ShellAnswer",
       [channel](const json& args) {
         ArgReader a("ShellAnswer", args);
         if (auto e = a.expect(2)) return *e;
         auto id = a.integer(0);
         if (!id) return a.wrong(0, "a whole number");
         const json& v = args.at(1);
         // A path or a yes/no: nothing else is an answer to the agent's questions.
         if (!v.is_null() && !v.is_boolean() &&
             !(v.is_string() && v.get<std::string>().size() < 4096 &&
               isValidUtf8(v.get<std::string>())))
           return a.wrong(1, "a text, true or false, or null");
         if (auto c = channel()) c->answer(*id, v);
         return Outcome::ok(nullptr);
       }},
      {"TrayState",
       [&app](const json& args) {
         ArgReader a("TrayState", args);
         if (auto e = a.expect(1)) return *e;
         auto withGrade = a.flag(0);
         if (!withGrade) return a.wrong(0, "true or false");
         auto [until, minutes] = stateOf(app.page).PauseState();
         (void)minutes;
         json m{{"paused", stateOf(app.page).Paused()},
                {"pauseEnd", until},
                {"update", app.pendingUpdate()}};
         if (*withGrade) {
           auto g = app.gradeNow();
           m["grade"] = g.Word;
           m["reason"] = g.Reason;
         }
         return Outcome::ok(std::move(m));
       }},
      oneText("ShowPage",
              [&app](const std::string& page) {
                if (page == "troubleshoot") {
                  app.ShowTroubleshoot();
                } else if (page == "help") {
                  app.ShowHelp();
                } else if (!app.shell()->showWindow(page)) {
                  app.navigate(page);
                }
                return Error();
              }),
      noArgs("OpenFromNotification",
             [&app] {
               app.openFromNotification();
               return Outcome::ok(nullptr);
             }),
      noArgs("Quit",
             [&app] {
               app.shell()->requestQuit();
               return Outcome::ok(nullptr);
             }),
      {"SecondLaunch",
       [&app, channel](const json& args) {
         ArgReader a("SecondLaunch", args);
         if (auto e = a.expect(1)) return *e;
         if (!args.at(0).is_array() || args.at(0).size() > 64) return a.wrong(0, "a list of texts");
         std::vector<std::string> launch;
         for (const auto& v : args.at(0)) {
           if (!v.is_string()) return a.wrong(0, "a list of texts");
           launch.push_back(validUtf8(v.get<std::string>(), 4096));
         }
         // A copy without a desktop has no window to show: the launch says where it runs.
         if (!channel()) return Outcome::ok(false);
         app.onSecondInstance(launch, "");
         return Outcome::ok(true);
       }},
  };
}

}  // namespace velora::app
