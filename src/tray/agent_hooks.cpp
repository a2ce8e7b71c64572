// The tray's hooks into the running agent, through its loopback API.
#include <memory>
#include <mutex>

#include "tray/tray.h"

namespace velora::tray {
namespace {

// What the last TrayState said, for the readers that come after it in one refresh.
struct Seen {
  std::mutex mu;
  bool paused = false;
  int64_t pauseEnd = 0;
  std::string update;
  std::string lastError;
};

void note(Seen& s, const Error& e) {
  std::lock_guard lk(s.mu);
  // One line per kind of failure, not one every five seconds.
  if (e.text() == s.lastError) return;
  s.lastError = e.text();
  logf("tray: the agent did not answer: {}", e.text());
}

void read(const apiclient::Endpoint& ep, Seen& s, bool withGrade, Grade* grade) {
  auto r = apiclient::call(ep, "TrayState", nlohmann::json::array({withGrade}));
  if (!r) return note(s, r.error());
  if (!r->is_object()) return;
  std::lock_guard lk(s.mu);
  s.lastError.clear();
  s.paused = r->value("paused", false);
  s.pauseEnd = r->value("pauseEnd", int64_t{0});
  s.update = r->value("update", std::string());
  if (grade && withGrade) {
    grade->Word = r->value("grade", std::string("good"));
    grade->Reason = r->value("reason", std::string());
  }
}

void act(const apiclient::Endpoint& ep, const std::shared_ptr<Seen>& s, std::string_view name,
         nlohmann::json args) {
  if (auto r = apiclient::call(ep, name, args); !r) note(*s, r.error());
}

}  // namespace

Hooks agentHooks(const apiclient::Endpoint& ep) {
  auto seen = std::make_shared<Seen>();
  auto grade = std::make_shared<Grade>(Grade{"good", ""});
  Hooks h;
  h.gradeNow = [ep, seen, grade] {
    read(ep, *seen, true, grade.get());
    return *grade;
  };
  // The refresh reads paused first, then the update and the pause's end.
  h.paused = [ep, seen] {
    read(ep, *seen, false, nullptr);
    std::lock_guard lk(seen->mu);
    return seen->paused;
  };
  h.pauseEnd = [seen] {
    std::lock_guard lk(seen->mu);
    return seen->paused ? seen->pauseEnd : int64_t{0};
  };
  h.pendingUpdate = [seen] {
    std::lock_guard lk(seen->mu);
    return seen->update;
  };
  h.pause = [ep, seen](int minutes) { act(ep, seen, "Pause", nlohmann::json::array({minutes})); };
  h.showWindow = [ep, seen] { act(ep, seen, "ShowPage", nlohmann::json::array({""})); };
  h.showTroubleshoot = [ep, seen] {
    act(ep, seen, "ShowPage", nlohmann::json::array({"troubleshoot"}));
  };
  h.showHelp = [ep, seen] { act(ep, seen, "ShowPage", nlohmann::json::array({"help"})); };
  h.quit = [ep, seen] { act(ep, seen, "Quit", nlohmann::json::array()); };
  return h;
}

}  // namespace velora::tray
