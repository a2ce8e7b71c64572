// Starts the real velora-monitor. It runs in a network namespace of its own with nothing
// but loopback (unshare -n), so whatever it tries to measure cannot leave the process's
// sandbox; that needs root, and the tests skip without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/time.h"

namespace velora::app {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";
    char tmpl[] = "/tmp/velora-proc-XXXXXX";
    root = mkdtemp(tmpl);
    data = root + "/data";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) fs::remove_all(root);
  }

  void start(std::vector<std::string> args = {}) { pid = launch("", std::move(args)); }
  // Starts a copy whose output goes to root/NAMEstdout and root/NAMEstderr; its pid.
  pid_t launch(const std::string& name, std::vector<std::string> args = {}) {
    pid_t p = fork();
    EXPECT_GE(p, 0);
    if (p == 0) {
      setenv("VL_DATA_DIR", data.c_str(), 1);
      setenv("TMPDIR", root.c_str(), 1);
      // The headless agent: no window even when the tests run on a desktop.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      std::string err = root + "/" + name + "stderr";
      freopen(err.c_str(), "w", stderr);
      std::string out = root + "/" + name + "stdout";
      freopen(out.c_str(), "w", stdout);
      std::vector<std::string> argv = {"unshare", "-n", VELORA_MONITOR_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execvp("unshare", cargv.data());
      _exit(127);
    }
    return p;
  }
  // The exit status, or -1 when the process is still running after the timeout.
  int waitExit(Duration timeout) {
    int status = waitExitOf(pid, timeout);
    if (status >= 0) pid = -1;
    return status;
  }
  static int waitExitOf(pid_t p, Duration timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(p, &status, WNOHANG) == p)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool waitForLog(const std::string& text, Duration timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (read(data + "/agent.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::vector<std::string> column(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
      sqlite3_exec(
          h, sql.c_str(),
          [](void* o, int, char** v, char**) {
            static_cast<std::vector<std::string>*>(o)->push_back(v[0] ? v[0] : "NULL");
            return 0;
          },
          &out, nullptr);
    }
    sqlite3_close(h);
    return out;
  }

  std::string root, data;
  pid_t pid = -1;
};

TEST_F(ProcessTest, StartsWritesTheSchemaAndStopsCleanlyOnSigterm) {
  start();
  ASSERT_TRUE(waitForLog("startup: begin"));
  std::string log = read(data + "/agent.log");
  EXPECT_NE(log.find("── Velora Monitor 0.4.7 · linux/"), std::string::npos);
  EXPECT_NE(log.find("log=" + data + "/agent.log ──"), std::string::npos);

  std::set<std::string> got;
  for (int i = 0; i < 250 && got.size() < 22; ++i) {
    auto names = column(data + "/agent.db",
                        "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name "
                        "NOT LIKE 'sqlite_%'");
    got = std::set<std::string>(names.begin(), names.end());
    std::this_thread::sleep_for(20ms);
  }
  for (const char* want :
       {"targets",     "ping_raw",       "trace_hops",  "wifi_samples", "dns_samples",
        "net_samples", "sys_samples",    "udp_stats",   "bw_tests",     "app_http",
        "rollup_1m",   "events",         "idx_ping_ts", "idx_ping_tgt", "idx_trace_ts",
        "idx_wifi_ts", "idx_dns_ts",     "idx_net_ts",  "idx_sys_ts",   "idx_udp_ts",
        "idx_apphttp", "idx_events_kind"})
    EXPECT_TRUE(got.count(want)) << want;

  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(5s), 0);
  log = read(data + "/agent.log");
  auto shut = log.find(
      "shutdown: app is exiting (Quit from tray/menu, or the window system closed the app)");
  ASSERT_NE(shut, std::string::npos);
  EXPECT_NE(log.find("clean exit\n", shut), std::string::npos);
}

TEST_F(ProcessTest, ClearsAnActiveBufferbloatRowAtStart) {
  fs::create_directories(data);
  column(
      data + "/agent.db",
      "CREATE TABLE events (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, kind TEXT NOT NULL, "
      "severity TEXT NOT "
      "NULL, title TEXT NOT NULL, detail TEXT, cleared_ts INTEGER);"
      "INSERT INTO events (ts, kind, severity, title) VALUES (1, 'bufferbloat', 'warn', 'old');");
  start();
  ASSERT_TRUE(waitForLog("startup: begin"));
  std::vector<std::string> cleared;
  // Start-up clears it within moments; a loaded machine may take some seconds.
  for (int i = 0; i < 1000; ++i) {
    cleared =
        column(data + "/agent.db", "SELECT cleared_ts FROM events WHERE kind = 'bufferbloat'");
    if (cleared.size() == 1 && cleared[0] != "NULL") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_NE(cleared[0], "NULL");
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(5s), 0);
}

// One running copy per data folder, without a window too: a second launch says which copy
// runs and where its dashboard is, and ends with status 0; a copy that was killed leaves
// nothing that blocks the next start.
TEST_F(ProcessTest, ASecondCopyNamesTheRunningOneAndAKilledCopyBlocksNothing) {
  start();
  ASSERT_TRUE(waitForLog("api: serving the dashboard"));
  pid_t second = launch("second-");
  int status = waitExitOf(second, 15s);
  if (status < 0) {
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
  }
  EXPECT_EQ(status, 0) << "a second copy ran beside the first";
  std::string out = read(root + "/second-stdout");
  EXPECT_NE(out.find("velora-monitor is already running (pid " + std::to_string(pid) + ") for " +
                     data + " — its dashboard: http://127.0.0.1:"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("dashboard: http", out.find('\n') + 1), std::string::npos)
      << "the second copy served no page of its own: " << out;
  std::string log = read(data + "/agent.log");
  EXPECT_EQ(log.find("startup: begin"), log.rfind("startup: begin")) << "one start-up only";

  // Killed outright, the first copy leaves its lock file behind, and no lock.
  kill(pid, SIGKILL);
  waitExit(5s);
  ASSERT_TRUE(fs::exists(data + "/agent.lock"));
  pid_t third = launch("third-");
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started =
        read(root + "/third-stdout").find("dashboard: http://127.0.0.1:") != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(started) << read(root + "/third-stdout");
  kill(third, SIGTERM);
  EXPECT_EQ(waitExitOf(third, 10s), 0);
}

TEST_F(ProcessTest, BadOptionExitsTwoWithUsage) {
  start({"--no-such-option"});
  EXPECT_EQ(waitExit(5s), 2);
  std::string err = read(root + "/stderr");
  EXPECT_NE(err.find("flag provided but not defined: -no-such-option"), std::string::npos) << err;
  EXPECT_NE(err.find("-relaunch-wait"), std::string::npos);
}

TEST_F(ProcessTest, UnopenableDatabaseEndsWithStatusOne) {
  fs::create_directories(data + "/agent.db");  // a folder where the database file belongs
  start();
  EXPECT_EQ(waitExit(10s), 1);
  std::string log = read(data + "/agent.log");
  EXPECT_NE(log.find("Could not open the local database: "), std::string::npos) << log;
  EXPECT_NE(log.find(" store:"), std::string::npos) << log;
}

}  // namespace
}  // namespace velora::app
