// The troubleshooter as the page drives it: one run at a time, started from what the user
// typed or picked, published after every step change for the page's polling.

#include <vector>

#include "app/api_routes.h"
#include "app/app.h"
#include "app/local_record.h"
#include "app/settings.h"
#include "base/log.h"
#include "base/thread.h"
#include "netinfo/netinfo.h"

namespace velora::app {

namespace {

constexpr const char* kAlreadyRunning = "A check is already running — it takes about 20 seconds.";

diagnose::Result runOf(const PageSources& page, const Context& ctx, const diagnose::Options& o,
                       const diagnose::Progress& p, const diagnose::Target& t, diagnose::Local l) {
  if (page.runTroubleshoot) return page.runTroubleshoot(ctx, o, p, t, std::move(l));
  return diagnose::Run(ctx, o, p, t, std::move(l));
}

}  // namespace

// The applications a user may name instead of an address: the watched-application
// presets, in preset order.
std::vector<diagnose::App> App::troubleshootAppList() {
  std::vector<diagnose::App> out;
  for (const auto& p : appPresets()) out.push_back({p.Key, p.Name, p.Host, p.Subject});
  return out;
}

nlohmann::json App::TroubleshootApps() {
  auto out = nlohmann::json::array();
  for (const auto& a : troubleshootAppList()) out.push_back({{"name", a.Name}, {"host", a.Host}});
  return out;
}

// Gathers what this machine already knows before a run. Without a store the history fields keep
// their defaults, while WarmingUp and Gateway are still filled in.
diagnose::Local App::troubleshootLocal() {
  auto& state = stateOf(page);
  auto now = state.clock().now();
  auto store = st;
  diagnose::Local l;
  if (store) l = localFromStore(*store, state.WindowStart(now, kLocalWindow));
  l.WarmingUp = state.WarmingUp();
  l.Gateway = page.defaultGateway ? page.defaultGateway() : netinfo::DefaultGateway();
  return l;
}

void App::SetTroubleshootRegions(bool on) {
  {
    std::lock_guard lk(settingsMu_);
    if (troubleshootRegions_ == on) return;
    troubleshootRegions_ = on;
  }
  saveSettings();
}

bool App::troubleshootRegions() {
  std::lock_guard lk(settingsMu_);
  return troubleshootRegions_;
}

// An empty string means the run has started, kAlreadyRunning that another one holds the place, and
// an error that the input could not be parsed. The regions choice is stored before the running
// test, so it is kept even when no new run starts.
Result<std::string> App::StartTroubleshoot(const std::string& input, bool regions) {
  auto target = diagnose::Parse(input, troubleshootAppList());
  if (!target) return refused(target.error().text());
  SetTroubleshootRegions(regions);

  auto& ts = troubleshooter_;
  std::jthread previous;
  Context runCtx;
  {
    // Testing and setting running under one lock lets only one of two simultaneous requests
    // through. The first result goes in here too, so a poll sees the new target at once instead of
    // the last run's findings.
    std::lock_guard lk(ts.mu);
    if (ts.running) return std::string(kAlreadyRunning);
    ts.running = true;
    auto [c, cancel] = withCancel(Context::background());
    runCtx = c;
    ts.cancel = cancel;
    auto first = std::make_shared<diagnose::Result>();
    first->Target = target->Display;
    first->Running = true;
    ts.last = std::move(first);
    previous = std::move(ts.task);  // the last run's thread, already ending
  }
  // Assigning an empty jthread joins the old one, outside the lock. With running already false,
  // that thread is past its last locked block, so the wait is short.
  previous = {};

  diagnose::Local local;
  try {
    local = troubleshootLocal();
  } catch (...) {
    // No run starts: the next request must not find one "already running".
    std::lock_guard lk(ts.mu);
    ts.running = false;
    ts.cancel = {};
    ts.last = nullptr;
    throw;
  }
  std::lock_guard start(ts.mu);
  ts.task = std::jthread([this, runCtx, t = *target, local, regions] {
    nameThisThread("vl-troubleshoot");
    auto& tsr = troubleshooter_;
    diagnose::Options opts{regions, 0};
    std::shared_ptr<const diagnose::Result> final;
    // A run that throws ends as far as it got, so the page stops waiting for it.
    runGuarded("troubleshoot", [&] {
      auto result = runOf(
          page, runCtx, opts,
          [&tsr](const diagnose::Result& r) {
            // Copied before locking, so the lock covers just a pointer swap, and a reader holding
            // the older snapshot keeps it whole.
            auto copy = std::make_shared<const diagnose::Result>(r);
            std::lock_guard lk(tsr.mu);
            tsr.last = std::move(copy);
          },
          t, local);
      logf("troubleshoot: {} → {} in {:.1f}s", t.Display,
           result.Verdict ? result.Verdict->Title : std::string("no verdict"), result.TookS);
      final = std::make_shared<const diagnose::Result>(std::move(result));
    });
    std::lock_guard lk(tsr.mu);
    // An empty final means the run threw. The copy comes from the last published result;
    // StartTroubleshoot stored one before the thread began, so there is one even if no step was
    // reported.
    if (!final) {
      auto partial = std::make_shared<diagnose::Result>(*tsr.last);
      partial->Running = false;
      final = std::move(partial);
    }
    // Result and flag change under the same lock, so a poll does not find running false beside an
    // unfinished result.
    tsr.last = std::move(final);
    tsr.running = false;
    tsr.cancel = {};
  });
  return std::string();
}

// The setting is read before troubleshooter_.mu is taken, so the two mutexes are not held
// together. While there is no result yet, its key is left out.
nlohmann::json App::TroubleshootState() {
  const bool regions = troubleshootRegions();
  std::lock_guard lk(troubleshooter_.mu);
  nlohmann::json out{{"running", troubleshooter_.running}, {"regions", regions}};
  if (troubleshooter_.last) out["result"] = nlohmann::json(diagnose::toJSON(*troubleshooter_.last));
  return out;
}

void App::ShowTroubleshoot() {
  startTask("vl-show-ts", [this] {
    if (!shell()->showWindow("troubleshoot")) navigate("troubleshoot");
  });
}

}  // namespace velora::app
