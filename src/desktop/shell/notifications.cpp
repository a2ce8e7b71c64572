// libnotify is not thread-safe: everything here runs on the UI thread, whose main loop
// also delivers the service's "action invoked" signal.
#include "desktop/shell/notifications.h"

#include <libnotify/notify.h>

#include "base/log.h"

namespace velora::desktop {
namespace {

constexpr const char* kAppName = "Velora Monitor";

void onDefaultAction(NotifyNotification*, char*, gpointer fn) {
  (*static_cast<std::function<void()>*>(fn))();
}

void deleteFn(gpointer fn) {
  delete static_cast<std::function<void()>*>(fn);
}

void onClosed(NotifyNotification* n, gpointer) {
  g_object_unref(n);
}

}  // namespace

void showNotification(const std::string& title, const std::string& body,
                      std::function<void()> onOpen) {
  if (!notify_is_initted() && !notify_init(kAppName)) {
    logf("notify: no notification service for: {} — {}", title, body);
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, kAppName);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("velora-monitor"));
  // Clicking the notification opens the dashboard on the Overview.
  notify_notification_add_action(n, "default", "Open Velora Monitor", onDefaultAction,
                                 new std::function<void()>(std::move(onOpen)), deleteFn);
  // The notification object must live until the service closes it, or a click on it
  // would reach nobody.
  g_signal_connect(n, "closed", G_CALLBACK(onClosed), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    logf("notify: could not show the notification ({}): {} — {}",
         err ? err->message : "unknown error", title, body);
    if (err) g_error_free(err);
    g_object_unref(n);
  }
}

void notifyInit() {
  if (!notify_init(kAppName)) {
    log::line("notify: initialize failed (libnotify could not start) — using osascript fallback");
    return;
  }
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *specVersion = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &specVersion)) {
    log::line("notify: runtime unavailable — using osascript fallback");
    return;
  }
  logf("notify: the desktop's notification service ({} {}) is ready and authorized",
       name ? name : "?", version ? version : "?");
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(specVersion);
}

}  // namespace velora::desktop
