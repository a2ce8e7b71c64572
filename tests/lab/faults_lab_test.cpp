// The agent in the lab's computer when things go wrong around it. Its database cannot be
// written: the disk holding its data folder fills up, then another process keeps the
// database locked for longer than the busy timeout; each time it keeps running and
// measuring, says why once (not once per sample), and every sample taken meanwhile reaches
// the database once it can be written again. And it is killed outright, again and again,
// while it writes and rolls its history up: the database stays whole, nothing written a
// second before a kill is lost, and no minute of history is counted twice.
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <random>

#include "agent_process.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;

int64_t unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FaultsLabTest : public Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The data folder on a small disk of its own.
    ASSERT_EQ(mount("tmpfs", agent.dataDir().c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0)
        << strerror(errno);
    mounted_ = true;
    char tmpl[] = "/tmp/velora-faults-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    errPath_ = tmpl;
  }
  void TearDown() override {
    agent.stop();
    if (HasFailure()) std::cerr << "agent standard error:\n" << errors() << "\n";
    if (mounted_) umount2(agent.dataDir().c_str(), MNT_DETACH);
    if (!errPath_.empty()) std::filesystem::remove(errPath_);
  }

  std::string errors() const {
    std::ifstream f(errPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int linesWith(const std::string& text) const {
    std::istringstream in(errors());
    int n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Ping rows stamped between two moments (Unix milliseconds).
  int pingsBetween(int64_t from, int64_t to) const {
    auto r = agent.rows("SELECT count(*) FROM ping_raw WHERE ts >= " + std::to_string(from) +
                        " AND ts < " + std::to_string(to));
    return r.empty() ? -1 : std::stoi(r[0][0]);
  }

  AgentProcess agent;
  bool mounted_ = false;
  std::string errPath_;
};

TEST_F(FaultsLabTest, AFullDiskAndALockedDatabaseLoseNoSamples) {
  ASSERT_TRUE(agent.start(errPath_));
  ASSERT_TRUE(AgentProcess::waitFor([&] { return pingsBetween(0, unixNowMs()) >= 20; }, 60s))
      << "the agent writes pings";

  {
    SCOPED_TRACE("the disk fills up");
    const std::string filler = agent.dataDir() + "/filler";
    {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      std::vector<char> block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      EXPECT_EQ(errno, ENOSPC);
      close(fd);
    }
    const int64_t fullFrom = unixNowMs();
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] { return linesWith("samples wait to be written: database or disk is full") > 0; },
        20s));
    std::this_thread::sleep_for(15s);
    const int64_t fullTo = unixNowMs();
    EXPECT_TRUE(agent.running()) << "the agent went on";
    EXPECT_EQ(linesWith("samples wait to be written: database or disk is full"), 1)
        << "one line a minute, not one per sample";
    std::filesystem::remove(filler);
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          return linesWith("store: writing again; the samples kept meanwhile are written") > 0;
        },
        20s));
    // One echo a second to each of several targets: the samples of the full disk's 15
    // seconds are all there.
    EXPECT_GE(pingsBetween(fullFrom + 2000, fullTo - 2000), 20);
  }

  {
    SCOPED_TRACE("another process holds the database locked past the busy timeout");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((agent.dataDir() + "/agent.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    const int64_t lockedFrom = unixNowMs();
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] { return linesWith("samples wait to be written: database is locked") > 0; }, 20s));
    std::this_thread::sleep_for(8s);
    const int64_t lockedTo = unixNowMs();
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(linesWith("samples wait to be written: database is locked"), 1);
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          return linesWith("store: writing again; the samples kept meanwhile are written") > 1;
        },
        20s));
    EXPECT_GE(pingsBetween(lockedFrom + 2000, lockedTo - 2000), 10);
  }

  auto check = agent.rows("PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], "ok");
  EXPECT_EQ(linesWith("panic"), 0);
}

