// The tray as a tray host sees it: on a private X display and session bus (run.sh), a
// stand-in org.kde.StatusNotifierWatcher takes the tray's registration, and the test reads
// the item's properties and its menu over D-Bus (com.canonical.dbusmenu) and clicks the
// menu the way a host does, while GTK's loop runs on a UI thread of its own.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../app/fake_shell.h"
#include "../../base/log_capture.h"
#include "app/api_server.h"
#include "app/app.h"
#include "base/clock.h"
#include "scheduler/state.h"
#include "tray/tray.h"

namespace velora::tray {
namespace {

using namespace std::chrono_literals;

// GTK's main loop on a thread of its own, as the desktop's UI thread runs it.
class UiThread {
 public:
  UiThread() {
    std::promise<bool> ready;
    auto ok = ready.get_future();
    thread_ = std::thread([&ready] {
      bool inited = gtk_init_check(nullptr, nullptr);
      ready.set_value(inited);
      if (inited) gtk_main();
    });
    ok_ = ok.get();
  }
  ~UiThread() {
    if (ok_) run([] { gtk_main_quit(); });
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Runs fn on the UI thread and waits for it.
  void run(std::function<void()> fn) {
    std::promise<void> done;
    auto f = done.get_future();
    struct Job {
      std::function<void()> fn;
      std::promise<void>* done;
    } job{std::move(fn), &done};
    g_main_context_invoke(
        nullptr,
        [](gpointer d) -> gboolean {
          auto* j = static_cast<Job*>(d);
          j->fn();
          j->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    f.wait();
  }

 private:
  std::thread thread_;
  bool ok_ = false;
};

GDBusConnection* privateBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The tray host's side of the bus: holds org.kde.StatusNotifierWatcher and notes every item
// that registers. Its calls are served on the UI thread's loop.
class Watcher {
 public:
  explicit Watcher(UiThread& ui) {
    bus_ = privateBus();
    if (!bus_) return;
    ui.run([this] {
      static const char* xml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
            auto* w = static_cast<Watcher*>(self);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* path = nullptr;
              g_variant_get(params, "(&s)", &path);
              std::lock_guard lk(w->mu_);
              w->sender_ = sender;
              w->path_ = path;
              ++w->registrations_;
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
             GError**, gpointer self) -> GVariant* {
            auto* w = static_cast<Watcher*>(self);
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0)
              return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            std::lock_guard lk(w->mu_);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            if (w->registrations_) g_variant_builder_add(&b, "s", (w->sender_ + w->path_).c_str());
            return g_variant_builder_end(&b);
          },
          nullptr,
          {}};
      id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
    });
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
  }
  ~Watcher() {
    if (bus_) {
      if (id_) g_dbus_connection_unregister_object(bus_, id_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool ok() const { return owned_; }
  int registrations() {
    std::lock_guard lk(mu_);
    return registrations_;
  }
  std::pair<std::string, std::string> item() {
    std::lock_guard lk(mu_);
    return {sender_, path_};
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
  bool owned_ = false;
  std::mutex mu_;
  std::string sender_, path_;
  int registrations_ = 0;
};

// Waits up to limit for cond.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One menu entry as the host reads it.
struct Row {
  int id = 0;
  std::string label, type;
  bool visible = true;
};

// The tray host's reading side: the item's properties and its menu.
class Host {
 public:
  Host(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
    bus_ = privateBus();
  }
  ~Host() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  // A string property of the item ("" when it cannot be read).
  std::string prop(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  std::vector<Row> menu() {
    std::vector<Row> rows;
    std::string menuPath = prop("Menu");
    if (menuPath.empty()) return rows;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, name_.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    if (!r) return rows;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Row row;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) row.type = s;
      gboolean visible = TRUE;
      if (g_variant_lookup(props, "visible", "b", &visible)) row.visible = visible;
      rows.push_back(row);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return rows;
  }

  // Clicks the entry whose label is given, as a host does.
  bool click(const std::string& label) {
    for (const auto& row : menu()) {
      if (row.label != label) continue;
      // A loaded machine can keep the tray's UI thread from answering for a while: wait
      // as long as a test may, and say why a click went unanswered.
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          bus_, name_.c_str(), prop("Menu").c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
      if (!r) {
        ADD_FAILURE() << "click on \"" << label << "\" (id " << row.id
                      << ") unanswered: " << (err ? err->message : "no error given");
        if (err) g_error_free(err);
        return false;
      }
      g_variant_unref(r);
      return true;
    }
    ADD_FAILURE() << "no menu entry \"" << label << "\" in a layout of " << menu().size()
                  << " rows";
    return false;
  }

  // label → shown, for the menu's entries that have a label.
  std::map<std::string, bool> shown() {
    std::map<std::string, bool> m;
    for (const auto& row : menu())
      if (!row.label.empty()) m[row.label] = row.visible;
    return m;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  std::string name_, path_;
};

class TrayDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui = new UiThread(); }
  static void TearDownTestSuite() {
    delete ui;
    ui = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus: run through tests/tray/dbus/run.sh";
    ASSERT_TRUE(ui->ok()) << "GTK could not open the display";
    char tmpl[] = "/tmp/velora-tray-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::shared_ptr<Tray> start(Hooks hooks, const std::string& id) {
    std::shared_ptr<Tray> t;
    Options o;
    o.interval = 50ms;
    o.iconDir = dir;
    o.id = id;
    ui->run([&] { t = Tray::start(std::move(hooks), o); });
    return t;
  }

  static UiThread* ui;
  std::string dir;
};

UiThread* TrayDesktop::ui = nullptr;

TEST_F(TrayDesktop, WithoutATrayHostItLogsAndCarriesOn) {
  velora::testing::LogCapture log;
  auto tray = start({}, "velora-monitor-alone");
  ASSERT_TRUE(tray);
  EXPECT_EQ(log.count("tray: no tray host on the session bus — the icon appears when one starts"),
            1);
  tray->end();
  tray->end();  // a second end does nothing
}

TEST_F(TrayDesktop, RegistersFollowsTheGradeAndPausesFromTheMenu) {
  Watcher watcher(*ui);
  ASSERT_TRUE(watcher.ok()) << "the stand-in watcher could not take its name";

  ManualClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
  scheduler::State state(clock);
  app::App a;
  a.page.state = &state;
  std::mutex mu;
  std::vector<std::string> shown;
  auto& shell = velora::testing::fakeShell(a);
  shell.show = [&](const std::string& page) {
    std::lock_guard lk(mu);
    shown.push_back(page);
  };
  std::atomic<int> quits{0};
  shell.quit = [&] { ++quits; };
  // The tray reaches the agent as the shell's does: through its loopback API.
  app::ApiServer server(app::routeTable(a), {});
  ASSERT_FALSE(server.start());
  auto hooks = agentHooks({server.port(), server.token()});
  // The offer as setUpdateOffer gives it, in place of the agent's.
  hooks.pendingUpdate = nullptr;
  // A handler that faults in the shell's own process.
  hooks.showTroubleshoot = [] { throw std::runtime_error("the window is gone"); };
  Grade grade{"good", ""};
  hooks.gradeNow = [&] {
    std::lock_guard lk(mu);
    return grade;
  };

  velora::testing::LogCapture log;
  auto tray = start(hooks, "velora-monitor");
  ASSERT_TRUE(tray);
  ASSERT_TRUE(eventually([&] { return watcher.registrations() > 0; }))
      << "the tray never registered with the watcher";
  auto [name, path] = watcher.item();
  Host host(name, path);
  EXPECT_TRUE(eventually([&] { return log.count("tray: icon registered with the tray host"); }));

  // The pictures are where the item says, byte for byte the built-in ones.
  EXPECT_EQ(host.prop("IconThemePath"), dir);
  EXPECT_EQ(host.prop("Id"), "velora-monitor");
  for (auto g : gradeWords()) {
    std::ifstream f(dir + "/velora-monitor-" + std::string(g) + ".png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bytes, gradeIcon(g)) << g;
  }
  EXPECT_TRUE(eventually([&] { return host.prop("IconName") == "velora-monitor-good"; }));
  EXPECT_TRUE(eventually([&] { return host.prop("Title") == "Velora Monitor — network good"; }));

  // The menu: every entry in order, the update and resume entries hidden.
  auto rows = host.menu();
  std::vector<std::string> labels;
  std::vector<bool> visible;
  for (const auto& r : rows) {
    labels.push_back(r.type == "separator" ? "—" : r.label);
    visible.push_back(r.visible);
  }
  EXPECT_THAT(labels, ::testing::ElementsAre("Open Velora Monitor", "Update available",
                                             "Troubleshoot a website or app…", "Help & feedback…",
                                             "Pause monitoring 1 hour", "Resume monitoring", "—",
                                             "Quit and stop monitoring"));
  EXPECT_THAT(visible, ::testing::ElementsAre(true, false, true, true, true, false, true, true));

  // The icon and the tooltip follow the grade.
  for (const char* g : {"poor", "worse", "fair"}) {
    {
      std::lock_guard lk(mu);
      grade = {g, "weak Wi-Fi signal (-77 dBm)"};
    }
    EXPECT_TRUE(eventually([&] {
      return host.prop("IconName") == "velora-monitor-" + std::string(g);
    })) << g;
    EXPECT_TRUE(eventually([&] {
      return host.prop("Title") ==
             "Velora Monitor — network " + std::string(g) + ": weak Wi-Fi signal (-77 dBm)";
    })) << g;
  }

  // Pause for an hour from the menu: the App is paused and the menu offers Resume.
  ASSERT_TRUE(host.click("Pause monitoring 1 hour"));
  EXPECT_TRUE(eventually([&] { return state.Paused(); }));
  EXPECT_EQ(state.PauseState().second, 60);
  EXPECT_TRUE(eventually([&] {
    auto m = host.shown();
    return m["Resume monitoring"] && !m["Pause monitoring 1 hour"];
  }));
  EXPECT_TRUE(
      eventually([&] { return host.prop("Title").starts_with("Velora Monitor — paused until "); }));
  ASSERT_TRUE(host.click("Resume monitoring"));
  EXPECT_TRUE(eventually([&] { return !state.Paused(); }));
  EXPECT_TRUE(eventually([&] {
    auto m = host.shown();
    return !m["Resume monitoring"] && m["Pause monitoring 1 hour"];
  }));

  // Paused from the page: the menu follows at the next refresh.
  a.Pause(30);
  EXPECT_TRUE(eventually([&] { return host.shown()["Resume monitoring"]; }));
  a.Pause(0);
  EXPECT_TRUE(eventually([&] { return host.shown()["Pause monitoring 1 hour"]; }));

  // An update offered, then withdrawn.
  setUpdateOffer("0.5.0");
  EXPECT_TRUE(eventually([&] { return host.shown()["Update available: 0.5.0…"]; }));
  setUpdateOffer(std::nullopt);
  EXPECT_TRUE(eventually([&] {
    auto m = host.shown();
    return m.count("Update available: 0.5.0…") && !m["Update available: 0.5.0…"];
  }));

  // A handler that faults: one log line, and the next click still works.
  ASSERT_TRUE(host.click("Troubleshoot a website or app…"));
  EXPECT_TRUE(eventually([&] {
    return log.count(
               "tray: troubleshoot handler panicked: the window is gone — recovered, still "
               "monitoring") == 1;
  }));
  ASSERT_TRUE(host.click("Help & feedback…"));
  ASSERT_TRUE(host.click("Open Velora Monitor"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    // Help comes forward from a task of the agent's, so either may be first.
    return shown.size() == 2 && std::is_permutation(shown.begin(), shown.end(),
                                                    std::vector<std::string>{"help", ""}.begin());
  }));

  // Quit: the icon goes, then the application is asked to end.
  ASSERT_TRUE(host.click("Quit and stop monitoring"));
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto status = host.prop("Status");
    return status.empty() || status == "Passive";
  }));
  tray->end();  // shutdown's end after the menu's does nothing more
  server.stop();
}

}  // namespace
}  // namespace velora::tray
