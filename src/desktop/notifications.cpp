// Notifications through the desktop's freedesktop notification service (libnotify over
// the session bus). libnotify is not thread-safe: everything here runs on the UI thread,
// whose main loop also delivers the service's "action invoked" signal.
#include <libnotify/notify.h>

#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/shell_internal.h"

namespace velora::desktop {
namespace {

constexpr const char* kAppName = "Velora Monitor";

void onDefaultAction(NotifyNotification*, char*, gpointer app) {
  static_cast<app::App*>(app)->openFromNotification();
}

void onClosed(NotifyNotification* n, gpointer) {
  g_object_unref(n);
}

void show(app::App& a, const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(kAppName)) {
    logf("notify: no notification service for: {} — {}", title, body);
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, kAppName);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("velora-monitor"));
  // Clicking the notification opens the dashboard on the Overview.
  notify_notification_add_action(n, "default", "Open Velora Monitor", onDefaultAction, &a, nullptr);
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

class DesktopNotifier final : public notify::Notifier {
 public:
  explicit DesktopNotifier(app::App& a) : app_(a) {}
  void Notify(const std::string&, const std::string&, const std::string& title,
              const std::string& detail) override {
    runOnUi([a = &app_, title, detail] { show(*a, title, detail); });
  }

 private:
  app::App& app_;
};

}  // namespace

std::shared_ptr<notify::Notifier> makeDesktopNotifier(app::App& a) {
  return std::make_shared<DesktopNotifier>(a);
}

void notifyInit(app::App&) {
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
