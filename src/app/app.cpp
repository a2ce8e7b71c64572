#include "app/app.h"

#include <cstdlib>

#include "app/fatal.h"
#include "app/logging.h"
#include "app/selftest.h"
#include "base/buildinfo.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/useragent.h"
#include "config/config.h"
#include "notify/notifier.h"
#include "scheduler/region_select.h"
#include "scheduler/scheduler.h"

namespace velora::app {
namespace {

bool envIs(const char* name, const char* want) {
  const char* v = std::getenv(name);
  return v && std::string(v) == want;
}

}  // namespace

App::~App() {
  std::lock_guard lk(tasksMu_);
  tasks_.clear();
}

void App::startTask(std::string name, std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Marked ended however the task leaves (returned or threw): the last thing it does.
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkEnded() { flag->store(true); }
  };
  std::function<void()> body = [name, fn = std::move(fn), ended] {
    MarkEnded mark{ended};
    // A task that throws ends with one log line; the agent goes on without it.
    runGuarded(name, fn);
  };
  std::lock_guard lk(tasksMu_);
  // Clicks, help pages and troubleshoot runs start tasks all day: the ones that have ended
  // are joined (at once: nothing is left for them to do) and let go here.
  std::erase_if(tasks_, [](const Task& t) { return t.ended->load(); });
  tasks_.push_back({std::jthread([name = std::move(name), body = std::move(body)] {
                      nameThisThread(name);
                      body();
                    }),
                    ended});
}

size_t App::taskCount() {
  std::lock_guard lk(tasksMu_);
  return tasks_.size();
}

void App::startup(const Context& shellCtx) {
  try {
    startupSteps(shellCtx);
  } catch (...) {
    std::string what = currentExceptionText();
    logf("startup: failed: {}", what);
    fatalBox("The app could not start:\n" + what + "\n\nDetails: " + logPath());
    exitProcess(1);
  }
}

void App::startupSteps(const Context& shellCtx) {
  ctx = shellCtx;
  log::line("startup: begin");

  setUserAgent(fmt::format("VeloraMonitor/{} ({}; {})", kVersion, kOS, kArch));

  startTask("vl-selftest", selfTest);

  std::shared_ptr<notify::Notifier> sink = shell()->notifier();
  if (!sink) sink = std::make_shared<notify::LogNotifier>();
  if (envIs("VL_NOTIFY_TEST", "1")) {
    startTask("vl-notify-test", [this, sink] {
      if (ctx.sleepFor(8s)) return;
      log::line("notify-test: firing");
      sink->Notify(
          "notify-test", "info", "Multiple applications are degraded.",
          "Zoom, Teams and Slack are affected at once — this usually points at your network.");
      log::line("notify-test: returned");
    });
  }

  auto dir = config::Dir();
  if (!dir) {
    log::line("config dir:" + dir.error().text());
    exitProcess(1);
  }

  auto opened = store::Store::Open(*dir + "/agent.db");
  if (!opened) {
    fatalBox("Could not open the local database: " + opened.error().text());
    log::line("store:" + opened.error().text());
    exitProcess(1);
  }
  st = *opened;
  if (page.databaseFile.empty()) page.databaseFile = *dir + "/agent.db";

  // No run of this version raises "bufferbloat"; a row left active by an older one
  // would otherwise stay on the page for ever.
  (void)st->ClearEvent("bufferbloat");

  // The watched applications and paths, before the scheduler that measures them.
  if (page.settingsFile.empty()) page.settingsFile = *dir + "/settings.json";
  loadSettings();

  // The dashboard's loopback server, once the store can answer it.
  startPageServer(*dir);
  // The metrics endpoint, when the settings ask for it.
  startMetrics();

  auto [sctx, cancel] = withCancel(Context::background());
  schedCtx = cancel;
  startTask("vl-scheduler", [sctx = sctx, store = st, sink] {
    scheduler::Config cfg;
    cfg.Store = store;
    cfg.Notifier = sink;
    scheduler::applyTestCadence(cfg);
    if (auto err = scheduler::Run(sctx, cfg)) logf("scheduler: {}", err.text());
  });

  // The nearest test-server region for speed tests and the real-time echo.
  startTask("vl-regions", [this, sctx = sctx] {
    scheduler::RunRegionSelection(sctx, [this](const bandwidth::Region& r) { setRegion(r); });
  });

  // Signed updates (an install left pending is settled first): the first check 90 s from
  // now.
  startUpdateChecks(sctx);
}

void App::shutdown() {
  log::line("shutdown: app is exiting (Quit from tray/menu, or the window system closed the app)");
  shell()->end();
  stopPageServer();
  stopMetrics();
  if (schedCtx) schedCtx();
  {
    std::lock_guard lk(troubleshooter_.mu);
    if (troubleshooter_.cancel) troubleshooter_.cancel();
  }
  if (st) (void)st->Close();
  // The tasks end on their contexts; wait for them so nothing runs past the exit.
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

App& theApp() {
  static auto* app = new App();  // lives to the end of the process
  return *app;
}

}  // namespace velora::app
