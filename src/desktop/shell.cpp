// The desktop edition's process: one running copy (a GtkApplication named
// com.velora.agent on the session bus), the GTK main loop on the main thread, the window,
// and the quit path shared by SIGINT, SIGTERM, the tray's Quit and the upgrade hand-off.
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/fatal.h"
#include "app/logging.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/shell_internal.h"
#include "tray/tray.h"

namespace velora::desktop {
namespace {

constexpr const char* kAppID = "com.velora.agent";

struct Shell {
  app::App* a = nullptr;
  app::Options opts;
  sigset_t quitSignals{};
  int quitFd = -1;
  GtkApplication* gapp = nullptr;
  std::unique_ptr<Window> window;
  bool started = false;
  CancelFunc endShell;
};

Shell* shell = nullptr;

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

void showOn(const std::string& page) {
  runOnUi([] {
    if (shell && shell->window) shell->window->present();
  });
  if (!page.empty()) shell->a->navigate(page);
}

gboolean onQuitSignal(gpointer);

// The primary copy's own launch: the window, the hooks, start-up.
void startPrimary() {
  auto& a = *shell->a;
  g_application_hold(G_APPLICATION(shell->gapp));
  shell->window = std::make_unique<Window>(a, shell->gapp);

  a.runOnUi = runOnUi;
  a.showWindow = showOn;
  a.askSavePath = [](const std::string& name) {
    return saveReportDialog(shell && shell->window ? shell->window->gtk() : nullptr, name);
  };
  a.copyToClipboard = setClipboard;
  a.notifier = makeDesktopNotifier(a);

  // SIGINT and SIGTERM quit the main loop, after which main runs App::shutdown. WebKit
  // starts threads that unblock every signal, so a signal may land on any thread: GLib's
  // handler passes it to the main loop from wherever it lands. Until WebKit's threads
  // exist the main thread takes them.
  g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
  g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &shell->quitSignals, nullptr);
  // A quit signal that came before GLib took the signals over (while this copy waited for
  // the name, or on a library's thread) waits in the process's quit pipe.
  if (shell->quitFd >= 0)
    g_unix_fd_add(
        shell->quitFd, G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
          g_application_quit(G_APPLICATION(shell->gapp));
          return G_SOURCE_REMOVE;
        },
        nullptr);

  // Notifications are set up once the main loop turns, after start-up has begun.
  g_idle_add(
      [](gpointer app) {
        notifyInit(*static_cast<app::App*>(app));
        return G_SOURCE_REMOVE;
      },
      &a);

  auto [shellCtx, endShell] = withCancel(Context::background());
  shell->endShell = endShell;
  a.startup(shellCtx);
  // The tray, as start-up's last step: on this (the UI) thread, ended by App::trayEnd.
  tray::uiLate(a);

  auto [origin, token] = a.dashboard();
  if (origin.empty())
    log::line("window: no dashboard is served; the window stays empty");
  else
    shell->window->load(origin, token);
  if (!shell->opts.hidden) shell->window->present();
}

gboolean onQuitSignal(gpointer) {
  g_application_quit(G_APPLICATION(shell->gapp));
  return G_SOURCE_CONTINUE;
}

int onCommandLine(GApplication*, GApplicationCommandLine* cl, gpointer) {
  if (!shell->started) {
    shell->started = true;
    startPrimary();
    return 0;
  }
  // Another launch while this copy runs: its arguments and folder come here.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  shell->a->onSecondInstance(args, cwd ? cwd : "");
  return 0;
}

}  // namespace

bool openDisplay(int& argc, char**& argv) {
  (void)argc;
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return false;
  // GTK reads only the program name: the options are the agent's own.
  int one = 1;
  char* prog[] = {argv[0], nullptr};
  char** p = prog;
  return gtk_init_check(&one, &p);
}

int run(app::App& a, const app::Options& opts, int argc, char** argv, const sigset_t& quitSignals,
        int quitFd) {
  static Shell s;
  shell = &s;
  s.a = &a;
  s.opts = opts;
  s.quitSignals = quitSignals;
  s.quitFd = quitFd;
  app::setFatalDialog(errorDialog);
  a.requestQuit = [] { kill(getpid(), SIGTERM); };

  g_set_prgname("velora-monitor");
  g_set_application_name("Velora Monitor");
  // An upgrade starts the new copy while the old one is still quitting. The new copy waits
  // for the old one to let go of the name (up to a minute), rather than hand its launch to
  // a copy on its way out and leave none running. Registering asks the copy that holds the
  // name for its actions; one whose loop has already ended does not answer, or goes while
  // being asked, so within that minute a failed registration is tried again too.
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    s.gapp = gtk_application_new(kAppID, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(s.gapp, "command-line", G_CALLBACK(onCommandLine), nullptr);

    GError* err = nullptr;
    const bool registered = g_application_register(G_APPLICATION(s.gapp), nullptr, &err);
    const bool waiting = opts.relaunchWait && std::chrono::steady_clock::now() < giveUpAt;
    if (!registered && !waiting) {
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      logf("main: the window shell could not start: {}", why);
      app::fatalBox("The app could not start:\n" + why + "\n\nDetails: " + app::logPath());
      return 1;
    }
    if (err) g_error_free(err);
    if (registered && (!waiting || !g_application_get_is_remote(G_APPLICATION(s.gapp)))) break;
    g_object_unref(s.gapp);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (g_application_get_is_remote(G_APPLICATION(s.gapp)))
    log::line("main: Velora Monitor is already running; handing this launch to it");
  else
    log::line("main: starting the window shell");

  int status = g_application_run(G_APPLICATION(s.gapp), argc, argv);
  if (!s.started) return status;

  if (s.endShell) s.endShell();
  markUiEnded();
  a.shutdown();
  return status;
}

}  // namespace velora::desktop
