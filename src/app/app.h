#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "metrics/endpoint.h"
#include "store/store.h"

// The page-facing operations (status.cpp, dashboard.cpp, page_server.cpp).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/page_sources.h"
#include "app/settings.h"
#include "app/shell.h"
#include "app/updater.h"
#include "bandwidth/regions.h"
#include "diagnose/diagnose.h"
#include "notify/notifier.h"
#include "verdict/grade.h"
#include "verdict/judgement.h"

namespace velora::app {

class ApiServer;

// The one object the page's operations hang on. Created empty at process entry; startup
// fills it, shutdown empties it.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the start-up sequence; returns once the long-running work is started. A fault
  // inside it is a start-up error: the box says so and the process ends with status 1.
  void startup(const Context& ctx);
  // Stops everything startup started, in order.
  void shutdown();

  // The window shell's context, kept from startup.
  Context ctx;
  // The measurement store, open between startup and shutdown.
  std::shared_ptr<store::Store> st;
  // Cancels the scheduler and every task started with it.
  CancelFunc schedCtx;

  // The desktop this agent answers to (shell.h): a headless one until the process entry
  // sets another, before startup. Read from any thread.
  std::shared_ptr<Shell> shell() const { return std::atomic_load(&shell_); }
  void setShell(std::shared_ptr<Shell> s) { std::atomic_store(&shell_, std::move(s)); }

  // ── Operations the page calls (docs/local-api.md) ──
  // Live status (status.cpp).
  nlohmann::json Status();
  std::string Grade();
  verdict::Grade gradeNow();
  // The verdict loop's latest judgement, or one made now when there is none.
  std::shared_ptr<const verdict::Judgement> judgement();
  void Pause(int minutes);
  bandwidth::Region currentRegion();
  // The region the start-up region task picked.
  void setRegion(const bandwidth::Region& r);
  // Charts, path and events (dashboard.cpp).
  nlohmann::json Series(const std::string& name, int minutes);
  nlohmann::json Hops(const std::string& kind, int minutes);
  nlohmann::json AppPhases(const std::string& id, int minutes);
  nlohmann::json TraceTargets();
  nlohmann::json Events(int n);
  nlohmann::json RunBandwidth();
  // Watched applications and traced paths (apps.cpp).
  nlohmann::json Presets();
  nlohmann::json Apps();
  Error AddPresetApp(const std::string& key);
  Error AddCustomApp(MonitoredApp a);
  void RemoveApp(const std::string& id);
  Error AddPath(const std::string& host, const std::string& proto, int port);
  void RemovePath(const std::string& id);
  // Reads the settings file (once, at start) and hands both lists to the scheduler.
  void loadSettings();
  // Copies of the two lists.
  std::vector<MonitoredApp> apps();
  std::vector<TracePath> paths();
  // Sends "navigate" with a page name to the page (page_server.cpp).
  void navigate(const std::string& page);
  // Sends one event to every listener of the event stream: the page, and the desktop
  // shell's process (page_server.cpp).
  void sendEvent(const std::string& name, const nlohmann::json& arg);
  // The dashboard's origin ("http://127.0.0.1:43117") and the page token, once the page
  // server runs; empty texts before (page_server.cpp).
  std::pair<std::string, std::string> dashboard();
  // The troubleshooter (troubleshoot.cpp): one run at a time, polled by the page.
  // A start keeps its regions choice with the settings, as SetTroubleshootRegions does;
  // TroubleshootState hands it back ("regions") for the page's box. Input that names no
  // website, address or application is refused; a run already going is said in the
  // answer's text (empty when this one started).
  Result<std::string> StartTroubleshoot(const std::string& input, bool regions);
  nlohmann::json TroubleshootState();
  nlohmann::json TroubleshootApps();
  void SetTroubleshootRegions(bool on);
  bool troubleshootRegions();
  void ShowTroubleshoot();
  // The window and the desktop (desktop_ops.cpp).
  void ShowWindow();
  void ShowHelp();
  // Opens a maker's help page in the user's browser; anything else is refused.
  Error OpenURL(const std::string& text);
  bool CopyText(const std::string& text);
  std::string AppDetails();
  bool CopyAppDetails();
  // A notification was clicked: the window forward on the Overview.
  void openFromNotification();
  // The program was launched again while this copy runs (args without the program name).
  void onSecondInstance(const std::vector<std::string>& args, const std::string& workDir);
  // Start at log-in and what the page shows about this program (autostart.cpp).
  bool GetAutostart();
  Error SetAutostart(bool on);
  bool AutostartAsk();
  Error AutostartAnswer(bool yes);
  std::string AppVersion();
  std::string Edition();
  // The metrics endpoint Prometheus scrapes (metrics.cpp): {"on", "listen", "url",
  // "tokenRequired", "error"}; the switch turns it on at its address (the default one when
  // none is set) or off.
  nlohmann::json Metrics();
  Error SetMetrics(bool on);
  // The metrics text one scrape gets.
  std::string metricsText();
  // Signed updates (updater.cpp).
  nlohmann::json UpdateStatus();
  nlohmann::json CheckForUpdates();
  void DismissUpdate();
  void InstallUpdate();
  // The offered version, or empty (the tray's "Update available" item).
  std::string pendingUpdate();
  // One check of the update servers; true when they answered, with or without an offer.
  bool checkForUpdate(const Context& ctx);
  // The region in use first, then every other region of the table, in its order.
  std::vector<std::string> updateHosts();
  // Loads the preferences and starts the checking task on ctx.
  void startUpdateChecks(const Context& ctx);

