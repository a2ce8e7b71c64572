// The tray icon on a Linux desktop: a StatusNotifierItem through libayatana-appindicator3,
// whose menu travels to the tray host over D-Bus (com.canonical.dbusmenu). Everything
// that touches GTK runs on the UI thread (the one running the default GLib main
// context); the refresh task reads the grade on a thread of its own and hands what
// changed to the UI thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/file.h"
#include "base/thread.h"
#include "config/config.h"
#include "tray/tray.h"

namespace velora::tray {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

std::string iconName(std::string_view grade) {
  return "velora-monitor-" + std::string(grade);
}

// Runs fn on the UI thread: at once when called there (or when no loop runs anywhere),
// else at the loop's next turn.
void invokeOnUi(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs fn at the UI loop's next idle moment, never on the calling thread.
void idleOnUi(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string defaultIconDir() {
  // The user's runtime directory is private and cleared at log-out, which suits files
  // written afresh at every start.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
    return std::string(rt) + "/velora-monitor/icons";
  if (auto dir = config::Dir()) return *dir + "/icons";
  return config::TempDir() + "/velora-monitor-icons";
}

// Whether a tray host's watcher holds its name on the bus.
bool watcherPresent(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
  log::line(connected ? "tray: icon registered with the tray host"
                      : "tray: the tray host went away — no tray icon until one returns");
}

}  // namespace

struct Tray::Impl : std::enable_shared_from_this<Impl> {
  Hooks hooks;
  Options opts;
  std::string dir;
  std::atomic<bool> ended{false};
  Refresh refresh;  // ticked by the refresher; told of the menu's clicks
  std::jthread refresher;

  // UI thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The session bus the item and its menu are served on, held for the tray's life: the
  // shared connection closes when its last holder lets go, and a reply still queued
  // on it (the answer to the click on Quit) would be lost with it.
  GDBusConnection* bus = nullptr;
  struct Slot {
    Impl* impl;
    Item item;
    GtkWidget* widget;
  };
  std::array<Slot, 8> slots{};

  ~Impl() { stopRefresh(); }

  GtkWidget* widget(Item item) {
    for (auto& s : slots)
      if (s.item == item) return s.widget;
    return nullptr;
  }
  void show(Item item, bool on) {
    if (auto* w = widget(item)) gtk_widget_set_visible(w, on);
  }
  void setTooltip(const std::string& text) {
    // A StatusNotifierItem has no tooltip of its own in this library: hosts show the title.
    if (indicator) app_indicator_set_title(indicator, text.c_str());
  }
  void setIcon(std::string_view grade) {
    if (!indicator) return;
    std::string name = iconName(grade);
    std::string desc = "Velora Monitor — network " + std::string(grade);
    app_indicator_set_icon_full(indicator, name.c_str(), desc.c_str());
  }

  void apply(const Changes& c) {
    if (c.icon) setIcon(*c.icon);
    if (c.paused) {
      show(Item::Resume, *c.paused);
      show(Item::Pause, !*c.paused);
    }
    if (c.update) {
      if (!c.update->empty())
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget(Item::Update)), c.update->c_str());
      show(Item::Update, !c.update->empty());
    }
    setTooltip(c.tooltip);
  }

  void onClick(Item item) {
    switch (item) {
      case Item::Open:
      case Item::Update:
        runGuarded(entry(item).guard, hooks.showWindow);
        break;
      case Item::Troubleshoot:
        runGuarded(entry(item).guard, hooks.showTroubleshoot);
        break;
      case Item::Help:
        runGuarded(entry(item).guard, hooks.showHelp);
        break;
      case Item::Pause:
        if (hooks.pause) hooks.pause(60);
        refresh.notePauseShown(true);
        show(Item::Pause, false);
        show(Item::Resume, true);
        setTooltip(std::string(kPausedTip));
        break;
      case Item::Resume:
        if (hooks.pause) hooks.pause(0);
        refresh.notePauseShown(false);
        show(Item::Resume, false);
        show(Item::Pause, true);
        setTooltip(std::string(kMonitoringTip));
        break;
      case Item::Quit:
        end();
        if (hooks.quit) hooks.quit();
        break;
      case Item::Separator:
        break;
    }
  }

