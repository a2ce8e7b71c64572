// The tray's texts, menu, pictures, refresh decisions, guards and hooks into the agent's
// API, without a desktop.
#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "../app/fake_shell.h"
#include "../base/log_capture.h"
#include "app/api_server.h"
#include "app/app.h"
#include "base/clock.h"
#include "scheduler/state.h"

namespace velora::tray {
namespace {

// Characters, not bytes, of a UTF-8 text.
size_t chars(const std::string& s) {
  size_t n = 0;
  // A UTF-8 continuation byte has the top bits 10, so masking it with 0xC0 gives 0x80 and it is
  // not counted. "é" is two bytes and "—" three, yet each adds one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// With an empty reason the colon goes too, as the "good" case shows.
TEST(TrayTip, GradeAndReason) {
  struct Case {
    std::string grade, reason, want;
  } cases[] = {
      {"fair", "weak Wi-Fi signal (-77 dBm)",
       "Velora Monitor — network fair: weak Wi-Fi signal (-77 dBm)"},
      {"good", "", "Velora Monitor — network good"},
      {"worse", "internet unreachable", "Velora Monitor — network worse: internet unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayTip(c.grade, c.reason), c.want) << c.grade;
}

// A tooltip of exactly 120 characters stays whole, while one of 121 drops to 118, not to 120. The
// two- and three-byte fills show that the limit counts characters, not bytes.
TEST(TrayTip, CutAtOneHundredTwentyCharacters) {
  const std::string head = "Velora Monitor — network poor: ";  // 31 characters
  ASSERT_EQ(chars(head), 31u);
  struct Case {
    std::string fill;  // one character, repeated to the length wanted
    size_t total;      // characters of the uncut tooltip
  } cases[] = {{"x", 120}, {"x", 121}, {"x", 200}, {"é", 120}, {"é", 121}, {"—", 150}};
  for (const auto& c : cases) {
    std::string reason;
    // The subtraction is unsigned, so a total below the head's 31 characters would wrap round to a
    // huge count. A total of 121 gives 90 fill characters.
    for (size_t i = 0; i < c.total - 31; ++i) reason += c.fill;
    std::string tip = trayTip("poor", reason);
    SCOPED_TRACE(c.fill + " × " + std::to_string(c.total));
    if (c.total <= 120) {
      EXPECT_EQ(tip, head + reason);
    } else {
      EXPECT_EQ(chars(tip), 118u);  // 117 and the ellipsis
      // A cut inside a multi-byte character would leave a broken byte before the ellipsis, and
      // this check would fail for "é" and "—".
      EXPECT_TRUE(tip.ends_with(c.fill + "…"));
      EXPECT_TRUE(tip.starts_with(head));
    }
    EXPECT_LE(chars(tip), 120u);
  }
}

TEST(TrayTexts, StartUpdateAndPause) {
  EXPECT_EQ(startTip(), "Velora Monitor 0.4.7 — monitoring");
  EXPECT_EQ(updateMenuTitle("0.5.0"), "Update available: 0.5.0…");
  // The tooltip gives local time, so the zone must be fixed before the texts are compared; tzset
  // makes the C library read it again. The setting holds for the whole process.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-01-03 15:04 and 09:05 UTC; midnight and noon.
  EXPECT_EQ(pausedUntilTip(1767452640000), "Velora Monitor — paused until 3:04 PM");
  // Midnight is 1767398400000; 32,700,000 ms later is 9 h 5 min. The hour carries no leading zero,
  // and hours 0 and 12 both print as 12.
  EXPECT_EQ(pausedUntilTip(1767431100000), "Velora Monitor — paused until 9:05 AM");
  EXPECT_EQ(pausedUntilTip(1767398400000), "Velora Monitor — paused until 12:00 AM");
  EXPECT_EQ(pausedUntilTip(1767441600000), "Velora Monitor — paused until 12:00 PM");
}

TEST(TrayIcons, OnePicturePerGradeAlsoServedToThePage) {
  // Views compare by content, so two grades with the same picture would collapse into one entry
  // and the count at the end would fall short.
  std::set<std::string_view> seen;
  for (auto g : gradeWords()) {
    auto bytes = gradeIcon(g);
    // The header checks below read up to byte 23, so a shorter picture must stop the test here.
    // The explicit lengths in those checks matter where the expected text starts with a zero byte,
    // which would otherwise end it at once.
    ASSERT_GT(bytes.size(), 24u) << g;
    EXPECT_EQ(bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << g;
    // IHDR: 64 × 64, so the host and the page scale down, never up.
    EXPECT_EQ(bytes.substr(16, 8), std::string_view("\0\0\0\x40\0\0\0\x40", 8)) << g;
    seen.insert(bytes);
    // Without this flag a grade missing from the assets would pass unnoticed, since the loop would
    // simply match nothing.
    bool served = false;
    for (const auto& a : app::builtInAssets())
      if (a.path == "/img/tray-" + std::string(g) + ".png") {
        served = true;
        EXPECT_EQ(a.contentType, "image/png");
        EXPECT_EQ(a.body, bytes);
      }
    EXPECT_TRUE(served) << g;
  }
  EXPECT_EQ(seen.size(), 5u);  // five different pictures
}

TEST(TrayIcons, AWordWithoutAPictureShowsGood) {
  // The match is exact: another case, a path or a file name is not a grade word, and each falls
  // back to good's picture.
  for (std::string_view w : {"", "unknown", "Good", "../index", "good.png"})
    EXPECT_EQ(gradeIcon(w), gradeIcon("good")) << w;
}

TEST(TrayMenu, ItemsInOrder) {
  struct Want {
    Item item;
    std::string title, tooltip;
    bool shown;
    std::string guard;
  } want[] = {
      {Item::Open, "Open Velora Monitor", "Show the dashboard", true, "open"},
      {Item::Update, "Update available", "Open the app to install the new version", false,
       "update"},
      {Item::Troubleshoot, "Troubleshoot a website or app…",
       "Find out why a site or app isn't working for you", true, "troubleshoot"},
      {Item::Help, "Help & feedback…", "How to read the dashboard, common questions, send feedback",
       true, "help"},
      {Item::Pause, "Pause monitoring 1 hour", "Temporarily stop measurements", true, ""},
      {Item::Resume, "Resume monitoring", "", false, ""},
      {Item::Separator, "", "", true, ""},
      {Item::Quit, "Quit and stop monitoring", "Exit — history stays on this computer", true, ""},
  };
  auto menu = menuEntries();
  // This has to stop the test, because the loop indexes both lists with the same i.
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].item, want[i].item);
    EXPECT_EQ(menu[i].title, want[i].title);
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip);
    EXPECT_EQ(menu[i].shownAtStart, want[i].shown);
    EXPECT_EQ(menu[i].guard, want[i].guard);
    // Comparing addresses shows that entry() returns the very element menuEntries() lists, so the
    // two cannot drift apart.
    EXPECT_EQ(&entry(want[i].item), &menu[i]);
  }
}

// Stand-ins for what the refresh task reads, with a count of grade reads.
struct Readings {
  Grade grade{"good", "all fine"};
  bool paused = false;
  int64_t pauseEnd = 0;
  std::string pending;
  int gradeReads = 0;

