/*
 * Exercises the store from opening to closing: schema creation, target ids, the stored form of
 * each sample, the in-memory write queue and behaviour under threads. Samples are handed to the
 * store, which queues them, and are then checked in the file through a second connection, RawDb. A
 * RawDb that was given the store flushes the queue before it reads; one built from the path alone
 * shows only what has already been written. Several tests depend on that difference, so keep the
 * constructor argument as it is when changing them.
 */
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "../base/log_capture.h"
#include "store/reads.h"
#include "store_fixture.h"

namespace velora::store::testing {
namespace {

using StoreOpen = StoreTest;

TEST_F(StoreOpen, ReopenKeepsRowsAndRerunsTheSchema) {
  auto id = st_->TargetID("gateway", "192.0.2.1");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_FALSE(st_->WritePing(*id, 3ms, true));
  // Closing writes what is queued and lets go of the file before the index is dropped from
  // outside.
  ASSERT_FALSE(st_->Close());

  // An object dropped behind the agent's back comes back at the next open.
  raw().exec("DROP INDEX idx_ping_tgt");

  auto again = Store::Open(path(), clock_);
  ASSERT_TRUE(again) << again.error().text();
  // The fixture's TearDown closes whatever st_ holds, so the new store has to take the old one's
  // place.
  st_ = *again;
  auto same = st_->TargetID("gateway", "192.0.2.1");
  ASSERT_TRUE(same);
  // The id comes from the database and not from memory, since this is a new Store object.
  EXPECT_EQ(*same, *id);

  RawDb db(path(), st_);
  EXPECT_EQ(db.rows("SELECT rtt_us, ok FROM ping_raw"), std::vector<std::string>{"3000|1"});
  // WAL mode is recorded in the database file, so this other connection sees what the store set.
  EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // Names starting with sqlite_ belong to SQLite itself, such as its automatic indexes, and are
  // left out.
  auto names = db.rows(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // The comparison is exact and in name order: a new table or index in the schema needs its entry
  // here, in its sorted place.
  std::vector<std::string> want = {
      "app_http",         "bw_tests",    "dns_samples",     "event_worst",   "events",
      "idx_apphttp",      "idx_dns_ts",  "idx_events_kind", "idx_net_ts",    "idx_ping_tgt",
      "idx_ping_tgt_rtt", "idx_ping_ts", "idx_sys_ts",      "idx_trace_tgt", "idx_trace_ts",
      "idx_udp_ts",       "idx_wifi_ts", "net_samples",     "ping_raw",      "rollup_1m",
      "sys_samples",      "targets",     "trace_hops",      "udp_stats",     "wifi_samples",
  };
  EXPECT_EQ(names, want);
}

// Another process holding the database locked past the busy timeout, or a full disk: the
// measuring threads hand their samples in without waiting, the rows wait in memory, one
// line a minute says why, and every row lands once the database can be written again.
using WriteQueue = StoreTest;

TEST_F(WriteQueue, AnotherWritersLockNeitherStallsNorLosesSamples) {
  RawDb other(path());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
  // statement needed it.
  other.exec("BEGIN IMMEDIATE");
  // The lock is held across these calls: none of them waits for it.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(st_->WriteSys(i, 2));
  // All fifty rows are still in memory. This has to be read before raw() below, whose count
  // flushes the queue.
  EXPECT_EQ(st_->queued(), 50u);
  other.exec("COMMIT");
  EXPECT_EQ(raw().count("sys_samples"), 50);
  EXPECT_EQ(st_->queued(), 0u);
}

TEST_F(WriteQueue, FullDatabaseKeepsTheRowsAndLogsOncePerKindUntilItCanWriteAgain) {
  velora::testing::LogCapture log;
  // The id is fetched before the file is capped, because a new target needs a row of its own.
  auto id = st_->TargetID("gateway", "192.0.2.1");
  ASSERT_TRUE(id);
  // The database may not grow past the pages it has: a disk that is full.
  {
    // max_page_count belongs to a connection and not to the file, so it must be set on the store's
    // own connection; setting it through RawDb would not limit the store. SQLite does not go below
    // the present size, so 1 means "no further growth". The block ends the Conn, and with it the
    // lock it carries, before the store is used again.
    auto c = readConn(*st_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA max_page_count = 1"));
  }
  constexpr int kRows = 3000;
  // Each write reports success although the rows cannot reach the file; the error shows up in
  // Flush.
  for (int i = 0; i < kRows; ++i) ASSERT_FALSE(st_->WritePing(*id, 1ms, true));
  for (int attempt = 0; attempt < 5; ++attempt) {
    Error err = st_->Flush();
    ASSERT_TRUE(err) << "the capped database took every row";
    EXPECT_EQ(err.text(), "database or disk is full");
  }
  // A failed flush has to leave the whole batch queued and nothing of it in the table. Rows that
  // were both stored and kept would be written again by the next attempt.
  EXPECT_EQ(st_->queued(), static_cast<size_t>(kRows)) << "nothing dropped, nothing written twice";
  EXPECT_EQ(log.countStartingWith("store: "), 1) << "one line for five failures of one kind";
  EXPECT_EQ(log.count("store: 3000 samples wait to be written: database or disk is full"), 1);

  // Reads still answer, from what was written before.
  EXPECT_EQ(raw().count("ping_raw"), 0);

  {
    // Lifts the cap on the same connection that was limited.
    auto c = readConn(*st_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA max_page_count = 1073741823"));
  }
  // One more sample joins the 3000 that waited, which makes the kRows + 1 expected below.
  ASSERT_FALSE(st_->WritePing(*id, 2ms, true));
  EXPECT_FALSE(st_->Flush());
  // Opened without the store, so the count shows what the explicit Flush wrote and not a flush
  // made by the look itself.
  RawDb db(path());
  EXPECT_EQ(db.count("ping_raw"), kRows + 1);
  EXPECT_EQ(log.count("store: writing again; the samples kept meanwhile are written (0 dropped)"),
            1);
}

TEST_F(WriteQueue, BeyondItsBoundTheOldestSamplesGo) {
  velora::testing::LogCapture log;
  {
    auto c = readConn(*st_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA max_page_count = 1"));
  }
  // Ten rows more than the queue may hold, so exactly ten have to go.
  const int total = static_cast<int>(kMaxQueuedRows) + 10;
  // The value i serves as a serial number, which lets the final query tell which rows survived.
  for (int i = 0; i < total; ++i) ASSERT_FALSE(st_->WriteDNS(true, i));
  // An error is expected here, as the file is still capped.
  EXPECT_TRUE(st_->Flush());
  EXPECT_EQ(st_->queued(), kMaxQueuedRows);
  EXPECT_EQ(log.countStartingWith("store: the database has not been writable for too long"), 1);
  {
    auto c = readConn(*st_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA max_page_count = 1073741823"));
  }
  ASSERT_FALSE(st_->Flush());
  RawDb db(path());
  // Rows 0 to 9 were dropped, so the smallest value is 10 and the largest is total − 1. The count
  // equals the bound, so the survivors form one unbroken run at the new end.
  EXPECT_EQ(db.rows("SELECT COUNT(*), MIN(ms), MAX(ms) FROM dns_samples"),
            std::vector<std::string>{fmt::format("{}|10|{}", kMaxQueuedRows, total - 1)});
}

// A database still in rollback-journal form, read by someone else at the moment the
// agent opens it: the switch to WAL waits for the reader instead of failing the start.
TEST(StoreOpenBusy, WaitsForAReaderBeforeSwitchingToWAL) {
  // Declared first so that it is destroyed last, once the connections to the file inside it are
  // closed.
  TempDir dir;
  RawDb other(dir.file("agent.db"));
  other.exec("CREATE TABLE planted (id INTEGER PRIMARY KEY)");
  // A plain BEGIN locks nothing yet. The SELECT that follows takes the shared lock, and the open
  // transaction keeps it until the COMMIT in the thread.
  other.exec("BEGIN");
  ASSERT_EQ(other.rows("SELECT count(*) FROM planted"), std::vector<std::string>{"0"});
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  ManualClock clock;
  auto st = Store::Open(dir.file("agent.db"), clock);
  // Joined before the assertion: ASSERT_TRUE returns on failure, and destroying a thread that is
  // still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE((*st)->Close());
}

// An error from a migration is wrapped: its text carries the "store: migrate: " prefix and cause()
// still gives the bare SQLite message. A failed open has no such wrapping, so its cause is empty.
TEST(StoreOpenFailure, ReportsWhatWentWrong) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the path to open
    const char* want;
    const char* cause;  // the wrapped error; empty when there is none
  } cases[] = {
      {"folder missing", [](const TempDir& d) { return d.file("missing/agent.db"); },
       "unable to open database file", ""},
      {"incompatible older table",
       [](const TempDir& d) {
         // The temporary RawDb closes at the end of this statement, before the store opens the
         // same file.
         RawDb(d.file("agent.db")).exec("CREATE TABLE ping_raw (when_ms INTEGER)");
         return d.file("agent.db");
       },
       "store: migrate: no such column: ts", "no such column: ts"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = Store::Open(c.prepare(dir));
    // Stops here if the open succeeded, since the lines below read the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(r.error().cause().text(), c.cause) << c.name;
  }
}

using TargetIDs = StoreTest;

// The id belongs to the pair of kind and address: changing either one gives a new id, and
// repeating both gives the old one.
TEST_F(TargetIDs, SamePairSameIDOtherAddrNewID) {
  auto a = st_->TargetID("gateway", "192.0.2.1");
  auto b = st_->TargetID("gateway", "192.0.2.1");
  auto c = st_->TargetID("gateway", "192.0.2.254");
  auto d = st_->TargetID("isp_hop", "192.0.2.1");
  // All four are checked before any is dereferenced.
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*c, *a);
  EXPECT_NE(*d, *a);
  EXPECT_NE(*d, *c);
  // Four calls leave three rows, as the repeated pair added none.
  EXPECT_EQ(raw().count("targets"), 3);
}

// Each write lands in its table with exactly the stored form the readers expect.
TEST(Writes, ColumnMapping) {
  ManualClock clock;
  // The clock is not moved in this test, so each row stamped by the store carries exactly this
  // time.
  const std::string now = std::to_string(unixMs(clock.now()));
  // The expected text is the whole row as RawDb::rows prints it: columns joined by "|" and NULL
  // spelt out, so an empty text and a missing value look different. Durations are cut off and not
  // rounded when stored: 1999 ns becomes 1 µs, 999 ns becomes 0, and 1,999,999 ns of a speed test
  // becomes 1 ms.
  struct Case {
    const char* name;
    std::function<Error(Store&)> write;
    const char* select;
    std::string want;
  } cases[] = {
      {"ping 999ns truncates to 0us", [](Store& s) { return s.WritePing(7, 999ns, true); },
       "SELECT ts, target_id, rtt_us, ok FROM ping_raw", now + "|7|0|1"},
      {"ping 1999ns truncates to 1us", [](Store& s) { return s.WritePing(7, 1999ns, true); },
       "SELECT rtt_us, ok FROM ping_raw", "1|1"},
      {"lost ping drops its round trip", [](Store& s) { return s.WritePing(7, 250ms, false); },
       "SELECT rtt_us, ok FROM ping_raw", "NULL|0"},
      {"ping at a given time",
       [](Store& s) { return s.WritePingAt(fromUnixMs(1'700'000'000'123), 7, 12ms, true); },
       "SELECT ts, rtt_us FROM ping_raw", "1700000000123|12000"},
      {"trace hop that answered",
       [](Store& s) { return s.WriteTraceHop(3, 2, "198.51.100.1", 1500us, true); },
       "SELECT ts, target_id, hop_no, hop_ip, rtt_us, ok FROM trace_hops",
       now + "|3|2|198.51.100.1|1500|1"},
      {"silent trace hop keeps an empty address",
       [](Store& s) { return s.WriteTraceHop(3, 5, "", 1500us, false); },
       "SELECT hop_no, hop_ip, rtt_us, ok FROM trace_hops", "5||NULL|0"},
      {"wifi connected",
       [](Store& s) {
         return s.WriteWifi(true, "home", "aa:bb:cc:dd:ee:ff", -61, -95, 36, "5 GHz", 866.7);
       },
       "SELECT ts, connected, ssid, bssid, rssi, noise, channel, band, tx_rate_mbps FROM "
       "wifi_samples",
       now + "|1|home|aa:bb:cc:dd:ee:ff|-61|-95|36|5 GHz|866.7"},
      {"wifi disconnected keeps empty texts",
       [](Store& s) { return s.WriteWifi(false, "", "", 0, 0, 0, "", 0); },
       "SELECT connected, ssid, bssid, band FROM wifi_samples", "0|||"},
      {"dns failure keeps its time", [](Store& s) { return s.WriteDNS(false, 5000.5); },
       "SELECT ts, ok, ms FROM dns_samples", now + "|0|5000.5"},
      {"net", [](Store& s) { return s.WriteNet(12.5, 3.25); },
       "SELECT ts, rx_mbps, tx_mbps FROM net_samples", now + "|12.5|3.25"},
      {"sys", [](Store& s) { return s.WriteSys(45.5, 70.25); },
       "SELECT ts, cpu_pct, mem_pct FROM sys_samples", now + "|45.5|70.25"},
      {"udp window durations to us",
       [](Store& s) { return s.WriteUDPStats("eu-west", 50, 48, 20999ns, 35ms, 1999ns); },
       "SELECT ts, region, sent, recv, rtt_avg_us, rtt_p95_us, jitter_us FROM udp_stats",
       now + "|eu-west|50|48|20|35000|1"},
      {"speed test 1999999ns is 1ms",
       [](Store& s) {
         return s.WriteBWTest("eu-west", "down", 123456789, 1999999ns, 93.5, 12.5, 80.25);
       },
       "SELECT ts, region, dir, bytes, ms, mbps, idle_rtt_ms, loaded_rtt_ms FROM bw_tests",
       now + "|eu-west|down|123456789|1|93.5|12.5|80.25"},
      {"app check with its body read",
       [](Store& s) { return s.WriteAppHTTP(9, 1, 2, 3, 4, 5, 6, 7, 200, true); },
       "SELECT ts, target_id, dns_us, tcp_us, tls_us, lat_us, xfer_us, ttfb_us, ttlb_us, status, "
       "ok FROM app_http",
       now + "|9|1|2|3|4|5|6|7|200|1"},
      {"app check without a body: only transfer and last byte become NULL",
       [](Store& s) { return s.WriteAppHTTP(9, -1, -1, -1, -1, -1, -1, -1, 0, false); },
       "SELECT dns_us, tcp_us, tls_us, lat_us, xfer_us, ttfb_us, ttlb_us, status, ok FROM app_http",
       "-1|-1|-1|-1|NULL|-1|NULL|0|0"},
  };
  for (const auto& c : cases) {
    // A new database for each case, so the selects need no WHERE and find a single row.
    TempDir dir;
    auto st = Store::Open(dir.file("agent.db"), clock);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_FALSE(c.write(**st)) << c.name;
    // Handing over the store matters: without the flush it brings, the row could still be waiting
    // in the queue.
    EXPECT_EQ(RawDb(dir.file("agent.db"), *st).rows(c.select), std::vector<std::string>{c.want})
        << c.name;
    EXPECT_FALSE((*st)->Close());
  }
}

using Closed = StoreTest;

TEST_F(Closed, EveryCallAfterCloseFailsWithTheClosedError) {
  ASSERT_FALSE(st_->Close());
  // Calls that return a Result are reduced to their Error so that all fit one signature.
  struct Case {
    const char* name;
    std::function<Error(Store&)> call;
  } cases[] = {
      {"TargetID", [](Store& s) { return s.TargetID("gateway", "192.0.2.1").error(); }},
      {"WritePing", [](Store& s) { return s.WritePing(1, 1ms, true); }},
      {"WriteTraceHop", [](Store& s) { return s.WriteTraceHop(1, 1, "", 0ns, false); }},
      {"WriteWifi", [](Store& s) { return s.WriteWifi(true, "", "", 0, 0, 0, "", 0); }},
      {"WriteDNS", [](Store& s) { return s.WriteDNS(true, 1); }},
      {"WriteNet", [](Store& s) { return s.WriteNet(1, 1); }},
      {"WriteSys", [](Store& s) { return s.WriteSys(1, 1); }},
      {"WriteUDPStats", [](Store& s) { return s.WriteUDPStats("eu", 1, 1, 0ns, 0ns, 0ns); }},
      {"WriteBWTest", [](Store& s) { return s.WriteBWTest("eu", "up", 1, 1s, 1, 1, 1); }},
      {"WriteAppHTTP", [](Store& s) { return s.WriteAppHTTP(1, 0, 0, 0, 0, 0, 0, 0, 200, true); }},
      {"RaiseEvent", [](Store& s) { return s.RaiseEvent("isp_loss", "bad", "t", "d").error(); }},
      {"ClearEvent", [](Store& s) { return s.ClearEvent("isp_loss").error(); }},
      {"LogEvent", [](Store& s) { return s.LogEvent("gateway_changed", "info", "t", "d"); }},
      {"ActiveEvent", [](Store& s) { return s.ActiveEvent("isp_loss").error(); }},
      {"EventsSince", [](Store& s) { return s.EventsSince(SysTime{}).error(); }},
      {"RecentEvents", [](Store& s) { return s.RecentEvents(5).error(); }},
      {"Retain", [](Store& s) { return s.Retain(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(*st_).text(), kErrClosed) << c.name;
  // The second close must report success; TearDown closes the store once more after this.
  EXPECT_FALSE(st_->Close()) << "closing twice";
}

using Concurrency = StoreTest;

TEST_F(Concurrency, ParallelWritersLoseNothing) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. A later error overwrites an earlier one, which is
  // enough to make the test fail.
  std::vector<Error> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread registers a target of its own, so the creation of targets runs in parallel as
      // well.
      auto id = st_->TargetID("app_" + std::to_string(t), "https://example.test/");
      if (!id) {
        errs[t] = id.error();
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        if (auto err = st_->WritePing(*id, 1ms, true)) errs[t] = err;
        if (auto err = st_->WriteDNS(true, i)) errs[t] = err;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();

  // Given the store, so samples still queued are written before they are counted.
  RawDb db(path(), st_);
  EXPECT_EQ(db.count("ping_raw"), kThreads * kEach);
  EXPECT_EQ(db.count("dns_samples"), kThreads * kEach);
  // Each thread must have received a different id; two sharing one would lower this count while
  // the row totals stayed right.
  EXPECT_EQ(db.rows("SELECT COUNT(DISTINCT target_id) FROM ping_raw"),
            std::vector<std::string>{std::to_string(kThreads)});
}

// Shutdown closes the store while loops still write: each write either lands or fails with
// the closed error, and every write that reported success is on disk.
TEST_F(Concurrency, CloseWhileWritersRun) {
  constexpr int kThreads = 3;
  std::atomic<int> landed{0};
  std::vector<std::string> unexpected;
  std::mutex unexpectedMu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto err = st_->WritePing(1, 1ms, true);
        if (!err) {
          // Counted only after the store has accepted the sample, so the total is what the file
          // must hold at the end.
          ++landed;
          continue;
        }
        // The closed error is the expected way out of the loop. Any other text is kept for the
        // check below, and the thread stops in either case.
        if (err.text() != kErrClosed) {
          std::lock_guard lk(unexpectedMu);
          unexpected.push_back(err.text());
        }
        return;
      }
    });
  }
  while (landed < 100) std::this_thread::yield();
  // Called while the writers are still looping. It is also what ends them, since their loops stop
  // at the first failed write.
  ASSERT_FALSE(st_->Close());
  // After the joins no thread touches landed or unexpected, so both are read without the lock.
  for (auto& th : threads) th.join();
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // The store is closed by now, and RawDb ignores the result of its flush, so the count shows what
  // Close itself left on disk. A sample accepted but still queued when the store closed would make
  // it too low.
  EXPECT_EQ(raw().count("ping_raw"), landed.load());
}

}  // namespace
}  // namespace velora::store::testing
