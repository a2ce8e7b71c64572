// The tray's texts, its menu and the refresh task's decisions, apart from the platform's
// icon so that they can be checked without a desktop.
#include "tray/tray.h"

#include <array>
#include <exception>
#include <mutex>

#include "base/buildinfo.h"
#include "tray/pictures.h"

namespace velora::tray {
namespace {

constexpr size_t kMaxTip = 120;  // characters, not bytes
constexpr size_t kCutTip = 117;

constexpr std::array<std::string_view, 5> kGrades = {"good", "fair", "poor", "bad", "worse"};

constexpr std::array<MenuEntry, 8> kMenu = {{
    {Item::Open, "Open Velora Monitor", "Show the dashboard", true, "open"},
    {Item::Update, "Update available", "Open the app to install the new version", false, "update"},
    {Item::Troubleshoot, "Troubleshoot a website or app…",
     "Find out why a site or app isn't working for you", true, "troubleshoot"},
    // The Windows menu writes the ampersand doubled; a GTK label shows it as written.
    {Item::Help, "Help & feedback…", "How to read the dashboard, common questions, send feedback",
     true, "help"},
    {Item::Pause, "Pause monitoring 1 hour", "Temporarily stop measurements", true, ""},
    {Item::Resume, "Resume monitoring", "", false, ""},
    {Item::Separator, "", "", true, ""},
    {Item::Quit, "Quit and stop monitoring", "Exit — history stays on this computer", true, ""},
}};

// Where a UTF-8 character starts: every byte but a continuation byte.
bool startsChar(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::mutex offerMu;
std::string offer;

}  // namespace

std::string startTip() {
  return std::string("Velora Monitor ") + kVersion + " — monitoring";
}

std::string trayTip(std::string_view grade, std::string_view reason) {
  std::string s = "Velora Monitor — network ";
  s += grade;
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  size_t chars = 0;
  size_t cutAt = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!startsChar(s[i])) continue;
    if (chars == kCutTip) cutAt = i;
    ++chars;
  }
  if (chars <= kMaxTip) return s;
  s.resize(cutAt);
  return s + "…";
}

std::string pausedUntilTip(int64_t endMs) {
  return "Velora Monitor — paused until " + localKitchen(fromUnixMs(endMs));
}

std::string updateMenuTitle(std::string_view version) {
  return "Update available: " + std::string(version) + "…";
}

std::span<const std::string_view> gradeWords() {
  return kGrades;
}

std::string_view gradeIcon(std::string_view grade) {
  auto find = [](std::string_view word) -> std::optional<std::string_view> {
    const std::string path = "/img/tray-" + std::string(word) + ".png";
    for (const auto& a : builtInAssets())
      if (a.path == path) return a.body;
    return std::nullopt;
  };
  // Only the five words: "../x" or an empty word must not pick some other page file.
  for (auto g : kGrades)
    if (g == grade)
      if (auto bytes = find(g)) return *bytes;
  return find("good").value_or(std::string_view());
}

std::span<const MenuEntry> menuEntries() {
  return kMenu;
}

const MenuEntry& entry(Item item) {
  for (const auto& e : kMenu)
    if (e.item == item) return e;
  return kMenu.front();  // every Item is in the table
}

void setUpdateOffer(std::optional<std::string> version) {
  std::lock_guard lk(offerMu);
  offer = version.value_or("");
}

std::string updateOffer() {
  std::lock_guard lk(offerMu);
  return offer;
}

Changes Refresh::tick(const Hooks& h) {
  Changes c;
  // Every third tick (the first one included): the grade needs store queries.
  if (i_ % 3 == 0 && h.gradeNow) {
    grade_ = h.gradeNow();
    if (grade_.Word != shownIcon_) {
      shownIcon_ = grade_.Word;
      c.icon = grade_.Word;
    }
  }
  const bool paused = h.paused && h.paused();
  if (shownPaused_.exchange(paused ? 1 : 0) != (paused ? 1 : 0)) c.paused = paused;
  std::string pending = h.pendingUpdate ? h.pendingUpdate() : updateOffer();
  if (pending != shownUpdate_) {
    c.update = pending.empty() ? std::string() : updateMenuTitle(pending);
    shownUpdate_ = std::move(pending);
  }
  const int64_t end = h.pauseEnd ? h.pauseEnd() : 0;
  c.tooltip = end > 0 ? pausedUntilTip(end) : trayTip(grade_.Word, grade_.Reason);
  ++i_;
  return c;
}

void runGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logf("tray: {} handler panicked: {} — recovered, still monitoring", name, e.what());
  } catch (...) {
    logf("tray: {} handler panicked: {} — recovered, still monitoring", name, "unknown fault");
  }
}

}  // namespace velora::tray