  // The hooks keep a pointer to this object, so it must outlive them and stay where it is. In
  // return, a test can change a field and the next tick sees the new value.
  Hooks hooks() {
    Hooks h;
    h.gradeNow = [this] {
      ++gradeReads;
      return grade;
    };
    h.paused = [this] { return paused; };
    h.pauseEnd = [this] { return pauseEnd; };
    h.pendingUpdate = [this] { return pending; };
    return h;
  }
};

TEST(TrayRefresh, GradeReadEveryThirdTickIconOnlyOnChange) {
  Readings r;
  auto h = r.hooks();
  Refresh refresh;

  auto c = refresh.tick(h);  // tick 0
  EXPECT_EQ(r.gradeReads, 1);
  EXPECT_FALSE(c.icon);  // good is already shown
  EXPECT_EQ(c.tooltip, "Velora Monitor — network good: all fine");

  // Changed just after tick 0, so ticks 1 and 2 must still show the old reading and tick 3 is the
  // first to pick this one up.
  r.grade = {"poor", "packet loss at your router (4%)"};
  for (int i = 1; i <= 2; ++i) {
    c = refresh.tick(h);
    EXPECT_FALSE(c.icon);
    EXPECT_EQ(c.tooltip, "Velora Monitor — network good: all fine");  // last read
  }
  EXPECT_EQ(r.gradeReads, 1);

  c = refresh.tick(h);  // tick 3
  EXPECT_EQ(r.gradeReads, 2);
  EXPECT_EQ(c.icon, "poor");
  EXPECT_EQ(c.tooltip, "Velora Monitor — network poor: packet loss at your router (4%)");

  r.grade.Reason = "another reason";
  // Ticks 4 and 5 reuse the last reading and tick 6 reads again; only the result of tick 6 is
  // checked.
  for (int i = 4; i <= 6; ++i) c = refresh.tick(h);
  EXPECT_EQ(r.gradeReads, 3);
  EXPECT_FALSE(c.icon);  // same grade, same picture
  EXPECT_EQ(c.tooltip, "Velora Monitor — network poor: another reason");

  r.grade = {"", ""};  // a word without a picture: the tray shows good's
  for (int i = 7; i <= 9; ++i) c = refresh.tick(h);
  // An icon change holding an empty word differs from no change at all: an unset optional would
  // not compare equal to "".
  EXPECT_EQ(c.icon, "");
}

TEST(TrayRefresh, PauseShownOnFirstTickAndOnChange) {
  setenv("TZ", "UTC", 1);
  tzset();
  Readings r;
  auto h = r.hooks();
  Refresh refresh;
  // The result is optional: EXPECT_EQ with false means "switch the menu to not paused", while
  // EXPECT_FALSE on the next line means "nothing to switch".
  EXPECT_EQ(refresh.tick(h).paused, false);
  EXPECT_FALSE(refresh.tick(h).paused);

  // Paused from the page: the next tick offers Resume and says until when.
  r.paused = true;
  r.pauseEnd = 1767452640000;
  auto c = refresh.tick(h);
  EXPECT_EQ(c.paused, true);
  EXPECT_EQ(c.tooltip, "Velora Monitor — paused until 3:04 PM");
  c = refresh.tick(h);
  EXPECT_FALSE(c.paused);
  // The menu is switched once, but the tooltip is given on each tick checked here and keeps the
  // pause text while the pause lasts.
  EXPECT_EQ(c.tooltip, "Velora Monitor — paused until 3:04 PM");

  r.paused = false;
  r.pauseEnd = 0;
  c = refresh.tick(h);
  EXPECT_EQ(c.paused, false);
  EXPECT_EQ(c.tooltip, "Velora Monitor — network good: all fine");
}

TEST(TrayRefresh, AMenuClickCountsAsShown) {
  Readings r;
  auto h = r.hooks();
  Refresh refresh;
  EXPECT_EQ(refresh.tick(h).paused, false);
  // Pause clicked: the menu already offers Resume, the tick has nothing to switch.
  r.paused = true;
  // This tells the refresh what the menu already shows. Without it the next tick would find paused
  // changed from false to true and report a switch.
  refresh.notePauseShown(true);
  EXPECT_FALSE(refresh.tick(h).paused);
  // Resume clicked, then paused from the page before the next tick: the menu must switch
  // back to Resume although the tick never saw the pause end.
  refresh.notePauseShown(false);
  EXPECT_EQ(refresh.tick(h).paused, true);
}

TEST(TrayRefresh, UpdateOfferedThenWithdrawn) {
  Readings r;
  auto h = r.hooks();
  Refresh refresh;
  EXPECT_FALSE(refresh.tick(h).update);  // nothing offered, nothing shown
  r.pending = "0.5.0";
  EXPECT_EQ(refresh.tick(h).update, "Update available: 0.5.0…");
  EXPECT_FALSE(refresh.tick(h).update);
  r.pending = "0.5.1";
  EXPECT_EQ(refresh.tick(h).update, "Update available: 0.5.1…");
  r.pending = "";
  // An empty title means hide the entry, while an unset one, as on the next tick, means leave it
  // alone.
  EXPECT_EQ(refresh.tick(h).update, "");  // hide it
  EXPECT_FALSE(refresh.tick(h).update);
}

TEST(TrayRefresh, OfferSetFromElsewhereWhenNoReaderIsGiven) {
  Readings r;
  auto h = r.hooks();
  // With no reader given, the tick falls back to the offer held by setUpdateOffer.
  h.pendingUpdate = nullptr;
  Refresh refresh;
  setUpdateOffer("0.6.0");
  EXPECT_EQ(updateOffer(), "0.6.0");
  EXPECT_EQ(refresh.tick(h).update, "Update available: 0.6.0…");
  // Withdrawing the offer also clears it for later tests, as it is held outside this Refresh.
  setUpdateOffer(std::nullopt);
  EXPECT_EQ(refresh.tick(h).update, "");
}

TEST(TrayGuard, AFaultIsLoggedOnceAndTheProgramGoesOn) {
  velora::testing::LogCapture log;
  runGuarded("help", [] { throw std::runtime_error("no window"); });
  // An int carries no message, so the log says "unknown fault" in place of a text.
  runGuarded("open", [] { throw 42; });
  int calls = 0;
  auto guarded = safeTray("click", std::function<void(int)>([&](int n) {
                            calls += n;
                            // The throw comes after the addition, so calls reaches 1 + 2 = 3 only
                            // if both calls ran with their arguments passed through.
                            if (n == 2) throw std::logic_error("bad menu");
                          }));
  guarded(1);
  guarded(2);
  safeTrayFn("troubleshoot", nullptr)();  // an empty handler does nothing
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "tray: help handler panicked: no window — recovered, still monitoring",
                  "tray: open handler panicked: unknown fault — recovered, still monitoring",
                  "tray: click handler panicked: bad menu — recovered, still monitoring"));
}

