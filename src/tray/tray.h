#pragma once

// The tray icon: its colour says the connection's grade, its tooltip says the grade and
// why, and its menu opens the dashboard, the troubleshooter or help, pauses or resumes
// monitoring, offers a waiting update and quits.
//
// The texts, the menu and the refresh task's decisions are portable and live here; the
// icon itself is drawn by the platform's tray (tray_linux.cpp: a StatusNotifierItem
// through libayatana-appindicator3, on the GTK main thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apiclient/apiclient.h"
#include "base/log.h"
#include "base/time.h"

namespace velora::tray {

// The connection in one word ("good" … "worse") and why, as the agent grades it.
struct Grade {
  std::string Word;
  std::string Reason;  // empty when there is nothing to say
  bool operator==(const Grade&) const = default;
};

// ── Texts ──

// "Velora Monitor 0.4.7 — monitoring": the tooltip until the first refresh.
std::string startTip();
// "Velora Monitor — network {grade}", then ": {reason}" when there is one; at most 120
// characters, a longer text cut to 117 and "…".
std::string trayTip(std::string_view grade, std::string_view reason);
// "Velora Monitor — paused until 3:04 PM" (local time).
std::string pausedUntilTip(int64_t endMs);
// "Update available: {version}…"
std::string updateMenuTitle(std::string_view version);
// The PNG bytes of a grade's picture (the page shows the same ones as img/tray-{grade}.png);
// the good picture for a word that has none.
std::string_view gradeIcon(std::string_view grade);
// The grade words that have a picture, best first.
std::span<const std::string_view> gradeWords();

inline constexpr std::string_view kPausedTip = "Velora Monitor — paused";
inline constexpr std::string_view kMonitoringTip = "Velora Monitor — monitoring";

// ── The menu ──

enum class Item { Open, Update, Troubleshoot, Help, Pause, Resume, Separator, Quit };

struct MenuEntry {
  Item item;
  std::string_view title;    // as the menu shows it
  std::string_view tooltip;  // empty: none
  bool shownAtStart;
  std::string_view guard;  // the name a fault of its handler is logged under; empty: unguarded
};

// Top to bottom.
std::span<const MenuEntry> menuEntries();
const MenuEntry& entry(Item item);

// ── What the tray reads and does ──

// The shell fills these from the agent's API (agentHooks below); tests hand in stand-ins.
// The readers are called on the refresh task's thread, the actions on the UI thread.
struct Hooks {
  std::function<Grade()> gradeNow;
  std::function<bool()> paused;
  // The end of the running pause in Unix milliseconds; 0 or less when not paused.
  std::function<int64_t()> pauseEnd;
  // The version of a waiting update, or empty. Unset: the offer of setUpdateOffer.
  std::function<std::string()> pendingUpdate;

  std::function<void(int minutes)> pause;
  std::function<void()> showWindow;
  std::function<void()> showTroubleshoot;
  std::function<void()> showHelp;
  // Ends the application; called after the tray has gone.
  std::function<void()> quit;
};

// The hooks of the running agent, through its loopback API: its grade, pause and update
// offer (TrayState; the grade every third refresh, as the refresh asks for it), Pause,
// the window on a page (ShowPage) and Quit. A call that fails leaves what the tray shows
// as it is, after one log line.
Hooks agentHooks(const apiclient::Endpoint& ep);

// The update to offer in the menu (nullopt or empty: none). Safe from every thread, at any
// time: a tray started later shows the offer at its first refresh.
void setUpdateOffer(std::optional<std::string> version);
std::string updateOffer();

// ── The refresh task ──

// What one refresh asks the tray to change; unset members stay as they are.
struct Changes {
  std::optional<std::string> icon;    // the grade whose picture to show
  std::optional<bool> paused;         // true: offer "Resume monitoring"; false: "Pause …"
  std::optional<std::string> update;  // the update item's title; empty: hide it
  std::string tooltip;                // set on every tick
};

// The refresh task's memory: the grade whose picture is shown, the grade and reason last
// read, the pause state and pending version last shown, and the tick counter. The grade
// takes store queries, so it is read on every third tick only; the rest on every tick.
class Refresh {
 public:
  Changes tick(const Hooks& h);
  // The menu's pause and resume entries switched by a click (from the UI thread): the
  // next tick compares with what the menu shows now, so a pause set from the page right
  // after a click still switches the menu back.
  void notePauseShown(bool paused) { shownPaused_ = paused ? 1 : 0; }

 private:
  std::string shownIcon_ = "good";
  Grade grade_{"good", ""};
  std::atomic<int> shownPaused_{-1};  // -1: nothing shown yet
  std::string shownUpdate_;
  uint64_t i_ = 0;
};

// ── Guarded handlers ──

// Runs fn; a fault (an exception) is caught and logged as "tray: {name} handler panicked:
// {fault} — recovered, still monitoring", and the program goes on.
void runGuarded(std::string_view name, const std::function<void()>& fn);

template <class... Args>
std::function<void(Args...)> safeTray(std::string name, std::function<void(Args...)> fn) {
  return [name = std::move(name), fn = std::move(fn)](Args... args) {
    runGuarded(name, [&] {
      if (fn) fn(args...);
    });
  };
}

inline std::function<void()> safeTrayFn(std::string name, std::function<void()> fn) {
  return safeTray<>(std::move(name), std::move(fn));
}

// ── The platform's tray ──

struct Options {
  Duration interval = std::chrono::seconds(5);  // between refreshes
  // Where the pictures are written for the tray host to read; empty: a folder of the
  // user's runtime directory (or of the data folder).
  std::string iconDir;
  std::string id = "velora-monitor";
};

class Tray {
 public:
  // Puts up the icon and its menu and starts the refresh task. Call on the UI thread (the
  // one running the default GLib main context). Null when no tray can be shown here (no
  // display, no session bus), after a "tray: …" log line.
  static std::shared_ptr<Tray> start(Hooks hooks, Options opts = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Stops the refresh task and removes the icon. From any thread, any number of times.
  void end();
  // The folder the pictures were written to.
  std::string iconDir() const;

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velora::tray
