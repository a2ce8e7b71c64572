// The agent in the lab's computer while its database cannot be written: the disk holding
// its data folder fills up, then another process keeps the database locked for longer
// than the busy timeout. Each time it keeps running and measuring, says why once (not once
// per sample), and every sample taken meanwhile reaches the database once it can be
// written again.
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>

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
        [&] { return linesWith("store: writing again; the samples kept meanwhile are written") > 0; },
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
        [&] { return linesWith("store: writing again; the samples kept meanwhile are written") > 1; },
        20s));
    EXPECT_GE(pingsBetween(lockedFrom + 2000, lockedTo - 2000), 10);
  }

  auto check = agent.rows("PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], "ok");
  EXPECT_EQ(linesWith("panic"), 0);
}

}  // namespace
}  // namespace velora::lab