// Polls up to 200 times, 25 ms apart, so about 5 seconds, then checks one last time.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

TEST(TrayAgentHooks, PauseReachesTheAgentAndPagesTheWindowThroughItsApi) {
  ManualClock clock(fromUnixMs(1767448800000));
  scheduler::State state(clock);
  app::App a;
  a.page.state = &state;
  // The shell's show can be called from the agent's own tasks, so the list is shared between
  // threads and is read under the lock as well.
  std::mutex mu;
  std::vector<std::string> shown;
  std::atomic<int> quits{0};
  auto& shell = velora::testing::fakeShell(a);
  shell.show = [&](const std::string& page) {
    std::lock_guard lk(mu);
    shown.push_back(page);
  };
  shell.quit = [&] { ++quits; };
  app::ApiServer server(app::routeTable(a), {});
  ASSERT_FALSE(server.start());

  auto h = agentHooks({server.port(), server.token()});
  EXPECT_FALSE(h.paused());
  EXPECT_LE(h.pauseEnd(), 0);
  EXPECT_EQ(h.pendingUpdate(), "");
  h.pause(60);
  // Checked without waiting, so pause() must return only after the agent has applied the change.
  EXPECT_TRUE(state.Paused());
  EXPECT_TRUE(h.paused());
  // 60 minutes are 3,600,000 ms. The exact match is possible because the manual clock stands
  // still.
  EXPECT_EQ(h.pauseEnd(), 1767448800000 + 3'600'000);
  h.pause(0);
  EXPECT_FALSE(h.paused());
  EXPECT_LE(h.pauseEnd(), 0);

  h.showWindow();
  h.showTroubleshoot();
  h.showHelp();
  // The troubleshooter and help are brought forward by tasks of the agent's own.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return shown.size() == 3;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(shown, ::testing::UnorderedElementsAre("", "troubleshoot", "help"));
  }
  h.quit();
  EXPECT_EQ(quits, 1);
  server.stop();
}

TEST(TrayAgentHooks, AnAgentThatIsGoneLeavesTheTrayAsItIsAndSaysSoOnce) {
  app::App a;
  app::ApiServer server(app::routeTable(a), {});
  ASSERT_FALSE(server.start());
  // Taken while the server runs, so that after stop() the hooks hold an endpoint that was once
  // real but no longer answers.
  const apiclient::Endpoint gone{server.port(), server.token()};
  server.stop();

  // Opened after the server has stopped, so lines logged by its start and stop are not counted.
  velora::testing::LogCapture log;
  auto h = agentHooks(gone);
  // Three rounds of four calls make twelve failures, yet a single log line is allowed. Each read
  // falls back to a quiet value: good, not paused, no pause end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.gradeNow(), (Grade{"good", ""}));
    EXPECT_FALSE(h.paused());
    EXPECT_LE(h.pauseEnd(), 0);
    h.pause(60);
  }
  EXPECT_EQ(log.lines().size(), 1u);
  // The count above does not stop the test, so at() is used: with no line logged it throws instead
  // of reading past the end.
  EXPECT_TRUE(log.lines().at(0).find("tray: the agent did not answer: ") != std::string::npos)
      << log.lines().at(0);
}

}  // namespace
}  // namespace velora::tray
