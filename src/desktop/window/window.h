#pragma once

// The one window: the dashboard in a WebKit view, on the dashboard's own origin only.

#include <gtk/gtk.h>

#include <string>

#include "apiclient/apiclient.h"

namespace velora::desktop {

class Window {
 public:
  explicit Window(apiclient::Endpoint agent);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Loads the dashboard of origin, handing the page its token in a user script that runs
  // only on that origin (never in an address); once loaded it shows page (empty: the
  // first).
  void load(const std::string& origin, const std::string& page);
  // Shows the window and raises it.
  void present();
  bool shown() const;

  // Called when the user closes the window (it is hidden, not destroyed).
  void onClosed(void (*fn)(void*), void* data) {
    closed_ = fn;
    closedData_ = data;
  }

 private:
  static gboolean onDelete(GtkWidget* w, GdkEvent* e, gpointer self);
  static gboolean onDecidePolicy(void* view, void* decision, int type, gpointer self);
  static void onLoadChanged(void* view, int event, gpointer self);
  static void onWebProcessGone(void* view, int reason, gpointer self);

  apiclient::Endpoint agent_;
  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::string origin_;
  std::string firstPage_;
  void (*closed_)(void*) = nullptr;
  void* closedData_ = nullptr;
};

// The page names the dashboard has; anything else is not shown.
bool knownPage(const std::string& page);

}  // namespace velora::desktop
