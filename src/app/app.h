#pragma once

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

  // Runs the start-up sequence; returns once the long-running work is started.
  void startup(const Context& ctx);
  // Stops everything startup started, in order.
  void shutdown();

  // The window shell's context, kept from startup.
  Context ctx;
  // The measurement store, open between startup and shutdown.
  std::shared_ptr<store::Store> st;
  // Cancels the scheduler and every task started with it.
  CancelFunc schedCtx;
  // Ends the tray icon's loop, once there is one.
  std::function<void()> trayEnd;

  // ── Hooks between the process entry, the desktop window and what uses them ──
  // Each is empty while its provider is absent; a headless run (no display) sets only
  // requestQuit. All may be called from any thread.
  //
  // Brings the window forward on a page ("overview", "help" …). Set by the desktop window.
  std::function<void(const std::string& page)> showWindow;
  // Ends the process cleanly, the same way as SIGTERM and the tray's Quit: App::shutdown
  // runs on the main thread afterwards. Set by the process entry.
  std::function<void()> requestQuit;
  // Asks the user where to save a file (a save dialog on the UI thread); blocks the caller
  // until answered. nullopt: cancelled, or no window. Set by the desktop window.
  std::function<std::optional<std::filesystem::path>(const std::string& suggestedName)> askSavePath;
  // Runs fn on the UI thread (the GTK main loop) and returns at once. Set by the desktop
  // shell before startup; empty when headless. The tray starts through it as the last
  // step of startup and leaves its end operation in trayEnd (called on the UI thread).
  std::function<void(std::function<void()> fn)> runOnUi;
  // Puts text on the desktop clipboard; false when there is none or it failed. Set by
  // the desktop window.
  std::function<bool(const std::string& text)> copyToClipboard;
  // Where the scheduler's notifications go (through the per-kind throttle); the log when
  // unset. Set by the desktop shell before startup.
  std::shared_ptr<notify::Notifier> notifier;
  // Tells the tray which version waits to be installed (empty: none), whenever a check
  // changes it. Set by the process entry to the tray's setter; empty without a tray.
  std::function<void(const std::string& version)> updateOffered;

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
  // The dashboard's origin ("http://127.0.0.1:43117") and the page token, once the page
  // server runs; empty texts before (page_server.cpp).
  std::pair<std::string, std::string> dashboard();
  // The troubleshooter (troubleshoot.cpp): one run at a time, polled by the page.
  std::string StartTroubleshoot(const std::string& input, bool regions);
  nlohmann::json TroubleshootState();
  nlohmann::json TroubleshootApps();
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

  // The network report (report.cpp): the document of the minutes before now, and the
  // page's export of it. The answer of ExportReport is null when the user cancelled the
  // save dialog, else {"saved"} (the file written) or {"download", "name"} (an address of
  // the page's server that hands the document over once), with "pdf" and, when a PDF was
  // asked for and HTML written instead, "fallback" (why).
  std::string buildReport(int minutes);
  Result<nlohmann::json> ExportReport(int minutes, bool hide);

  // What the page operations read besides the store; tests replace it.
  PageSources page;
  // What the updater reads besides the servers' answers; tests replace it.
  UpdateSources updateSources;

 private:
  // Tasks started by startup that must be joined before the process ends.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  // Runs fn on a thread of its own, named as the system shows it, joined at shutdown.
  void startTask(std::string name, std::function<void()> fn);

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
  Error addApp(MonitoredApp a);
  void saveSettings();
  void applyApps();
  void applyPaths();
};

// The process-wide App (the notification callbacks reach it through here).
App& theApp();

}  // namespace velora::app
