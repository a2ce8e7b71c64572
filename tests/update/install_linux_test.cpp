/*
 * Runs Install and finishInstall on a home folder in a temporary directory, where 0.4.7 is the
 * running version. The programs are shell scripts that leave files such as "started" and
 * "restarted", which show the tests what was run and with which arguments. The pending file ties
 * the steps together: it exists while an update awaits confirmation, the new version's script
 * stays up as long as it is there, and finishInstall removes it when it settles the outcome.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "publish.h"
#include "update/archive.h"
#include "update/install.h"

namespace velora::update {
namespace {

namespace fs = std::filesystem;
using testing::Key;
using testing::TempDir;

// A new version that starts and stays up until its start is confirmed.
const char* kGoodProgram =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" > \"$d/started\"\n"
    "i=0; while [ -e \"$d/../pending.json\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n";
// A new version that fails at once.
const char* kFailingProgram = "#!/bin/sh\nexit 3\n";
// The running version, as started again after a failed update.
const char* kOldProgram = "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/restarted\"\n";

// Polls every 50 ms, 100 times, so it gives up after about 5 s. It tells that the path exists, not
// that its contents are complete.
bool waitFor(const fs::path& p) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : code(keys.path(), "code.pem") {
    // home has to be set before binLink() is asked for, since the link's place depends on it.
    layout.home = home.path().string();
    // The version is read from the folder name, so the program must lie at
    // lib/0.4.7/velora-monitor.
    oldExe = testing::writeText(lib() / "0.4.7" / "velora-monitor", kOldProgram, 0755);
    layout.exe = oldExe;
    // create_symlink does not make parent folders, so .local/bin must exist first.
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(oldExe, layout.binLink());
  }
  fs::path lib() const { return home.path() / ".local/lib/velora-monitor"; }
  // A signed archive of entries; its path.
  std::string archive(const std::vector<ArchiveEntry>& entries, std::string* sig) {
    std::string bytes = packArchive(entries);
    *sig = code.sign(bytes);
    // Stored beside the keys, outside home, so that it does not add to the entries counted under
    // lib(). A later call overwrites the file.
    return testing::writeText(keys.path() / "new.vlpk", bytes);
  }
  // The key is a parameter, not always code.pub, so that a test can pass an empty one, as a
  // program built without a key would have.
  Error install(const std::string& path, const std::string& sig, const std::string& key) {
    InstallOptions opt;
    opt.confirmWithin = 5s;
    return Install(layout, path, sig, "0.4.8", key, opt);
  }
  std::string linkTarget() const { return fs::read_symlink(layout.binLink()).string(); }

  // keys has to come before code, which writes its key file there while the members are being
  // built.
  TempDir home, keys;
  Key code;
  Layout layout;
  std::string oldExe;
};

TEST_F(InstallTest, SwapsTheLinkStartsTheNewVersionAndDropsTheOldOnceItRuns) {
  std::string sig;
  auto path = archive({{'f', 0755, "velora-monitor", kGoodProgram}}, &sig);
  ASSERT_FALSE(install(path, sig, code.pub));
  std::string newExe = (lib() / "0.4.8" / "velora-monitor").string();
  EXPECT_EQ(linkTarget(), newExe);
  ASSERT_TRUE(waitFor(lib() / "0.4.8" / "started"));
  EXPECT_EQ(testing::readText(lib() / "0.4.8" / "started"), "-relaunch-wait\n");
  EXPECT_TRUE(fs::exists(oldExe)) << "the previous version stays until the new one has started";

  // The new version's start-up.
  Layout now = layout;
  // A copy with another exe plays the new version's process, while layout goes on describing the
  // old one.
  now.exe = newExe;
  EXPECT_EQ(installedVersion(now), "0.4.8");
  // Removing the pending file also lets the script end; otherwise it polls for up to 100 × 0.05 s
  // = 5 s.
  const auto settled = finishInstall(now, "0.4.8");
  EXPECT_EQ(settled.line, "update: now running 0.4.8; 0.4.7 removed");
  EXPECT_EQ(settled.didNotStart, "");
  EXPECT_FALSE(fs::exists(lib() / "0.4.7"));
  EXPECT_FALSE(fs::exists(layout.pendingFile()));
  EXPECT_EQ(linkTarget(), newExe);
  EXPECT_EQ(finishInstall(now, "0.4.8").line, "") << "nothing pending any more";
}

TEST_F(InstallTest, ANewVersionThatDoesNotStartFallsBack) {
  std::string sig;
  auto path = archive({{'f', 0755, "velora-monitor", kFailingProgram}}, &sig);
  // Install reports success although the program exits with 3 at once. The failure is noticed
  // later, in another process, so the test has to wait for the old version's "restarted" file.
  ASSERT_FALSE(install(path, sig, code.pub));
  ASSERT_TRUE(waitFor(lib() / "0.4.7" / "restarted")) << "the previous version runs again";
  EXPECT_EQ(testing::readText(lib() / "0.4.7" / "restarted"), "-relaunch-wait\n");
  EXPECT_EQ(linkTarget(), oldExe);

  // Called with the old exe, as the restarted 0.4.7 would do: it reports the failed version and
  // removes its folder.
  const auto settled = finishInstall(layout, "0.4.7");
  EXPECT_EQ(settled.line, "update: 0.4.8 did not start — back on 0.4.7");
  EXPECT_EQ(settled.didNotStart, "0.4.8");
  EXPECT_FALSE(fs::exists(lib() / "0.4.8"));
  EXPECT_FALSE(fs::exists(layout.pendingFile()));
  EXPECT_TRUE(fs::exists(oldExe));
}

// True once pid has ended (gone, or a zombie its new parent has not reaped yet).
bool ended(pid_t pid) {
  // The line reads "pid (name) state …". The name may itself contain spaces or ")", so the last
  // ")" is searched for, and the state letter stands two characters after it. A missing file gives
  // no ")" and counts as ended.
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// It has to be a real function: a forked child inherits a caught signal's handler, and that is the
// situation under test.
void ignoreSignal(int) {}

TEST_F(InstallTest, TheWatcherEndsOnSIGTERMThoughTheOldProgramCaughtIt) {
  // The agent catches SIGTERM with a handler that writes to a pipe; the watcher is forked
  // from it and closes that pipe, so it must not keep the handler.
  struct sigaction mine {
  }, before{};
  mine.sa_handler = ignoreSignal;
  sigemptyset(&mine.sa_mask);
  // Set before install, so that the watcher is forked with this handler in place.
  ASSERT_EQ(sigaction(SIGTERM, &mine, &before), 0);
  std::string sig;
  // $PPID in the script is the watcher that started it. The number is written to a temporary name
  // and then moved, so "watcher" never appears half written.
  auto path = archive({{'f', 0755, "velora-monitor",
                        "#!/bin/sh\nd=$(dirname \"$0\")\necho $PPID > \"$d/watcher.tmp\"\n"
                        "mv \"$d/watcher.tmp\" \"$d/watcher\"\n"
                        "i=0; while [ -e \"$d/../pending.json\" ] && [ $i -lt 100 ]; do sleep "
                        "0.05; i=$((i+1)); done\n"}},
                      &sig);
  auto err = install(path, sig, code.pub);
  // Restored before the first ASSERT can leave the test, so that the handler does not carry over
  // into other tests.
  sigaction(SIGTERM, &before, nullptr);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(waitFor(lib() / "0.4.8" / "watcher"));
  pid_t watcher = std::stoi(testing::readText(lib() / "0.4.8" / "watcher"));
  // kill with 0 would signal the test's own process group, and 1 would mean that the script's
  // parent was already gone.
  ASSERT_GT(watcher, 1);
  ASSERT_EQ(kill(watcher, SIGTERM), 0);
  bool gone = false;
  // Waits up to 40 × 50 ms = 2 s. The script itself stays up longer, about 5 s, so its own end is
  // not what stops the watcher here.
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = ended(watcher);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the watcher ignored SIGTERM";
  fs::remove(layout.pendingFile());  // the new version's confirmation: it ends too
}

TEST_F(InstallTest, RefusalsLeaveTheRunningVersionAlone) {
  Key other(keys.path(), "other.pem");
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    // Gets the archive's correct signature and returns the one to hand to Install: the same one,
    // another or none.
    std::function<std::string(const std::string& goodSig)> sig;
    std::string key;
    std::string want;
  };
  auto same = [](const std::string& s) { return s; };
  // The later cases carry a correct signature and must still be refused for their contents: being
  // signed does not exempt an archive from the path and link checks.
  const Case cases[] = {
      {"signed by another key",
       {{'f', 0755, "velora-monitor", kGoodProgram}},
       [&](const std::string&) {
         // Signs an archive of the same entries, so that the key is what differs.
         return other.sign(packArchive({{'f', 0755, "velora-monitor", kGoodProgram}}));
       },
       code.pub,
       "program archive signature check failed (signature does not match) — not installing"},
      {"no signature",
       {{'f', 0755, "velora-monitor", kGoodProgram}},
       [](const std::string&) { return std::string(); },
       code.pub,
       "program archive signature check failed (malformed signature) — not installing"},
      {"no code-signing key built in",
       {{'f', 0755, "velora-monitor", kGoodProgram}},
       same,
       "",
       "program archive signature check failed (no valid code-signing key built in) — not "
       "installing"},
      {"signed, but with a ../ entry",
       {{'f', 0755, "velora-monitor", kGoodProgram}, {'f', 0644, "../../evil", "x"}},
       same,
       code.pub,
       "archive: refusing \"..\" in its path (../../evil)"},
      {"signed, but an absolute path",
       {{'f', 0755, "/tmp/evil", kGoodProgram}},
       same,
       code.pub,
       "archive: refusing an absolute path (/tmp/evil)"},
      {"signed, but a link out",
       {{'l', 0777, "velora-monitor", "/bin/sh"}},
       same,
       code.pub,
       "archive: refusing link velora-monitor pointing out of its folder"},
      {"signed, but no program in it",
       {{'f', 0644, "readme", "x"}},
       same,
       code.pub,
       "the archive holds no velora-monitor program"},
  };
  for (const auto& c : cases) {
    std::string sig;
    auto path = archive(c.entries, &sig);
    auto err = install(path, c.sig(sig), c.key);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(linkTarget(), oldExe) << c.name;
    EXPECT_FALSE(fs::exists(layout.pendingFile())) << c.name;
    // A half-unpacked 0.4.8 or any other leftover in lib() would raise this count to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(lib()), {}), 1) << c.name << ": only 0.4.7";
    // The old program writes "restarted" when it is launched, so its absence shows that a refusal
    // did not start it a second time.
    EXPECT_FALSE(fs::exists(lib() / "0.4.7" / "restarted")) << c.name;
  }
}

TEST_F(InstallTest, AProgramInstalledSomeOtherWayIsLeftToItsPackageManager) {
  struct Case {
    std::string exe, version;
  };
  // Only lib/<version>/velora-monitor counts as installed by the updater. A different program
  // name, one folder too many, a build tree or a system path gives an empty version.
  const Case cases[] = {
      {oldExe, "0.4.7"},
      {"/usr/bin/velora-monitor", ""},
      {(lib() / "0.4.7" / "velora-probe").string(), ""},
      {(lib() / "a" / "b" / "velora-monitor").string(), ""},
      {(home.path() / "build/src/app/velora-monitor").string(), ""},
  };
  for (const auto& c : cases) {
    Layout l = layout;
    l.exe = c.exe;
    EXPECT_EQ(installedVersion(l), c.version) << c.exe;
  }
  Layout packaged = layout;
  packaged.exe = "/usr/bin/velora-monitor";
  std::string sig;
  auto path = archive({{'f', 0755, "velora-monitor", kGoodProgram}}, &sig);
  // The archive, signature and key are those of a successful install, so the location of exe is
  // the one reason left to refuse.
  EXPECT_EQ(Install(packaged, path, sig, "0.4.8", code.pub).text(), kPackaged);
  EXPECT_EQ(linkTarget(), oldExe);
}

}  // namespace
}  // namespace velora::update
