#pragma once

// Shared by the store's read queries (statistics, series, hop table); not for other
// subsystems.

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/query.h"
#include "store/store.h"

namespace velora::store {

// Indexes beside the schema's own, for the read queries over long windows: the ping series
// read round trips from the index instead of visiting every row, and a hop table reads one
// target's rounds instead of every trace in the window. Created when missing at every open
// (velora-bench-store shows what each saves).
inline constexpr const char* kReadIndexes =
    "CREATE INDEX IF NOT EXISTS idx_ping_tgt_rtt ON ping_raw (target_id, ts, ok, rtt_us);"
    "CREATE INDEX IF NOT EXISTS idx_trace_tgt ON trace_hops (target_id, ts);";

// The store's connection, held under its lock until the returned object goes. Never hold
// it while calling another store operation: the lock is not recursive.
Result<Conn> readConn(Store& st);

// The ping samples of one target kind since a start, as rows (ts, sent, ok, rtt) where rtt
// is the sum of the answered round trips in microseconds: raw samples one by one, and for
// older history the minute roll-ups. Takes the arguments kind, start, kind, start.
//
// Each minute is read from one source only. Retention rolls whole minutes up, so normally
// every minute is wholly raw or wholly rolled up; a database written by an older build
// (whose cut-off split a minute) or a retention run that failed between its roll-up and its
// delete can leave a minute in both. A roll-up therefore counts only for minutes before the
// minute of the oldest raw sample still stored.
std::string pingRowsSQL();

}  // namespace velora::store
