// velora-monitor-shell: the desktop around the agent. Started by the agent when a display
// is present, with a pipe for standard input: the start-up line comes through it, and its
// end means the agent has gone, which ends the shell too. The shell puts up the tray icon,
// shows notifications, dialogs and the clipboard for the agent, and starts the window's
// process (velora-monitor-window) while a window is shown. It talks to the agent only
// through the loopback API and its event stream, and maps no web view.
//
//   velora-monitor-shell --error CAPTION TEXT   shows an error box and waits for it
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "desktop/desktop.h"
#include "desktop/shell/notifications.h"
#include "tray/tray.h"

namespace velora::desktop {
namespace {

StartLine agentLine;

// Runs fn on the UI thread at the main loop's next turn.
void onUi(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          logf("shell: {}", currentExceptionText());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Calls the agent off the UI thread; a failure is logged.
void callAgent(std::string name, nlohmann::json args) {
  std::thread([name = std::move(name), args = std::move(args)] {
    nameThisThread("vl-shell-call");
    if (auto r = apiclient::call(agentLine.agent, name, args); !r)
      logf("shell: {}", r.error().text());
  }).detach();
}

// ── The window's process ──

struct WindowProcess {
  GPid pid = 0;
  int in = -1;
} win;

void closeWindowProcess() {
  if (win.in >= 0) close(win.in);
  win.in = -1;
}

void onWindowEnded(GPid pid, gint, gpointer) {
  g_spawn_close_pid(pid);
  if (win.pid != pid) return;
  win.pid = 0;
  closeWindowProcess();
  log::line("shell: the window's process ended");
}

void showWindow(const std::string& page) {
  // A running window comes forward; the agent's "navigate" takes its page there.
  if (win.pid && file::writeAll(win.in, dumpJSON(nlohmann::json{{"page", page}}) + "\n")) return;
  closeWindowProcess();
  std::string program = siblingProgram("velora-monitor-window");
  gchar* argv[] = {program.data(), nullptr};
  GPid pid = 0;
  gint in = -1;
  GError* err = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, &in, nullptr, nullptr, &err)) {
    logf("shell: the window could not start: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return;
  }
  win.pid = pid;
  win.in = in;
  StartLine line = agentLine;
  line.show = page;
  file::writeAll(in, startLineText(line));
  g_child_watch_add(pid, onWindowEnded, nullptr);
}

// ── What the agent asks ──

void answer(int64_t id, nlohmann::json value) {
  callAgent("ShellAnswer", nlohmann::json::array({id, std::move(value)}));
}

void handle(const nlohmann::json& ev) {
  if (!ev.is_object()) return;
  const std::string what = ev.value("do", std::string());
  const int64_t id = ev.value("id", int64_t{0});
  if (what == "show") {
    showWindow(validUtf8(ev.value("page", std::string()), 64));
  } else if (what == "notify") {
    showNotification(validUtf8(ev.value("title", std::string()), 300),
                     validUtf8(ev.value("body", std::string()), 2000),
                     [] { callAgent("OpenFromNotification", nlohmann::json::array()); });
  } else if (what == "copy") {
    answer(id, setClipboard(validUtf8(ev.value("text", std::string()), 1 << 20)));
  } else if (what == "save") {
    auto path = saveReportDialog(validUtf8(ev.value("name", std::string()), 255));
    answer(id, path ? nlohmann::json(path->string()) : nlohmann::json(nullptr));
  }
}

// Listens to the agent's events until stopped; a stream that ends is opened again (the
// agent's own end closes this process's standard input, which ends it).
void listenToAgent(std::stop_token stop) {
  nameThisThread("vl-shell-events");
  bool said = false;
  while (!stop.stop_requested()) {
    auto err = apiclient::listen(
        agentLine.agent, stop,
        [] {
          if (auto r = apiclient::call(agentLine.agent, "ShellHello", nlohmann::json::array()); !r)
            logf("shell: {}", r.error().text());
        },
        [](const apiclient::Event& ev) {
          if (ev.name == "shell") onUi([arg = ev.arg] { handle(arg); });
          return true;
        });
    if (err && !said) logf("shell: the agent's events: {}", err.text());
    said = static_cast<bool>(err);
    for (int i = 0; i < 10 && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

gboolean onAgentPipe(gint fd, GIOCondition, gpointer) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n > 0) return G_SOURCE_CONTINUE;
  log::line("shell: the agent has gone; the shell ends");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean onQuitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int run() {
  g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onAgentPipe, nullptr);

  std::jthread events(listenToAgent);
  g_idle_add(
      [](gpointer) -> gboolean {
        notifyInit();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  auto hooks = tray::agentHooks(agentLine.agent);
  // Quit from the tray ends the agent, whose end ends this shell; it goes at once anyway.
  hooks.quit = [agent = agentLine.agent] {
    if (auto r = apiclient::call(agent, "Quit", nlohmann::json::array()); !r)
      logf("shell: {}", r.error().text());
    onUi([] { gtk_main_quit(); });
  };
  auto tray = tray::Tray::start(std::move(hooks));
  if (agentLine.show) showWindow(*agentLine.show);

  gtk_main();
  if (tray) tray->end();
  events.request_stop();
  closeWindowProcess();  // the window's process ends with its pipe
  return 0;
}

}  // namespace
}  // namespace velora::desktop

int main(int argc, char** argv) {
  using namespace velora;
  signal(SIGPIPE, SIG_IGN);
  g_set_prgname("velora-monitor");
  int one = 1;
  char* prog[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  char** p = prog;
  if (argc == 4 && std::string_view(argv[1]) == "--error") {
    if (!gtk_init_check(&one, &p)) return 3;
    g_set_application_name("Velora Monitor");
    desktop::errorDialog(argv[2], argv[3]);
    return 0;
  }
  auto start = desktop::readStartLine(0);
  if (!start) {
    std::fprintf(stderr, "velora-monitor-shell: started by velora-monitor only\n");
    return 2;
  }
  desktop::agentLine = *start;
  desktop::logTo(start->log);
  // The shell draws menus, notifications and dialogs, never with OpenGL; GDK would look
  // at the display's GL at start all the same, which on a display without a GPU loads a
  // software renderer (LLVM, some 25 MB). The window's process keeps its own choice.
  const char* userGL = g_getenv("GDK_GL");
  std::optional<std::string> keep = userGL ? std::optional<std::string>(userGL) : std::nullopt;
  g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(&one, &p);
  if (keep)
    g_setenv("GDK_GL", keep->c_str(), TRUE);
  else
    g_unsetenv("GDK_GL");
  if (!opened) {
    log::line("shell: the display cannot be opened; no tray, notifications or window");
    return 3;
  }
  g_set_application_name("Velora Monitor");
  return desktop::run();
}