  void buildMenu() {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    size_t i = 0;
    for (const auto& e : menuEntries()) {
      GtkWidget* w = e.item == Item::Separator
                         ? gtk_separator_menu_item_new()
                         : gtk_menu_item_new_with_label(std::string(e.title).c_str());
      if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(w, std::string(e.tooltip).c_str());
      gtk_widget_set_visible(w, e.shownAtStart);
      slots[i] = Slot{this, e.item, w};
      if (e.item != Item::Separator) {
        // The three unguarded handlers (pause, resume, quit) end the program on a fault,
        // as an unguarded handler does; noexcept makes that certain rather than letting
        // an exception unwind through GTK.
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) noexcept {
                           auto* slot = static_cast<Slot*>(data);
                           slot->impl->onClick(slot->item);
                         }),
                         &slots[i]);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      ++i;
    }
  }

  void startRefresh() {
    refresher = std::jthread([this](std::stop_token stop) {
      nameThisThread("vl-tray");
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock lk(mu);
          cv.wait_for(lk, stop, opts.interval, [] { return false; });
        }
        if (stop.stop_requested()) return;
        Changes c;
        try {
          c = refresh.tick(hooks);
        } catch (...) {
          logf("tray: refresh failed: {}", currentExceptionText());
          continue;
        }
        idleOnUi([w = weak_from_this(), c = std::move(c)] {
          if (auto self = w.lock(); self && !self->ended) self->apply(c);
        });
      }
    });
  }

  void stopRefresh() {
    refresher.request_stop();
    if (refresher.joinable() && refresher.get_id() != std::this_thread::get_id()) refresher.join();
  }

  void end() {
    if (ended.exchange(true)) return;
    stopRefresh();
    invokeOnUi([self = shared_from_this()] {
      // Passive hides the item at once; the objects go a moment later, since the menu
      // may still be delivering the click that ended the tray.
      if (self->indicator) {
        // Ending on purpose is no host going away.
        g_signal_handlers_disconnect_by_func(
            self->indicator, reinterpret_cast<gpointer>(onConnectionChanged), nullptr);
        app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_PASSIVE);
      }
      idleOnUi([self] { self->destroyUi(); });
    });
  }

  void destroyUi() {
    if (indicator) {
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
  }
};

std::shared_ptr<Tray> Tray::start(Hooks hooks, Options opts) {
  if (!gdk_display_get_default()) {
    log::line("tray: no display — running without a tray icon");
    return nullptr;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    logf("tray: no session bus ({}) — running without a tray icon",
         err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return nullptr;
  }
  if (!watcherPresent(bus))
    log::line("tray: no tray host on the session bus — the icon appears when one starts");

  auto impl = std::make_shared<Impl>();
  impl->bus = bus;
  impl->hooks = std::move(hooks);
  impl->opts = std::move(opts);
  impl->dir = impl->opts.iconDir.empty() ? defaultIconDir() : impl->opts.iconDir;

  // The host reads the pictures by name from this folder; they are written afresh at
  // every start so that a new version's pictures replace the old ones.
  if (auto e = file::makeDirs(impl->dir)) {
    logf("tray: icons: {}", e.text());
  } else {
    for (auto g : gradeWords()) {
      std::string path = impl->dir + "/" + iconName(g) + ".png";
      if (auto we = file::writePrivate(path, gradeIcon(g)))
        logf("tray: icons: write {}: {}", path, we.text());
    }
  }

  impl->indicator =
      app_indicator_new_with_path(impl->opts.id.c_str(), iconName("good").c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->dir.c_str());
  g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(onConnectionChanged), nullptr);
  impl->setIcon("good");
  impl->setTooltip(startTip());
  impl->buildMenu();
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // A left click opens the same menu as the right button: hosts do that by themselves
  // for an item that has a menu and no activation of its own.
  impl->startRefresh();
  return std::shared_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::~Tray() {
  if (impl_) impl_->end();
}

void Tray::end() {
  impl_->end();
}

std::string Tray::iconDir() const {
  return impl_->dir;
}

}  // namespace velora::tray
