// The window: the dashboard in a WebKit view, on the dashboard's own origin only.
#include <webkit2/webkit2.h>

#include <thread>

#include "apiclient/apiclient.h"
#include "base/log.h"
#include "base/navigation.h"
#include "desktop/window/window.h"

namespace velora::desktop {
namespace {

constexpr const char* kTitle = "Velora Monitor";
constexpr int kWidth = 1000, kHeight = 700;
constexpr int kMinWidth = 760, kMinHeight = 520;

// The page finds its token here before its own scripts run. It is a plain property that
// the page deletes once read, so nothing of it stays for a later script to find.
std::string tokenScript(const std::string& token) {
  return "window.veloraShellToken = '" + token + "';";
}

}  // namespace

bool knownPage(const std::string& page) {
  for (const char* p : {"overview", "apps", "hops", "events", "troubleshoot", "settings", "help"})
    if (page == p) return true;
  return false;
}

Window::Window(apiclient::Endpoint agent) : agent_(std::move(agent)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(window_, "velora-monitor");
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

  // Nothing the page does is kept on disk: no cache, no cookies, no local storage.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
}

Window::~Window() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::load(const std::string& origin, const std::string& page) {
  origin_ = origin;
  firstPage_ = knownPage(page) ? page : "";
  const std::string& token = agent_.token;
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view_));
  webkit_user_content_manager_remove_all_scripts(content);
  // WebKit's address patterns have no port: the pattern names the loopback address, and
  // the window never shows another origin (every navigation off it is refused).
  std::string pattern = origin.substr(0, origin.rfind(':')) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(tokenScript(token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), (origin + "/").c_str());
}

void Window::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

bool Window::shown() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

gboolean Window::onDelete(GtkWidget* w, GdkEvent*, gpointer selfPtr) {
  // Closing hides: measuring goes on until Quit; this process ends a while later.
  auto* self = static_cast<Window*>(selfPtr);
  gtk_widget_hide(w);
  if (self->closed_) self->closed_(self->closedData_);
  return TRUE;
}

gboolean Window::onDecidePolicy(void*, void* decisionPtr, int type, gpointer selfPtr) {
  auto* self = static_cast<Window*>(selfPtr);
  auto* decision = WEBKIT_POLICY_DECISION(decisionPtr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The dashboard shows pages; it never downloads anything into the window.
    if (!webkit_response_policy_decision_is_mime_type_supported(response))
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool userAsked = webkit_navigation_action_is_user_gesture(action);
  switch (judgeNavigation(self->origin_, uri, userAsked,
                          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case NavigationVerdict::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::kOpenInBrowser:
      webkit_policy_decision_ignore(decision);
      // The agent opens only the maker's pages, and waits for the browser's opener to
      // start; the UI thread does not wait.
      std::thread([agent = self->agent_, uri] {
        if (auto r = apiclient::call(agent, "OpenURL", nlohmann::json::array({uri})); !r)
          logf("window: {}", r.error().text());
      }).detach();
      break;
    case NavigationVerdict::kRefuse:
      webkit_policy_decision_ignore(decision);
      logf("window: refused to leave the dashboard for {}", uri.substr(0, 200));
      break;
  }
  return TRUE;
}

void Window::onLoadChanged(void* view, int event, gpointer selfPtr) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  log::line("window: dashboard loaded");
  auto* self = static_cast<Window*>(selfPtr);
  if (self->firstPage_.empty()) return;
  // The page a show asked for, as a click on its navigation button (a known name only).
  std::string js =
      "document.querySelector('#nav button[data-page=\"" + self->firstPage_ + "\"]')?.click();";
  self->firstPage_.clear();
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), js.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::onWebProcessGone(void* view, int reason, gpointer) {
  logf("window: the page's process ended ({}) — loading the dashboard again",
       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
  webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
}

}  // namespace velora::desktop
