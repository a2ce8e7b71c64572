#pragma once

// What the agent asks of the desktop it runs on: a window to bring forward, a save dialog,
// the clipboard, notifications, the tray's update offer and a clean way to quit. The
// agent itself maps no desktop library; a shell that has a desktop lives in a process of
// its own (desktop_shell.h), reached through the loopback API and its event stream. A
// headless run keeps the defaults: no window, no dialog, no clipboard, the log for
// notifications.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "notify/notifier.h"

namespace velora::app {

// All may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Brings the window forward on a page ("overview", "help" …; empty: the page it shows).
  // False when there is no window: the caller tells the page instead (a browser follows).
  virtual bool showWindow(const std::string& page);
  // Ends the process cleanly, the same way as SIGTERM and the tray's Quit: App::shutdown
  // runs on the main thread afterwards.
  virtual void requestQuit() = 0;
  // Whether askSavePath can ask the user; without it the page's browser saves a report.
  virtual bool canAskSavePath();
  // Asks the user where to save a file and blocks the caller until answered. nullopt:
  // cancelled, or nobody to ask.
  virtual std::optional<std::filesystem::path> askSavePath(const std::string& suggestedName);
  // Puts text on the desktop clipboard; false when there is none or it failed.
  virtual bool copyToClipboard(const std::string& text);
  // Which version waits to be installed (empty: none), whenever a check changes it.
  virtual void updateOffered(const std::string& version);
  // Where notifications go (through the scheduler's per-kind throttle); null: the log.
  virtual std::shared_ptr<notify::Notifier> notifier();
  // Takes down what the shell put up, at shutdown, before the page's server stops.
  virtual void end();
};

// The shell of a run without a desktop: quit is the one thing it does.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::function<void()> quit) : quit_(std::move(quit)) {}
  void requestQuit() override {
    if (quit_) quit_();
  }

 private:
  std::function<void()> quit_;
};

}  // namespace velora::app
