// velora-monitor's command line answered by the real executable: questions (-help,
// -version) and mistakes end before the program touches the disk, and the report
// subcommand refuses what it cannot do with the reason. The program runs in a network
// namespace of its own with nothing but loopback (unshare -n), so that a path that did
// start the agent could not probe beyond it; that needs root, and the tests skip without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace velora::app {
namespace {

namespace fs = std::filesystem;

class MonitorCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";
    char tmpl[] = "/tmp/velora-cmdline-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "out");
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };

  // Runs velora-monitor with a data folder that does not exist, an empty home and an
  // empty temporary folder, so that anything it writes shows.
  Ran monitor(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"VL_DATA_DIR=" + (root / "data").string(),
                                    "HOME=" + (root / "home").string(),
                                    "TMPDIR=" + (root / "tmp").string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> argv = {"unshare", "-n", "timeout", "20", VELORA_MONITOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Ran r;
    if (posix_spawnp(&pid, "unshare", &fa, nullptr, cargv.data(), cenv.data()) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read(root / "stdout");
    r.err = read(root / "stderr");
    fs::remove(root / "stdout");
    fs::remove(root / "stderr");
    return r;
  }

  // Everything under the test's folder, but the output folder made for the report.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      auto rel = fs::relative(e.path(), root).string();
      if (rel != "home" && rel != "tmp" && rel != "out") out.push_back(rel);
    }
    return out;
  }

  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path root;
};

TEST_F(MonitorCommandLine, HelpAndVersionPrintAndTouchNothing) {
  for (const char* form : {"-help", "--help", "-h", "--h"}) {
    SCOPED_TRACE(form);
    auto r = monitor({form});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("-hidden"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-relaunch-wait"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "no log line, no error";
    EXPECT_EQ(written(), std::vector<std::string>{});
  }
  for (const char* form : {"-version", "--version"}) {
    SCOPED_TRACE(form);
    auto r = monitor({form});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "velora-monitor 0.4.7\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(written(), std::vector<std::string>{});
  }
}

TEST_F(MonitorCommandLine, AnUnknownFlagNamesTheNearestAndExitsTwo) {
  auto r = monitor({"-hiden"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -hiden\ndid you mean -hidden?\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(MonitorCommandLine, ReportRefusesWhatItCannotDoAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"report", "--window", "3", "--out", (root / "out/r.html").string()},
       2,
       "--window 3 is shorter than the shortest report (5 minutes)"},
      {{"report", "--window", "20000", "--out", (root / "out/r.html").string()},
       2,
       "--window 20000 is longer than the longest report (10080 minutes, 7 days)"},
      {{"report", "--out", (root / "missing/r.pdf").string()},
       1,
       (root / "missing").string() + " does not exist: the folder for --out is missing"},
      {{"report", "--windw", "60"}, 2, "unknown argument \"--windw\" — did you mean --window?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = monitor(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("browser"), std::string::npos) << r.err;
    EXPECT_EQ(written(), std::vector<std::string>{});
  }
}

// Any name is a report's name: ".html" writes HTML, anything else PDF (".pdf" added), as
// the usage and the README say. Here the data folder has no measurements, which is the
// first thing the command finds wrong.
TEST_F(MonitorCommandLine, ReportTakesAnyNameInAFolderThatExists) {
  for (const char* name : {"r.pdf", "r.html", "R.HTML", "report"}) {
    SCOPED_TRACE(name);
    auto r = monitor({"report", "--out", (root / "out" / name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no measurements in"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velora::app
