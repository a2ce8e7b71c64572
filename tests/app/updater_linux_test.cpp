/*
 * Drives the app's updater against a signed site served locally. A test publishes a version, has
 * App check for it or install it, then reads the outcome from UpdateStatus, update.json, the
 * recorded notifications and the install tree under a temporary home. The fixture's App and the
 * second App that some tests create share those directories, which is how a restart is played. An
 * App has to be configured before startUpdateChecks runs, since the start already acts on the
 * files it finds there. The schedule and the preferences file are tested first, without the
 * fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "../update/publish.h"
#include "app/app.h"
#include "fake_shell.h"
#include "update/archive.h"

namespace velora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using update::testing::Key;
using update::testing::Site;
using update::testing::TempDir;

// The wait is a base plus a random share of a spread: 22 h + 4 h × random after an answered check,
// 50 min + 20 min × random after one that got no answer. With random 0.5 that gives 24 h and 60
// min.
TEST(UpdateSchedule, FirstAfter90SecondsThenADayOrAnHour) {
  struct Case {
    bool answered;
    double random;
    double wantHours;
  };
  const Case cases[] = {
      {true, 0.0, 22},         {true, 0.5, 24},         {true, 0.9999, 22 + 4 * 0.9999},
      {false, 0.0, 50 / 60.0}, {false, 0.5, 60 / 60.0}, {false, 0.9999, (50 + 20 * 0.9999) / 60},
  };
  for (const auto& c : cases) {
    auto got = nextUpdateCheck(c.answered, c.random);
    using Hours = std::chrono::duration<double, std::ratio<3600>>;
    // The tolerance of 1e-6 h is 3.6 ms, enough to absorb the rounding of the fractional hours
    // into a Duration.
    EXPECT_NEAR(Hours(got).count(), c.wantHours, 1e-6) << c.answered << " " << c.random;
  }

  std::vector<Duration> slept;
  std::vector<bool> answers = {true, false, true};
  size_t checks = 0;
  // The loop waits before it checks. With random fixed at 0 the run is 90 s, check (true), 22 h,
  // check (false), 50 min, check (true), 22 h, stop. The answers hold three entries, so a fourth
  // check would read past their end; ending in the fourth wait prevents that.
  runUpdateChecks([&] { return answers[checks++]; }, [] { return 0.0; },
                  [&](Duration d) {
                    // Recorded before the stop is decided, so the interrupted fourth wait is in
                    // the list too.
                    slept.push_back(d);
                    return slept.size() == 4;  // the task ends during the fourth wait
                  });
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(slept, (std::vector<Duration>{90s, 22h, 50min, 22h}));
}

TEST(UpdatePrefs, KeptInAPrivateIndentedFile) {
  TempDir dir;
  std::string path = (dir.path() / "update.json").string();
  // The file does not exist yet: loading gives empty values, not a failure.
  auto none = loadUpdatePrefs(path);
  EXPECT_EQ(none.dismissed, "");
  EXPECT_EQ(none.notified, "");
  // The save returns an error, so false means it worked. The two fields not given here keep their
  // defaults and are left out of the text compared below.
  ASSERT_FALSE(saveUpdatePrefs(path, {"0.4.8", "0.4.9"}));
  EXPECT_EQ(update::testing::readText(path),
            "{\n  \"dismissed\": \"0.4.8\",\n  \"notified\": \"0.4.9\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits of st_mode and drops the file type; 0600 lets the owner
  // alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadUpdatePrefs(path);
  EXPECT_EQ(back.dismissed, "0.4.8");
  EXPECT_EQ(back.notified, "0.4.9");
  // Unparsable content loads like a missing file, so a damaged file costs the remembered choices
  // but does not stop the app.
  update::testing::writeText(path, "not json");
  EXPECT_EQ(loadUpdatePrefs(path).notified, "");

  // A version held back after it did not start, while it is.
  ASSERT_FALSE(saveUpdatePrefs(path, {"", "0.4.8", "0.4.8", true}));
  // Compared as text, so key order and indentation count as well. The last two keys appear now
  // that they have values.
  EXPECT_EQ(update::testing::readText(path),
            "{\n  \"dismissed\": \"\",\n  \"notified\": \"0.4.8\",\n  \"didNotStart\": "
            "\"0.4.8\",\n  \"rollbackSeen\": true\n}\n");
  back = loadUpdatePrefs(path);
  EXPECT_EQ(back.didNotStart, "0.4.8");
  EXPECT_TRUE(back.rollbackSeen);
}

// One notification, with its four texts copied as the app passed them.
struct Shown {
  std::string kind, severity, title, detail;
};
// Keeps notifications in memory for the tests to inspect. The mutex covers both sides, because the
// app may notify from a background task while a test reads.
class RecordingNotifier : public notify::Notifier {
 public:
  void Notify(const std::string& kind, const std::string& severity, const std::string& title,
              const std::string& detail) override {
    std::lock_guard lk(mu);
    shown.push_back({kind, severity, title, detail});
  }
  // Returns a copy, so the caller can index it after the lock is released.
  std::vector<Shown> all() {
    std::lock_guard lk(mu);
    return shown;
  }
  std::mutex mu;
  std::vector<Shown> shown;
};

// A new version that stays up until its start is confirmed.
const char* kNewProgram =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" > \"$d/started\"\n"
    "i=0; while [ -e \"$d/../pending.json\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n";

// A temporary home with 0.4.7 installed, a site to publish to, and an App pointed at both. The
// callbacks handed to the App capture this fixture, so an App must not outlive it.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : manifestKey(keys.path(), "m.pem"), codeKey(keys.path(), "c.pem") {
    // Builds the layout the updater works on: one folder per version under lib(), and a link in
    // .local/bin that names the running executable. An install succeeds by moving that link.
    oldExe = update::testing::writeText(lib() / "0.4.7" / "velora-monitor", "#!/bin/sh\n", 0755);
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(oldExe, home.path() / ".local/bin/velora-monitor");
    configure(app);
  }
  // Also applied to the second App in the restart tests, which then works on the same home, data
  // directory and notifier as the first.
  void configure(App& a) {
    a.updateSources.trust = {manifestKey.pub, codeKey.pub, site.caFile(), "linux-amd64"};
    a.updateSources.hosts = {site.host()};
    a.updateSources.dataDir = data.path().string();
    a.updateSources.layout = update::Layout{home.path().string(), oldExe};
    // Close to the longest wait of kNewProgram, which polls for the end of pending.json 100 times
    // at 0.05 s, about 5 s in total.
    a.updateSources.install.confirmWithin = 5s;
    auto& shell = velora::testing::fakeShell(a);
    shell.notes = notes;
    // Counts the request instead of ending the test process; settle takes it as the sign that the
    // install was handed over.
    shell.quit = [this] { ++quits; };
    shell.offered = [this](const std::string& v) {
      std::lock_guard lk(offeredMu);
      offered.push_back(v);
    };
  }
  fs::path lib() const { return home.path() / ".local/lib/velora-monitor"; }

  // Publishes version with a signed archive holding program.
  void publish(const std::string& version, const std::string& extra = "",
               const std::string& program = kNewProgram) {
    // The archive is packed once, and its signature, checksum and size are all taken from these
    // same bytes, so the manifest agrees with what the site serves.
    std::string archive = update::packArchive({{'f', 0755, "velora-monitor", program}});
    std::string name = "velora-monitor-" + version + "-linux-amd64.vlpk";
    site.put("/downloads/" + name, archive);
    site.put("/downloads/" + name + ".sig", codeKey.sign(archive));
    json m = {{"version", version},
              {"notes", "Better."},
              {"files",
               {{"linux-amd64",
                 {{"url", name},
                  {"sha256", update::sha256Hex(archive)},
                  {"size", static_cast<int64_t>(archive.size())}}}}}};
    // Merged over the top-level keys: {"pulled":true} adds a key, while one named like a default
    // would replace it.
    if (!extra.empty()) m.update(json::parse(extra));
    // Serialized once, because the signature has to cover exactly the bytes that are served.
    std::string body = m.dump(2);
    site.put("/downloads/latest.json", body);
    site.put("/downloads/latest.json.sig", manifestKey.sign(body));
  }
  // Compares the whole target, so requests for the .sig beside the archive are not counted.
  int archiveRequests(const std::string& version) {
    int n = 0;
    for (const auto& r : site.requests())
      if (r.target == "/downloads/velora-monitor-" + version + "-linux-amd64.vlpk") ++n;
    return n;
  }
  // Waits until the install task has ended one way or the other.
  json settle(App& a) {
    // Polls up to 200 times at 25 ms, about 5 s, until the state is an error or the app has asked
    // to quit.
    for (int i = 0; i < 200; ++i) {
      auto u = a.UpdateStatus();
      if (u["state"] == "error" || quits > 0) return u;
      std::this_thread::sleep_for(25ms);
    }
    return app.UpdateStatus();
  }

  // Declaration order matters: both keys are created inside keys.path(), so that directory has to
  // be constructed before them.
  TempDir keys, home, data;
  Key manifestKey, codeKey;
  Site site;
  std::string oldExe;
  std::shared_ptr<RecordingNotifier> notes = std::make_shared<RecordingNotifier>();
  // Atomic, so that settle can poll it while quit is called on another thread.
  std::atomic<int> quits{0};
  std::mutex offeredMu;
  std::vector<std::string> offered;  // what the tray was told, in order
  App app;                           // last: its tasks end before the rest goes
};

// Follows one version from its first sighting through "Later" and a restart to its successor.
// Notifications are counted after every check, since a repeated one would show nowhere else.
TEST_F(UpdaterTest, ANewVersionIsAnnouncedOnceAndLaterHidesIt) {
  auto u = app.UpdateStatus();
  EXPECT_EQ(u["current"], "0.4.7");
  EXPECT_EQ(u["state"], "");
  // Before the first check these keys are absent, not empty.
  EXPECT_FALSE(u.contains("version"));
  EXPECT_FALSE(u.contains("checked"));

  publish("0.4.8");
  u = app.CheckForUpdates();
  EXPECT_EQ(u["version"], "0.4.8");
  EXPECT_EQ(u["notes"], "Better.");
  EXPECT_EQ(u["urgent"], false);
  EXPECT_EQ(u["show"], true);
  EXPECT_TRUE(u.contains("checked"));
  EXPECT_FALSE(u.contains("checkError"));
  EXPECT_FALSE(u.contains("packaged"));
  EXPECT_EQ(app.pendingUpdate(), "0.4.8");
  ASSERT_EQ(notes->all().size(), 1u);
  EXPECT_EQ(notes->all()[0].title, "Velora Monitor 0.4.8 is available");
  // The detail is the manifest's notes followed by a fixed sentence.
  EXPECT_EQ(notes->all()[0].detail, "Better. Open the app to install.");

  app.CheckForUpdates();
  EXPECT_EQ(notes->all().size(), 1u) << "each version is announced once";

  app.DismissUpdate();
  EXPECT_EQ(app.UpdateStatus()["show"], false);
  app.CheckForUpdates();
  EXPECT_EQ(notes->all().size(), 1u);
  // Both facts are on disk: dismissed keeps the banner hidden, notified keeps the announcement
  // from being repeated.
  auto prefs = loadUpdatePrefs((data.path() / "update.json").string());
  EXPECT_EQ(prefs.dismissed, "0.4.8");
  EXPECT_EQ(prefs.notified, "0.4.8");

  // "Later" survives a restart.
  {
    // This App has no memory of the click; what it knows about it comes from the shared data
    // directory.
    App again;
    configure(again);
    auto [ctx, cancel] = withCancel(Context::background());
    again.startUpdateChecks(ctx);
    auto v = again.CheckForUpdates();
    EXPECT_EQ(v["show"], false);
    EXPECT_EQ(notes->all().size(), 1u);
    cancel();
  }

  // Dismissal and announcement are tied to a version string. 0.4.9 matches neither stored value,
  // so it is shown and announced.
  publish("0.4.9");
  EXPECT_EQ(app.CheckForUpdates()["show"], true);
  ASSERT_EQ(notes->all().size(), 2u);
  EXPECT_EQ(notes->all()[1].title, "Velora Monitor 0.4.9 is available");
}

// The running 0.4.7 is below the manifest's minVersion 0.4.8, which makes the offer urgent: it
// gets another title, and "Later" does not hide it. It is still announced once.
TEST_F(UpdaterTest, AnUrgentVersionStaysOnTheBannerAfterLater) {
  publish("0.5.0", R"({"minVersion":"0.4.8"})");
  auto u = app.CheckForUpdates();
  EXPECT_EQ(u["urgent"], true);
  ASSERT_EQ(notes->all().size(), 1u);
  EXPECT_EQ(notes->all()[0].title, "Please update Velora Monitor to 0.5.0");
  app.DismissUpdate();
  EXPECT_EQ(app.CheckForUpdates()["show"], true);
  EXPECT_EQ(notes->all().size(), 1u);
}

// A failed check says nothing about the version, so the earlier offer stays beside the error. A
// manifest that marks the version as pulled is an answer, and removes both.
TEST_F(UpdaterTest, AWithdrawnVersionDisappearsAndAFailedCheckKeepsTheOffer) {
  publish("0.4.8");
  app.CheckForUpdates();
  app.updateSources.hosts = {"127.0.0.1:1"};  // nothing listens there
  auto u = app.CheckForUpdates();
  EXPECT_EQ(u["checkError"], "couldn't reach the update servers");
  EXPECT_EQ(u["version"], "0.4.8");

  app.updateSources.hosts = {site.host()};
  publish("0.4.8", R"({"pulled":true})");
  u = app.CheckForUpdates();
  EXPECT_FALSE(u.contains("version"));
  EXPECT_FALSE(u.contains("checkError"));
  EXPECT_EQ(app.pendingUpdate(), "");
  std::lock_guard lk(offeredMu);
  // Three checks but two entries: the failed one in between did not touch the tray.
  EXPECT_EQ(offered, (std::vector<std::string>{"0.4.8", ""}))
      << "the tray's item shows, then hides";
}

TEST_F(UpdaterTest, InstallDownloadsOnceSwapsAndHandsOver) {
  publish("0.4.8");
  app.CheckForUpdates();
  app.InstallUpdate();
  app.InstallUpdate();  // pressed twice quickly
  auto u = settle(app);
  // The second press found an install under way and started no other, hence one quit here and one
  // archive request below.
  EXPECT_EQ(quits, 1) << u.dump();
  EXPECT_EQ(u["state"], "installing");
  EXPECT_EQ(u["message"], "The app closes, updates and restarts by itself.");
  EXPECT_EQ(archiveRequests("0.4.8"), 1);
  fs::path newExe = lib() / "0.4.8" / "velora-monitor";
  // The swap itself: the link now names the executable in the 0.4.8 folder.
  EXPECT_EQ(fs::read_symlink(home.path() / ".local/bin/velora-monitor"), newExe);
  EXPECT_FALSE(fs::exists(data.path() / "updates" / "0.4.8")) << "the download is not kept";
  // The new version's start settles it (and lets the stand-in program end).
  update::Layout now{home.path().string(), newExe.string()};
  // The layout names the 0.4.8 executable, so this call acts as that version's own first start,
  // which also clears 0.4.7 away.
  EXPECT_EQ(update::finishInstall(now, "0.4.8").line, "update: now running 0.4.8; 0.4.7 removed");
}

// 0.4.8 was installed and did not start, so its watcher started 0.4.7 again: this start
// says so, and 0.4.8 is neither shown nor announced again until a newer version is out or
// the user checks for updates.
TEST_F(UpdaterTest, AVersionThatDidNotStartIsNotOfferedAgain) {
  // Lays out by hand what a failed install leaves behind: the new version's folder, and a
  // pending.json that still names both versions. The running executable is previousExe, so the
  // start counts as a return from 0.4.8.
  fs::create_directories(lib() / "0.4.8");
  update::testing::writeText(
      lib() / "pending.json",
      json({{"version", "0.4.8"}, {"previous", "0.4.7"}, {"previousExe", oldExe}}).dump());
  publish("0.4.8");
  auto [ctx, cancel] = withCancel(Context::background());
  // The clean-up is finished when this returns; the checks below look at once, without polling.
  app.startUpdateChecks(ctx);
  EXPECT_FALSE(fs::exists(lib() / "0.4.8")) << "the version that did not start is removed";
  auto u = app.UpdateStatus();
  EXPECT_EQ(u["didNotStart"], "0.4.8");
  EXPECT_EQ(u["current"], "0.4.7");

  // The periodic check finds it again: not offered, not announced.
  ASSERT_TRUE(app.checkForUpdate(ctx));
  u = app.UpdateStatus();
  // The status still names the version; show alone keeps it off the banner.
  EXPECT_EQ(u["version"], "0.4.8");
  EXPECT_EQ(u["show"], false);
  EXPECT_EQ(notes->all().size(), 0u);

  // Across a restart as well.
  {
    // Version 0.4.8 is held back here too, though the first start already dealt with the
    // leftovers: the hold is kept in update.json.
    App again;
    configure(again);
    auto [ctx2, cancel2] = withCancel(Context::background());
    again.startUpdateChecks(ctx2);
    ASSERT_TRUE(again.checkForUpdate(ctx2));
    auto v = again.UpdateStatus();
    EXPECT_EQ(v["didNotStart"], "0.4.8");
    EXPECT_EQ(v["show"], false);
    cancel2();
  }

  // "Later" on the banner's word about it closes the word; 0.4.8 stays held back.
  app.DismissUpdate();
  // Two separate states: the message about the failed start is closed, while the hold on 0.4.8
  // still keeps show false.
  u = app.UpdateStatus();
  EXPECT_FALSE(u.contains("didNotStart"));
  EXPECT_EQ(u["show"], false);
  EXPECT_EQ(loadUpdatePrefs((data.path() / "update.json").string()).dismissed, "")
      << "the word was closed, not the offer";

  // A newer version is offered and announced as usual.
  publish("0.4.9");
  // The hold names 0.4.8 alone, so 0.4.9 passes it.
  ASSERT_TRUE(app.checkForUpdate(ctx));
  EXPECT_EQ(app.UpdateStatus()["show"], true);
  ASSERT_EQ(notes->all().size(), 1u);
  EXPECT_EQ(notes->all()[0].title, "Velora Monitor 0.4.9 is available");

  // The user asks: the held-back version is offered again.
  publish("0.4.8");
  // Offering 0.4.9 in between did not lift the hold; the periodic check still respects it.
  ASSERT_TRUE(app.checkForUpdate(ctx));
  EXPECT_EQ(app.UpdateStatus()["show"], false);
  // CheckForUpdates is the user's own request, and unlike checkForUpdate it drops the hold, in the
  // file as well, so a restart does not bring it back.
  u = app.CheckForUpdates();
  EXPECT_EQ(u["version"], "0.4.8");
  EXPECT_EQ(u["show"], true);
  EXPECT_EQ(loadUpdatePrefs((data.path() / "update.json").string()).didNotStart, "");
  cancel();
}

TEST_F(UpdaterTest, AVersionHeldBackIsForgottenOnceItOrANewerOneRuns) {
  update::testing::writeText(
      data.path() / "update.json",
      R"({"dismissed": "", "notified": "0.4.8", "didNotStart": "0.4.8", "rollbackSeen": true})");
  // Set before the start, which compares the running version with the held-back one: 0.4.9 is
  // newer than 0.4.8, so the hold has no more use.
  app.updateSources.version = "0.4.9";
  auto [ctx, cancel] = withCancel(Context::background());
  app.startUpdateChecks(ctx);
  EXPECT_FALSE(app.UpdateStatus().contains("didNotStart"));
  const auto prefs = loadUpdatePrefs((data.path() / "update.json").string());
  EXPECT_EQ(prefs.didNotStart, "");
  // Clearing the hold leaves the record of what was announced.
  EXPECT_EQ(prefs.notified, "0.4.8");
  cancel();
}

TEST_F(UpdaterTest, AFailedInstallSaysWhyAndInstallsNothing) {
  publish("0.4.8");
  // The archive on the server is not the one the manifest signed.
  site.put("/downloads/velora-monitor-0.4.8-linux-amd64.vlpk", "tampered");
  // The check succeeds, because the manifest and its signature are intact. The mismatch shows once
  // InstallUpdate has fetched the archive.
  app.CheckForUpdates();
  app.InstallUpdate();
  auto u = settle(app);
  EXPECT_EQ(u["state"], "error");
  EXPECT_EQ(u["message"], "download does not match the signed checksum — not installing");
  EXPECT_EQ(quits, 0);
  // The checksum is compared before the install tree is touched: the link still names 0.4.7 and no
  // 0.4.8 folder exists.
  EXPECT_EQ(fs::read_symlink(home.path() / ".local/bin/velora-monitor"), oldExe);
  EXPECT_FALSE(fs::exists(lib() / "0.4.8"));
}

TEST_F(UpdaterTest, APackagedCopyIsToldWhereToUpdateAndDownloadsNothing) {
  // An executable outside the home's own install tree marks the copy as packaged.
  app.updateSources.layout = update::Layout{home.path().string(), "/usr/bin/velora-monitor"};
  publish("0.4.8");
  auto u = app.CheckForUpdates();
  EXPECT_EQ(u["packaged"], true);
  EXPECT_EQ(u["message"], "Installed by your package manager — update it there.");
  app.InstallUpdate();
  // Read without settle: the refusal is in the status as soon as InstallUpdate returns.
  u = app.UpdateStatus();
  EXPECT_EQ(u["state"], "error");
  EXPECT_EQ(u["message"], "Installed by your package manager — update it there.");
  // Gives a download started by mistake time to reach the site; a count taken at once could be 0
  // either way.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(archiveRequests("0.4.8"), 0);
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace velora::app