  // The network report (report.cpp): the document of the minutes before now (without
  // what identifies this computer when hide is set), and the
  // page's export of it. The answer of ExportReport is null when the user cancelled the
  // save dialog, else {"saved"} (the file written) or {"download", "name"} (an address of
  // the page's server that hands the document over once), with "pdf" and, when a PDF was
  // asked for and HTML written instead, "fallback" (why).
  std::string buildReport(int minutes, bool hide = false);
  Result<nlohmann::json> ExportReport(int minutes, bool hide);

  // What the page operations read besides the store; tests replace it.
  PageSources page;
  // What the updater reads besides the servers' answers; tests replace it.
  UpdateSources updateSources;

  // Runs fn on a thread of its own, named as the system shows it. A task that has ended is
  // joined and let go at the next start of one; those still running are joined at
  // shutdown.
  void startTask(std::string name, std::function<void()> fn);
  // How many task threads are kept: those running, and those ended since the last start.
  size_t taskCount();

 private:
  void startupSteps(const Context& ctx);
  std::shared_ptr<Shell> shell_ = std::make_shared<HeadlessShell>(nullptr);
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;

  // The page's server and the chosen region (page_server.cpp, status.cpp).
  std::mutex regionMu_;
  bandwidth::Region region_;
  std::shared_ptr<ApiServer> api_;
  std::string uiDir_;
  void startPageServer(const std::string& dataDir);
  void stopPageServer();

  // The troubleshoot run in progress or the last one; last is replaced, never edited.
  struct Troubleshooter {
    std::mutex mu;
    bool running = false;
    std::shared_ptr<const diagnose::Result> last;
    CancelFunc cancel;  // ends the current run early at shutdown
    std::jthread task;  // last: joined before the lock above goes
  } troubleshooter_;
  std::vector<diagnose::App> troubleshootAppList();
  diagnose::Local troubleshootLocal();
  // The updater (updater.cpp).
  Updater updater_;
  std::string updatePrefsPath();
  update::Layout updateLayout();
  void installTask(update::Info offer);
  // The metrics endpoint (metrics.cpp). metricsMu_ orders starting and stopping it; its
  // settings live with the lists under settingsMu_.
  std::mutex metricsMu_;
  std::unique_ptr<metrics::Endpoint> metricsEp_;
  std::string metricsErr_;
  MetricsSettings metrics_;
  void startMetrics();
  void stopMetrics();
  Error startMetricsLocked(MetricsSettings& m);
  // The watched applications and traced paths (apps.cpp).
  std::mutex settingsMu_;
  std::vector<MonitoredApp> apps_;
  std::vector<TracePath> paths_;
  bool troubleshootRegions_ = true;
  Error addApp(MonitoredApp a);
  void saveSettings();
  void applyApps();
  void applyPaths();
};

// The process-wide App (the notification callbacks reach it through here).
App& theApp();

}  // namespace velora::app
