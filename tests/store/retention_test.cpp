/*
 * Plants samples of known age, runs a retention pass and reads the tables back through a separate
 * raw connection. Pings older than 48 hours are summarised into one rollup_1m row per minute and
 * target and then deleted; other tables lose rows once they pass an age of their own. Most
 * boundaries are tested with a row on either side, because a pass that deletes too much cannot be
 * undone. RetainAt takes the present as an argument, while Retain reads it from the store's clock,
 * so the clock must be set back before that call.
 */
#include <filesystem>

#include "store_fixture.h"

namespace velora::store::testing {
namespace {

using Retention = StoreTest;

// The test clock starts on a whole minute; this is a minute far enough back to be rolled up.
SysTime oldMinute(const ManualClock& c) {
  // 72 h is a day beyond the limit for raw pings and a whole number of minutes, so the result is
  // itself a valid ts_min.
  return c.now() - 72h;
}

TEST_F(Retention, RollsAMinuteUp) {
  struct Case {
    const char* name;
    std::function<bool(int i)> answered;  // probe i of the minute (0..59)
    std::string want;                     // rtt_min_us|rtt_avg_us|rtt_max_us|sent|lost
  } cases[] = {
      // Answers take (i + 1) ms; without probes 10 and 20 the mean is 1798/58 = 31 ms.
      {"2 of 60 lost", [](int i) { return i != 10 && i != 20; }, "1000|31000|60000|60|2"},
      {"every probe lost", [](int) { return false; }, "NULL|NULL|NULL|60|60"},
  };
  for (const auto& c : cases) {
    // Each case gets a database of its own, so the single roll-up row and the empty ping_raw below
    // can only come from its own 60 probes.
    TempDir dir;
    auto st = Store::Open(dir.file("agent.db"), clock_);
    ASSERT_TRUE(st) << st.error().text();
    const SysTime minute = oldMinute(clock_);
    // Unanswered probes are handed in with a round trip too, yet it must not count: the mean of 31
    // ms holds only if probes 10 and 20 are left out. They still count as sent. With no answer at
    // all the three round-trip columns are NULL, not 0.
    for (int i = 0; i < 60; ++i)
      ASSERT_FALSE((*st)->WritePingAt(minute + i * 1s, 4, (i + 1) * 1ms, c.answered(i)));
    ASSERT_FALSE((*st)->RetainAt(clock_.now())) << c.name;

    RawDb db(dir.file("agent.db"));
    EXPECT_EQ(db.rows("SELECT ts_min, target_id, rtt_min_us, rtt_avg_us, rtt_max_us, sent, lost "
                      "FROM rollup_1m"),
              std::vector<std::string>{std::to_string(unixMs(minute)) + "|4|" + c.want})
        << c.name;
    EXPECT_EQ(db.count("ping_raw"), 0) << c.name;
    EXPECT_FALSE((*st)->Close());
  }
}

TEST_F(Retention, RawPingsLastTwoDays) {
  const SysTime now = clock_.now();
  // One ping a minute inside the 48 h limit and one a minute outside it. The first must stay raw
  // without a roll-up row, the second must exist only as a roll-up.
  ASSERT_FALSE(st_->WritePingAt(now - 47h - 59min, 1, 5ms, true));
  ASSERT_FALSE(st_->WritePingAt(now - 48h - 1min, 1, 7ms, true));
  ASSERT_FALSE(st_->RetainAt(now));

  RawDb db(path(), st_);
  // Round trips are stored in microseconds, so 5000 is the younger ping of 5 ms.
  EXPECT_EQ(db.rows("SELECT rtt_us FROM ping_raw"), std::vector<std::string>{"5000"});
  EXPECT_EQ(db.rows("SELECT ts_min, rtt_avg_us, sent, lost FROM rollup_1m"),
            std::vector<std::string>{std::to_string(unixMs(now - 48h - 1min)) + "|7000|1|0"});
}

// The minute holding the cut-off stays raw until it is wholly past, then is summarised
// from every one of its samples.
TEST_F(Retention, MinuteAcrossTheCutOffIsRolledUpWhole) {
  const SysTime minute = clock_.now() - 48h;                   // a whole minute
  const SysTime now = minute + 48h + 30s;                      // cut-off at minute + 30 s
  ASSERT_FALSE(st_->WritePingAt(minute - 30s, 2, 1ms, true));  // the minute before
  ASSERT_FALSE(st_->WritePingAt(minute + 10s, 2, 2ms, true));
  ASSERT_FALSE(st_->WritePingAt(minute + 50s, 2, 4ms, false));

  // The sample at minute + 10 s is already past 48 h here, but the one at + 50 s is not.
  // Summarising now would write sent = 1, and since an existing roll-up row is never changed, the
  // later sample could not be added afterwards.
  ASSERT_FALSE(st_->RetainAt(now));
  RawDb db(path(), st_);
  EXPECT_EQ(db.rows("SELECT ts_min, sent FROM rollup_1m"),
            std::vector<std::string>{std::to_string(unixMs(minute - 1min)) + "|1"});
  EXPECT_EQ(db.count("ping_raw"), 2);

  // An hour later the whole minute is past the cut-off. Both samples count as sent, one as lost,
  // and the lost one's 4 ms stays out of the average.
  ASSERT_FALSE(st_->RetainAt(now + 1h));
  EXPECT_EQ(db.rows("SELECT ts_min, rtt_min_us, rtt_avg_us, rtt_max_us, sent, lost "
                    "FROM rollup_1m ORDER BY ts_min"),
            (std::vector<std::string>{std::to_string(unixMs(minute - 1min)) + "|1000|1000|1000|1|0",
                                      std::to_string(unixMs(minute)) + "|2000|2000|2000|2|1"}));
  EXPECT_EQ(db.count("ping_raw"), 0);
}

TEST_F(Retention, ExistingRollUpIsLeftUnchanged) {
  const SysTime minute = oldMinute(clock_);
  RawDb db(path(), st_);
  // The values go in by column position: minute, target, lowest, mean and highest round trip,
  // sent, lost. They are figures that the single ping below could not produce.
  db.exec("INSERT INTO rollup_1m VALUES (?, 3, 10, 20, 30, 99, 9)", {unixMs(minute)});
  ASSERT_FALSE(st_->WritePingAt(minute + 5s, 3, 1ms, true));
  ASSERT_FALSE(st_->RetainAt(clock_.now()));
  // The second pass shows that repeating retention over a minute already summarised changes
  // nothing.
  ASSERT_FALSE(st_->RetainAt(clock_.now()));
  EXPECT_EQ(db.rows("SELECT rtt_min_us, rtt_avg_us, rtt_max_us, sent, lost FROM rollup_1m"),
            std::vector<std::string>{"10|20|30|99|9"});
}

TEST_F(Retention, EachTableKeepsItsAge) {
  constexpr auto kDay = 24h;
  struct Case {
    const char* table;
    const char* tsColumn;
    Duration age;
    // Most writers take their timestamp from the clock, which the loop below sets first. Only the
    // roll-up row, inserted by raw SQL, uses the milliseconds passed in.
    std::function<void(Store&, RawDb&, int64_t nowMs)> write;
  } cases[] = {
      {"ping_raw", "ts", 48h,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.WritePing(1, 1ms, true)); }},
      {"trace_hops", "ts", 7 * kDay,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.WriteTraceHop(1, 1, "", 0ns, false)); }},
      {"wifi_samples", "ts", 30 * kDay,
       [](Store& s, RawDb&, int64_t) {
         ASSERT_FALSE(s.WriteWifi(true, "a", "b", -50, -90, 1, "2.4 GHz", 54));
       }},
      {"sys_samples", "ts", 30 * kDay,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.WriteSys(1, 2)); }},
      {"dns_samples", "ts", 30 * kDay,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.WriteDNS(true, 3)); }},
      {"net_samples", "ts", 30 * kDay,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.WriteNet(1, 2)); }},
      {"app_http", "ts", 30 * kDay,
       [](Store& s, RawDb&, int64_t) {
         ASSERT_FALSE(s.WriteAppHTTP(1, 1, 1, 1, 1, 1, 1, 1, 200, true));
       }},
      {"udp_stats", "ts", 90 * kDay,
       [](Store& s, RawDb&, int64_t) {
         ASSERT_FALSE(s.WriteUDPStats("eu", 10, 10, 1ms, 2ms, 1ms));
       }},
      {"rollup_1m", "ts_min", 90 * kDay,
       [](Store&, RawDb& db, int64_t ms) {
         db.exec("INSERT INTO rollup_1m VALUES (?, 9, 1, 1, 1, 1, 0)", {ms});
       }},
      {"events", "ts", 180 * kDay,
       [](Store& s, RawDb&, int64_t) { ASSERT_FALSE(s.LogEvent("sleep_gap", "info", "t", "")); }},
  };
  const SysTime now = clock_.now();
  RawDb db(path(), st_);
  for (const auto& c : cases) {
    // Two rows per table, a minute to either side of its limit, so a limit wrong by more than a
    // minute in either direction fails.
    for (SysTime at : {now - c.age - 1min, now - c.age + 1min}) {
      clock_.set(at);
      c.write(*st_, db, unixMs(at));
    }
  }
  // Retain takes the present from the clock, which the loop left somewhere in the past.
  clock_.set(now);
  ASSERT_FALSE(st_->Retain());

  for (const auto& c : cases) {
    // Counts rows at one exact timestamp, not in the whole table, because the pass adds rows too:
    // the old ping turns into a roll-up row 48 h back, which must not be mistaken for one of the
    // planted ones.
    auto countAt = [&](SysTime t) {
      return db.rows(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", c.table, c.tsColumn),
                     {unixMs(t)});
    };
    EXPECT_EQ(countAt(now - c.age - 1min), std::vector<std::string>{"0"}) << c.table << " old";
    EXPECT_EQ(countAt(now - c.age + 1min), std::vector<std::string>{"1"}) << c.table << " young";
  }
}

