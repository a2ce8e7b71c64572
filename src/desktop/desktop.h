#pragma once

// The desktop edition's shell. GTK runs on the process's main thread (its main loop is
// the UI thread); the measuring loops keep their own threads and reach GTK only through
// runOnUi / runOnUiAndWait below. App::runOnUi is runOnUi while the shell runs.
//
// The tray starts from the last step of App::startup through App::runOnUi (so it is
// created on the UI thread, and not at all when headless) and leaves its end operation in
// App::trayEnd, which App::shutdown calls on the main thread after the main loop ended.

#include <signal.h>

#include <functional>

#include "app/app.h"
#include "app/cmdline.h"

namespace velora::desktop {

// True when DISPLAY or WAYLAND_DISPLAY is set and GTK opens the display. Without one the
// agent runs headless.
bool openDisplay(int& argc, char**& argv);

// Runs the desktop edition (after openDisplay succeeded) until Quit, as the one running
// copy of the program: a second launch hands its arguments to the first and returns.
// quitSignals are the signals that quit (blocked in every thread); quitFd is the pipe their
// first handler writes to until GLib takes them over. Returns the exit status.
int run(app::App& a, const app::Options& opts, int argc, char** argv, const sigset_t& quitSignals,
        int quitFd);

// Runs fn on the UI thread and returns at once (at once also on the UI thread itself).
void runOnUi(std::function<void()> fn);
// Runs fn on the UI thread and waits for it. False, without running it, once the main
// loop has ended.
bool runOnUiAndWait(std::function<void()> fn);

}  // namespace velora::desktop
