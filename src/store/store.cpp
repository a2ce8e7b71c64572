#include "store/store.h"

#include <sqlite3.h>

#include "base/log.h"
#include "base/thread.h"
#include "store/reads.h"
#include "store/selfload.h"

namespace velora::store {
namespace {

// The whole schema. It runs at every open: each object is created only when missing, so an
// existing database keeps its tables and rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS targets (
  id   INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  addr TEXT NOT NULL,
  UNIQUE (kind, addr)
);

CREATE TABLE IF NOT EXISTS ping_raw (
  ts        INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  rtt_us    INTEGER,
  ok        INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ping_ts ON ping_raw (ts);
CREATE INDEX IF NOT EXISTS idx_ping_tgt ON ping_raw (target_id, ts);

CREATE TABLE IF NOT EXISTS trace_hops (
  ts        INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  hop_no    INTEGER NOT NULL,
  hop_ip    TEXT,
  rtt_us    INTEGER,
  ok        INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trace_ts ON trace_hops (ts);

CREATE TABLE IF NOT EXISTS wifi_samples (
  ts           INTEGER NOT NULL,
  connected    INTEGER NOT NULL,
  ssid         TEXT,
  bssid        TEXT,
  rssi         INTEGER,
  noise        INTEGER,
  channel      INTEGER,
  band         TEXT,
  tx_rate_mbps REAL
);
CREATE INDEX IF NOT EXISTS idx_wifi_ts ON wifi_samples (ts);

CREATE TABLE IF NOT EXISTS dns_samples (
  ts INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  ms REAL
);
CREATE INDEX IF NOT EXISTS idx_dns_ts ON dns_samples (ts);

CREATE TABLE IF NOT EXISTS net_samples (
  ts      INTEGER NOT NULL,
  rx_mbps REAL NOT NULL,
  tx_mbps REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_net_ts ON net_samples (ts);

CREATE TABLE IF NOT EXISTS sys_samples (
  ts      INTEGER NOT NULL,
  cpu_pct REAL NOT NULL,
  mem_pct REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sys_ts ON sys_samples (ts);

CREATE TABLE IF NOT EXISTS udp_stats (
  ts         INTEGER NOT NULL,
  region     TEXT NOT NULL,
  sent       INTEGER,
  recv       INTEGER,
  rtt_avg_us INTEGER,
  rtt_p95_us INTEGER,
  jitter_us  INTEGER
);
CREATE INDEX IF NOT EXISTS idx_udp_ts ON udp_stats (ts);

CREATE TABLE IF NOT EXISTS bw_tests (
  ts            INTEGER NOT NULL,
  region        TEXT NOT NULL,
  dir           TEXT NOT NULL,
  bytes         INTEGER,
  ms            INTEGER,
  mbps          REAL,
  idle_rtt_ms   REAL,
  loaded_rtt_ms REAL
);

CREATE TABLE IF NOT EXISTS app_http (
  ts        INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  dns_us    INTEGER,
  tcp_us    INTEGER,
  tls_us    INTEGER,
  lat_us    INTEGER,
  xfer_us   INTEGER,
  ttfb_us   INTEGER,
  ttlb_us   INTEGER,
  status    INTEGER,
  ok        INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_apphttp ON app_http (target_id, ts);

CREATE TABLE IF NOT EXISTS rollup_1m (
  ts_min     INTEGER NOT NULL,
  target_id  INTEGER NOT NULL,
  rtt_min_us INTEGER,
  rtt_avg_us INTEGER,
  rtt_max_us INTEGER,
  sent       INTEGER NOT NULL,
  lost       INTEGER NOT NULL,
  UNIQUE (ts_min, target_id)
);

CREATE TABLE IF NOT EXISTS events (
  id         INTEGER PRIMARY KEY,
  ts         INTEGER NOT NULL,
  kind       TEXT NOT NULL,
  severity   TEXT NOT NULL,
  title      TEXT NOT NULL,
  detail     TEXT,
  cleared_ts INTEGER
);
CREATE INDEX IF NOT EXISTS idx_events_kind ON events (kind, cleared_ts);

-- The figure an active event's detail names at its worst (higher is worse), so that the
-- detail is replaced only by a worse one, across restarts too. Kept while the event is
-- active; its clear deletes it.
CREATE TABLE IF NOT EXISTS event_worst (
  event_id INTEGER PRIMARY KEY,
  worst    REAL NOT NULL
);
)sql";

// The pages SQLite keeps in memory per connection, in KiB when negative: the page's reads
// and the writer's inserts touch the last hours of a few tables, which this holds; the
// default (2 MB) only fills with pages of old days that a report read once.
constexpr const char* kCacheSize = "PRAGMA cache_size = -512;";

// The busy timeout first: switching a database to WAL needs it to itself, and a reader
// that has it open at that moment (a report, a look with the sqlite3 shell) must make the
// open wait, not fail.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;";

// Holds the handle until the store takes it over; SQLite hands one back even when opening
// fails, and it must be closed either way.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

int64_t micros(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// A round trip only means something for an answered probe.
Arg rttArg(Duration rtt, bool ok) {
  return ok ? Arg(micros(rtt)) : Arg(nullptr);
}

}  // namespace

int64_t nowMS(const Clock& clock) {
  return unixMs(clock.now());
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, const Clock& clock) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return sqliteError(db.get());

  // From here the store owns the handle: every failing return below closes it.
  std::shared_ptr<Store> st(new Store(db.release(), clock));
  {
    auto c = st->conn();
    if (!c) return c.error();
    if (auto err = c->execScript(kPragmas)) return err;
    if (auto err = c->execScript(kCacheSize)) return err;
    if (auto err = c->execScript(kSchema)) return Error::wrap("store: migrate: ", err);
    if (auto err = c->execScript(kReadIndexes)) return Error::wrap("store: migrate: ", err);
  }
  return st;
}

Result<std::shared_ptr<Store>> Store::OpenReadOnly(const std::string& path, const Clock& clock) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return sqliteError(db.get());
  std::shared_ptr<Store> st(new Store(db.release(), clock));
  {
    auto c = st->conn();
    if (!c) return c.error();
    if (auto err = c->execScript("PRAGMA busy_timeout = 5000; PRAGMA query_only = 1;")) return err;
    if (auto err = c->execScript(kCacheSize)) return err;
    // A file that is not a database fails here rather than at the first query.
    if (auto r = c->exec("SELECT count(*) FROM sqlite_master"); !r) return r.error();
  }
  return st;
}

Store::Store(sqlite3* db, const Clock& clock)
    : db_(db),
      clock_(&clock),
      selfLoad_(std::make_shared<SelfLoadWindows>()),
      writer_([this] { writerLoop(); }) {}

Store::~Store() {
  (void)Close();
}

Error Store::Close() {
  if (writer_.joinable()) {
    {
      std::lock_guard lk(queueMu_);
      stopWriter_ = true;
    }
    queueCv_.notify_all();
    writer_.join();
  }
  {
    std::lock_guard lk(queueMu_);
    closed_ = true;
  }
  // The last samples handed in, written before the connection goes.
  if (auto c = rawConn()) {
    if (auto err = writeQueued(*c))
      logf("store: samples could not be written before closing: {}", err.text());
  }
  std::lock_guard lk(mu_);
  if (!db_) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  stmts_.clear();
  if (sqlite3_close(db) != SQLITE_OK) {
    // Only an unfinalised statement keeps the handle busy; let SQLite finish closing it
    // once that statement goes, and report why it could not close at once.
    Error err = sqliteError(db);
    sqlite3_close_v2(db);
    return err;
  }
  return {};
}

Result<Conn> Store::rawConn() {
  std::unique_lock lk(mu_);
  if (!db_) return Error(kErrClosed);
  return Conn(std::move(lk), db_, &stmts_);
}

Result<Conn> Store::conn() {
  auto c = rawConn();
  if (!c) return c;
  bool write = false;
  {
    std::lock_guard lk(queueMu_);
    write = !queue_.empty() && !failing_;
  }
  // A failure is logged by writeQueued, and the rows wait for the writer's next attempt;
  // the caller's own statement goes ahead either way.
  if (write) (void)writeQueued(*c);
  return c;
}

Error Store::Flush() {
  auto c = rawConn();
  if (!c) return c.error();
  return writeQueued(*c);
}

size_t Store::queued() {
  std::lock_guard lk(queueMu_);
  return queue_.size();
}

Error Store::queueRow(const char* sql, Args args) {
  bool first = false;
  {
    std::lock_guard lk(queueMu_);
    if (closed_) return Error(kErrClosed);
    if (queue_.size() >= kMaxQueuedRows) {
      queue_.pop_front();
      ++dropped_;
      throttle_.line("drop", fmt::format("store: the database has not been writable for too "
                                         "long; {} samples dropped so far, the oldest first",
                                         dropped_));
    }
    first = queue_.empty();
    queue_.push_back(QueuedRow{sql, std::move(args)});
  }
  if (first) queueCv_.notify_one();
  return {};
}

Error Store::writeQueued(Conn& c) {
  std::deque<QueuedRow> rows;
  {
    std::lock_guard lk(queueMu_);
    rows.swap(queue_);
  }
  if (rows.empty()) return {};

  Error err;
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) {
    err = begun.error();
  } else {
    for (const auto& row : rows) {
      if (auto r = c.exec(row.sql, row.args); !r) {
        err = r.error();
        break;
      }
    }
    if (!err)
      if (auto done = c.exec("COMMIT"); !done) err = done.error();
    // SQLite rolls some failures back by itself; end the transaction if it did not.
    if (err && sqlite3_get_autocommit(c.handle()) == 0) (void)c.exec("ROLLBACK");
  }

  std::lock_guard lk(queueMu_);
  if (err) {
    // Back to the front of the queue, ahead of the rows handed in meanwhile.
    for (auto& r : queue_) rows.push_back(std::move(r));
    queue_.swap(rows);
    while (queue_.size() > kMaxQueuedRows) {
      queue_.pop_front();
      ++dropped_;
    }
    failing_ = true;
    throttle_.line(err.text(), fmt::format("store: {} samples wait to be written: {}",
                                           queue_.size(), err.text()));
  } else if (failing_) {
    failing_ = false;
    logf("store: writing again; the samples kept meanwhile are written ({} dropped)", dropped_);
  }
  return err;
}

void Store::writerLoop() {
  nameThisThread("vl-store");
  std::unique_lock lk(queueMu_);
  for (;;) {
    queueCv_.wait(lk, [&] { return stopWriter_ || !queue_.empty(); });
    if (stopWriter_) return;
    // Let the samples of the next moments join this transaction; after a failure, wait a
    // little longer before the next attempt.
    const Duration delay = failing_ ? std::chrono::seconds(1) : kWriteDelay;
    if (queueCv_.wait_for(lk, delay, [&] { return stopWriter_; })) return;
    lk.unlock();
    if (auto c = rawConn()) (void)writeQueued(*c);
    lk.lock();
  }
}

Result<int64_t> Store::TargetID(std::string_view kind, std::string_view addr) {
  auto c = conn();
  if (!c) return c.error();
  if (auto r = c->exec("INSERT OR IGNORE INTO targets (kind, addr) VALUES (?, ?)", {kind, addr});
      !r)
    return r.error();
  int64_t id = 0;
  auto found = c->queryRow("SELECT id FROM targets WHERE kind = ? AND addr = ?", {kind, addr},
                           [&](const Row& row) {
                             id = row.int64(0);
                             return Error{};
                           });
  if (!found) return found.error();
  if (!*found)
    return Error("store: target " + std::string(kind) + " " + std::string(addr) +
                 " vanished after insert");
  return id;
}

Error Store::WritePing(int64_t targetID, Duration rtt, bool ok) {
  return WritePingAt(clock_->now(), targetID, rtt, ok);
}

Error Store::WritePingAt(SysTime at, int64_t targetID, Duration rtt, bool ok) {
  return queueRow("INSERT INTO ping_raw (ts, target_id, rtt_us, ok) VALUES (?, ?, ?, ?)",
                  {unixMs(at), targetID, rttArg(rtt, ok), ok});
}

Error Store::WriteTraceHop(int64_t targetID, int hopNo, std::string_view hopIP, Duration rtt,
                           bool ok) {
  return queueRow(
      "INSERT INTO trace_hops (ts, target_id, hop_no, hop_ip, rtt_us, ok) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {nowMs(), targetID, hopNo, hopIP, rttArg(rtt, ok), ok});
}

Error Store::WriteWifi(bool connected, std::string_view ssid, std::string_view bssid, int rssi,
                       int noise, int channel, std::string_view band, double txRateMbps) {
  return queueRow(
      "INSERT INTO wifi_samples "
      "(ts, connected, ssid, bssid, rssi, noise, channel, band, tx_rate_mbps) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {nowMs(), connected, ssid, bssid, rssi, noise, channel, band, txRateMbps});
}

Error Store::WriteDNS(bool ok, double ms) {
  return queueRow("INSERT INTO dns_samples (ts, ok, ms) VALUES (?, ?, ?)", {nowMs(), ok, ms});
}

Error Store::WriteNet(double rxMbps, double txMbps) {
  return queueRow("INSERT INTO net_samples (ts, rx_mbps, tx_mbps) VALUES (?, ?, ?)",
                  {nowMs(), rxMbps, txMbps});
}

Error Store::WriteSys(double cpuPct, double memPct) {
  return queueRow("INSERT INTO sys_samples (ts, cpu_pct, mem_pct) VALUES (?, ?, ?)",
                  {nowMs(), cpuPct, memPct});
}

Error Store::WriteUDPStats(std::string_view region, int sent, int recv, Duration rttAvg,
                           Duration rttP95, Duration jitter) {
  return queueRow(
      "INSERT INTO udp_stats (ts, region, sent, recv, rtt_avg_us, rtt_p95_us, jitter_us) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {nowMs(), region, sent, recv, micros(rttAvg), micros(rttP95), micros(jitter)});
}

Error Store::WriteBWTest(std::string_view region, std::string_view dir, int64_t bytes,
                         Duration transfer, double mbps, double idleRttMs, double loadedRttMs) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(transfer).count();
  return queueRow(
      "INSERT INTO bw_tests "
      "(ts, region, dir, bytes, ms, mbps, idle_rtt_ms, loaded_rtt_ms) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {nowMs(), region, dir, bytes, ms, mbps, idleRttMs, loadedRttMs});
}

Error Store::WriteAppHTTP(int64_t targetID, int64_t dnsUs, int64_t tcpUs, int64_t tlsUs,
                          int64_t latUs, int64_t xferUs, int64_t ttfbUs, int64_t ttlbUs, int status,
                          bool ok) {
  // Callers pass -1 for a body that was not read; only those two phases depend on it.
  auto measured = [](int64_t us) { return us < 0 ? Arg(nullptr) : Arg(us); };
  return queueRow(
      "INSERT INTO app_http "
      "(ts, target_id, dns_us, tcp_us, tls_us, lat_us, xfer_us, ttfb_us, ttlb_us, "
      "status, ok) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {nowMs(), targetID, dnsUs, tcpUs, tlsUs, latUs, measured(xferUs), ttfbUs, measured(ttlbUs),
       status, ok});
}

}  // namespace velora::store