TEST_F(Retention, NeverPrunedRows) {
  const SysTime now = clock_.now();
  clock_.set(now - 365 * 24h);
  // This event is far older than the 180 days allowed for events, but it has not been cleared, and
  // an active event must outlive the limit.
  ASSERT_TRUE(st_->RaiseEvent("isp_loss", "bad", "a year active", ""));
  ASSERT_FALSE(st_->WriteBWTest("eu", "down", 1, 1s, 100, 10, 20));
  ASSERT_TRUE(st_->TargetID("gateway", "192.0.2.1"));
  clock_.set(now - 181 * 24h);
  // Logged rows are cleared as they are written, so these two lie a day to either side of 180 days
  // and only the older one goes.
  ASSERT_FALSE(st_->LogEvent("sleep_gap", "info", "cleared 181 days ago", ""));
  clock_.set(now - 179 * 24h);
  ASSERT_FALSE(st_->LogEvent("sleep_gap", "info", "cleared 179 days ago", ""));
  clock_.set(now);
  ASSERT_FALSE(st_->RetainAt(now));

  RawDb db(path(), st_);
  EXPECT_EQ(db.rows("SELECT title FROM events ORDER BY id"),
            (std::vector<std::string>{"a year active", "cleared 179 days ago"}));
  EXPECT_EQ(db.count("bw_tests"), 1);
  EXPECT_EQ(db.count("targets"), 1);
}

TEST_F(Retention, TruncatesTheWriteAheadLog) {
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(st_->WriteSys(i, i));
  const std::string wal = path() + "-wal";
  // Without this check the final zero would prove nothing, as the log might have been empty all
  // along.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  ASSERT_FALSE(st_->RetainAt(clock_.now()));
  // The log is cut to length zero but not removed: this form of file_size throws when the file
  // does not exist.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

}  // namespace
}  // namespace velora::store::testing
