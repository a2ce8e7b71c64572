#pragma once

// What the shell's pieces share inside src/desktop.

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/desktop_ops.h"
#include "notify/notifier.h"

namespace velora::desktop {

// Called once the main loop has ended: runOnUiAndWait stops waiting.
void markUiEnded();

// The one window: the dashboard in a WebKit view, hidden instead of closed.
class Window {
 public:
  Window(app::App& a, GtkApplication* gapp);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Loads the dashboard of origin, handing the page its token in a user script that runs
  // only on that origin (never in an address).
  void load(const std::string& origin, const std::string& token);
  // Shows the window and raises it (UI thread).
  void present();

  GtkWindow* gtk() const { return window_; }

 private:
  static gboolean onDelete(GtkWidget* w, GdkEvent* e, gpointer self);
  static gboolean onDecidePolicy(void* view, void* decision, int type, gpointer self);
  static void onLoadChanged(void* view, int event, gpointer self);
  static void onWebProcessGone(void* view, int reason, gpointer self);

  app::App& app_;
  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::string origin_;
};

// Notifications through the freedesktop notification service (libnotify).
std::shared_ptr<notify::Notifier> makeDesktopNotifier(app::App& a);
// notify_init and a look at the service; logs how it went (UI thread).
void notifyInit(app::App& a);

// A modal error box (UI thread or not; waits until closed).
void errorDialog(const std::string& caption, const std::string& text);
// The report's save dialog, PDF or HTML (any thread; waits for the answer).
std::optional<std::filesystem::path> saveReportDialog(GtkWindow* parent,
                                                      const std::string& suggestedName);
// The clipboard (any thread).
bool setClipboard(const std::string& text);

}  // namespace velora::desktop