// Raw pings of a target of its own, minute after minute, all older than the two days raw
// history is kept: the agent's next retention run rolls them up.
void plantOldPings(const std::string& db, int64_t fromMs, int minutes) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  std::string sql =
      "BEGIN; INSERT OR IGNORE INTO targets (kind, addr) VALUES ('planted', '192.0.2.9');"
      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
      std::to_string(minutes * 60 - 1) +
      ") INSERT INTO ping_raw (ts, target_id, rtt_us, ok) SELECT " + std::to_string(fromMs) +
      " + i * 1000, (SELECT id FROM targets WHERE kind = 'planted'), 1000 + i % 7, i % 13 != 0"
      " FROM s; COMMIT;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

TEST_F(FaultsLabTest, KilledAtRandomMomentsItLosesNothingWrittenAndCountsNoMinuteTwice) {
  const std::string db = agent.dataDir() + "/agent.db";
  // Retention every second, so that kills land in its roll-ups as well as in the writes.
  agent.setEnv("VL_TEST_RETAIN_SECONDS", "1");
  // The agent's own pings, apart from the planted ones days older.
  const int64_t since = unixNowMs();
  ASSERT_TRUE(agent.start(errPath_));
  ASSERT_TRUE(AgentProcess::waitFor([&] { return pingsBetween(since, unixNowMs()) > 0; }, 60s));
  agent.kill9();

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> after(200, 2500);
  const int64_t day = 24 * 3600 * 1000;
  int64_t plantedRows = 0;
  // Each start finds a fresh stretch of planted history, further back than the last.
  int64_t newest = unixNowMs() - 3 * day;
  newest -= newest % 60000;
  constexpr int kKills = 30;
  constexpr int kMinutesEach = 400;  // 24,000 rows to roll up at every start
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    plantOldPings(db, newest - int64_t{k + 1} * kMinutesEach * 60000, kMinutesEach);
    plantedRows += kMinutesEach * 60;
    const int64_t startedAt = unixNowMs();
    ASSERT_TRUE(agent.start(errPath_));
    // Until it writes again, then a random moment later.
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] { return pingsBetween(startedAt, unixNowMs() + 1000) > 0; }, 60s));
    std::this_thread::sleep_for(std::chrono::milliseconds(after(rng)));
    const int64_t readAt = unixNowMs();
    const int before = pingsBetween(since, readAt - 1000);
    agent.kill9();

    auto check = agent.rows("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    ASSERT_EQ(check[0][0], "ok");
    EXPECT_GE(pingsBetween(since, readAt - 1000), before)
        << "rows written before the kill are there";
    // Every planted ping is counted once: still raw, or in its minute's roll-up, never both.
    auto both = agent.rows(
        "SELECT count(*) FROM rollup_1m r WHERE EXISTS (SELECT 1 FROM ping_raw p WHERE "
        "p.target_id = r.target_id AND p.ts >= r.ts_min AND p.ts < r.ts_min + 60000)");
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0][0], "0") << "a minute both rolled up and still raw";
    auto counted = agent.rows(
        "SELECT (SELECT coalesce(sum(sent), 0) FROM rollup_1m r JOIN targets t ON t.id = "
        "r.target_id WHERE t.kind = 'planted') + (SELECT count(*) FROM ping_raw p JOIN targets t "
        "ON t.id = p.target_id WHERE t.kind = 'planted')");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0][0], std::to_string(plantedRows));
  }
  // The last start rolls everything planted up.
  ASSERT_TRUE(agent.start(errPath_));
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] {
        auto r = agent.rows(
            "SELECT count(*) FROM ping_raw p JOIN targets t ON t.id = p.target_id WHERE "
            "t.kind = 'planted'");
        return !r.empty() && r[0][0] == "0";
      },
      30s));
  agent.stop();
  EXPECT_EQ(agent.rows("SELECT sum(sent) FROM rollup_1m r JOIN targets t ON t.id = r.target_id "
                       "WHERE t.kind = 'planted'"),
            Rows{{std::to_string(plantedRows)}});
}

}  // namespace
}  // namespace velora::lab
