#include "store/store.h"

#include <sqlite3.h>

namespace velora::store {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kRawPingAgeMs = milliseconds(48h).count();
constexpr int64_t kDayMs = milliseconds(24h).count();

// Pruned after the roll-up, in this order; events keep every active row.
struct Prune {
  const char* sql;
  int64_t ageMs;
};
constexpr Prune kPrunes[] = {
    {"DELETE FROM trace_hops WHERE ts < ?", 7 * kDayMs},
    {"DELETE FROM wifi_samples WHERE ts < ?", 30 * kDayMs},
    {"DELETE FROM sys_samples WHERE ts < ?", 30 * kDayMs},
    {"DELETE FROM dns_samples WHERE ts < ?", 30 * kDayMs},
    {"DELETE FROM net_samples WHERE ts < ?", 30 * kDayMs},
    {"DELETE FROM app_http WHERE ts < ?", 30 * kDayMs},
    {"DELETE FROM udp_stats WHERE ts < ?", 90 * kDayMs},
    {"DELETE FROM rollup_1m WHERE ts_min < ?", 90 * kDayMs},
    {"DELETE FROM events WHERE cleared_ts IS NOT NULL AND ts < ?", 180 * kDayMs},
};

}  // namespace

Error Store::Retain() {
  return RetainAt(clock_->now());
}

Error Store::RetainAt(SysTime now) {
  const int64_t nowMsValue = unixMs(now);
  // Raw pings go a whole minute at a time: a minute split by the cut-off would be summed from
  // its first part only, and its later rows deleted next run without ever being counted.
  int64_t cutoff = nowMsValue - kRawPingAgeMs;
  cutoff -= ((cutoff % kMinuteMs) + kMinuteMs) % kMinuteMs;

  {
    // Summary and deletion are one transaction under one hold of the connection: no sample
    // can arrive between them and be deleted without being counted, and a run that ends
    // half-way (a crash, a full disk) leaves neither, so no minute is ever both rolled up
    // and still raw.
    auto c = conn();
    if (!c) return c.error();
    if (auto b = c->exec("BEGIN IMMEDIATE"); !b) return b.error();
    Error err;
    // A minute that already has a roll-up row keeps it, so a run repeated after a failure
    // never counts a minute twice.
    auto r = c->exec(
        "INSERT OR IGNORE INTO rollup_1m "
        "(ts_min, target_id, rtt_min_us, rtt_avg_us, rtt_max_us, sent, lost) "
        "SELECT (ts / 60000) * 60000, target_id,"
        " MIN(CASE WHEN ok = 1 THEN rtt_us END),"
        " AVG(CASE WHEN ok = 1 THEN rtt_us END),"
        " MAX(CASE WHEN ok = 1 THEN rtt_us END),"
        " COUNT(*),"
        " COUNT(*) - SUM(CASE WHEN ok = 1 THEN 1 ELSE 0 END) "
        "FROM ping_raw WHERE ts < ? GROUP BY 1, 2",
        {cutoff});
    if (!r) err = r.error();
    if (!err)
      if (auto d = c->exec("DELETE FROM ping_raw WHERE ts < ?", {cutoff}); !d) err = d.error();
    if (!err)
      if (auto done = c->exec("COMMIT"); !done) err = done.error();
    if (err) {
      if (sqlite3_get_autocommit(c->handle()) == 0) (void)c->exec("ROLLBACK");
      return err;
    }
  }

  for (const auto& p : kPrunes) {
    auto c = conn();
    if (!c) return c.error();
    if (auto r = c->exec(p.sql, {nowMsValue - p.ageMs}); !r) return r.error();
  }

  auto c = conn();
  if (!c) return c.error();
  return c->exec("PRAGMA wal_checkpoint(TRUNCATE)").error();
}

}  // namespace velora::store
