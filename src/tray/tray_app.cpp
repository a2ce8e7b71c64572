// The tray's hooks into the running agent.
#include <signal.h>
#include <unistd.h>

#include "app/app.h"
#include "tray/tray.h"

namespace velora::tray {
namespace {

// Shows the window on a page when there is a window; otherwise only tells the page
// (a browser on the dashboard's address follows it).
void showPage(app::App& a, const std::string& page) {
  if (a.showWindow) {
    a.showWindow(page);
  } else if (!page.empty()) {
    a.navigate(page);
  }
}

}  // namespace

Hooks appHooks(app::App& a) {
  Hooks h;
  h.gradeNow = [&a] { return a.gradeNow(); };
  h.paused = [&a] { return app::stateOf(a.page).Paused(); };
  h.pauseEnd = [&a] { return app::stateOf(a.page).PauseState().first; };
  h.pause = [&a](int minutes) { a.Pause(minutes); };
  h.showWindow = [&a] { showPage(a, ""); };
  h.showTroubleshoot = [&a] {
    if (a.showWindow) {
      a.showWindow("troubleshoot");
    } else {
      a.ShowTroubleshoot();
    }
  };
  h.showHelp = [&a] { showPage(a, "help"); };
  h.quit = [&a] {
    if (a.requestQuit) {
      a.requestQuit();
    } else {
      // The process entry ends on SIGTERM the same way as on a quit from the shell.
      ::kill(::getpid(), SIGTERM);
    }
  };
  return h;
}

}  // namespace velora::tray
