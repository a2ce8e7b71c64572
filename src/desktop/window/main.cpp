// velora-monitor-window: the dashboard's window, started by the desktop shell while a
// window is shown. Its standard input is a pipe from the shell: the start-up line, then
// one line per show ({"page": …}); the pipe's end (the shell has gone) ends it. Closed,
// the window hides, and the process ends a while later, taking WebKit's processes with it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/window/window.h"

namespace {

using velora::desktop::Window;

// How long a closed window's process stays, for a quick reopen (VL_WINDOW_LINGER_S sets
// another number of seconds).
constexpr int kLingerSeconds = 30;

int lingerSeconds() {
  if (const char* v = std::getenv("VL_WINDOW_LINGER_S"); v && *v) {
    int n = std::atoi(v);
    if (n >= 1 && n <= 3600) return n;
  }
  return kLingerSeconds;
}

Window* window = nullptr;
guint lingerTimer = 0;
std::string pending;  // bytes of a show line not complete yet

void stopLinger() {
  if (lingerTimer) g_source_remove(lingerTimer);
  lingerTimer = 0;
}

void onClosed(void*) {
  stopLinger();
  lingerTimer = g_timeout_add_seconds(
      static_cast<guint>(lingerSeconds()),
      [](gpointer) -> gboolean {
        lingerTimer = 0;
        velora::log::line("window: closed a while ago; its process ends");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void show(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return;
  stopLinger();
  window->present();
}

gboolean onShellPipe(gint fd, GIOCondition, gpointer) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The shell has gone: so does its window.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  pending.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    show(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  if (pending.size() > 65536) pending.clear();
  return G_SOURCE_CONTINUE;
}

gboolean onQuitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velora;
  signal(SIGPIPE, SIG_IGN);
  auto start = desktop::readStartLine(0);
  if (!start) {
    std::fprintf(stderr, "velora-monitor-window: started by velora-monitor-shell only\n");
    return 2;
  }
  desktop::logTo(start->log);
  g_set_prgname("velora-monitor");
  int one = 1;
  char* prog[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  char** p = prog;
  if (!gtk_init_check(&one, &p)) {
    log::line("window: the display cannot be opened");
    return 3;
  }
  g_set_application_name("Velora Monitor");
  g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  g_unix_signal_add(SIGINT, onQuitSignal, nullptr);

  {
    Window w(start->agent);
    window = &w;
    w.onClosed(onClosed, nullptr);
    w.load(start->origin, start->show.value_or(""));
    w.present();
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onShellPipe,
                  nullptr);
    gtk_main();
    stopLinger();
    window = nullptr;
  }
  return 0;
}
