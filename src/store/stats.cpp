/*
 * Answers window questions about the stored samples with SQL aggregates and folds the rows into
 * small result structs. The usual path turns the start into Unix milliseconds, appends the
 * condition from st.exclude where self-load must stay out, runs the query through aggregate, and
 * lets a row callback fill a local result that is returned once the error has been checked.
 * PingStats also reads the minute roll-ups through pingRowsSQL, while the other ping queries read
 * only ping_raw. InetStats and SpikeStats run a query per DNS anchor and pick the best one.
 * Nothing is kept here between calls.
 */
#include "store/stats.h"

#include <algorithm>
#include <cmath>

#include "store/reads.h"

namespace velora::store {

// Store::conn first writes the queued samples unless the last write failed, so a statistic
// normally sees rows handed in just before it. The Conn carries the store's lock, so other users
// of the connection wait while it lives.
Result<Conn> readConn(Store& st) {
  return st.conn();
}

// Both halves yield the same columns, with rtt as a sum, so that a caller can add raw pings and
// minutes alike. A roll-up with 60 sent, 3 lost and a mean of 20000 us becomes sent 60, ok 57, rtt
// 1140000. Roll-ups count only before the minute of the oldest raw ping, so no minute is counted
// twice; with ping_raw empty the limit is the largest int64 and lets them all in. The placeholders
// are kind, start, kind, start.
std::string pingRowsSQL() {
  return "SELECT p.ts AS ts, 1 AS sent, p.ok AS ok,"
         " CASE WHEN p.ok = 1 THEN p.rtt_us ELSE 0 END AS rtt"
         " FROM ping_raw p"
         " WHERE p.target_id IN (SELECT id FROM targets WHERE kind = ?) AND p.ts >= ?"
         " UNION ALL"
         " SELECT r.ts_min, r.sent, r.sent - r.lost, COALESCE(r.rtt_avg_us, 0) * (r.sent - r.lost)"
         " FROM rollup_1m r"
         " WHERE r.target_id IN (SELECT id FROM targets WHERE kind = ?) AND r.ts_min >= ?"
         " AND r.ts_min < COALESCE((SELECT MIN(ts) / 60000 * 60000 FROM ping_raw),"
         " 9223372036854775807)";
}

namespace {

// The query's own arguments followed by those of its self-load condition.
Args withExclusion(Args args, const Exclusion& ex) {
  // Placeholders bind by position, so the exclusion's SQL must come after every other placeholder
  // of the query, just as its values come last here.
  for (int64_t v : ex.args) args.emplace_back(v);
  return args;
}

Duration micros(double us) {
  return std::chrono::microseconds(static_cast<int64_t>(std::trunc(us)));
}

int toInt(int64_t v) {
  return static_cast<int>(v);
}

// Reads one aggregate row; an aggregate without GROUP BY always yields exactly one.
Error aggregate(Store& st, const std::string& sql, const Args& args, const RowFunc& fn) {
  auto c = readConn(st);
  if (!c) return c.error();
  // A query without a row is not an error: the callback does not run and the caller's variables
  // keep their initial values. BWCapacity and the region lookup in UDPStats, which are not
  // aggregates, depend on this.
  return c->queryRow(sql, args, fn).error();
}

}  // namespace

// The mean is the summed round trips over the answered count, so a roll-up weighs as much as the
// pings behind it: 10 answers at 20 ms and 30 at 40 ms give 35 ms, not 30. With no answer SQLite
// divides by zero, which yields NULL, and AvgRTT stays 0.
Result<LossStat> PingStats(Store& st, std::string_view kind, SysTime start) {
  const int64_t from = unixMs(start);
  auto ex = st.exclude("p.ts");
  LossStat out;
  auto err = aggregate(st,
                       "SELECT COALESCE(SUM(p.sent), 0), COALESCE(SUM(p.ok), 0),"
                       " CAST(SUM(p.rtt) AS REAL) / SUM(p.ok) FROM (" +
                           pingRowsSQL() + ") p WHERE 1 = 1" + ex.sql,
                       withExclusion({kind, from, kind, from}, ex), [&](const Row& r) {
                         out.Sent = toInt(r.int64(0));
                         out.Recv = toInt(r.int64(1));
                         if (auto mean = r.optReal(2)) out.AvgRTT = micros(*mean);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

Result<LossStat> PingStatsKinds(Store& st, const std::vector<std::string>& kinds, SysTime start) {
  // No kinds means zero counts, without a query.
  if (kinds.empty()) return LossStat{};
  std::string placeholders;
  Args args;
  for (const auto& k : kinds) {
    // One placeholder per kind, so three kinds give "?, ?, ?". The kinds are bound first, then the
    // start, in the order the SQL names them.
    placeholders += placeholders.empty() ? "?" : ", ?";
    args.emplace_back(k);
  }
  args.emplace_back(unixMs(start));
  auto ex = st.exclude("p.ts");
  LossStat out;
  auto err = aggregate(st,
                       "SELECT COUNT(*), COALESCE(SUM(p.ok), 0),"
                       " AVG(CASE WHEN p.ok = 1 THEN p.rtt_us END)"
                       " FROM ping_raw p WHERE p.target_id IN"
                       " (SELECT id FROM targets WHERE kind IN (" +
                           placeholders + ")) AND p.ts >= ?" + ex.sql,
                       withExclusion(std::move(args), ex), [&](const Row& r) {
                         out.Sent = toInt(r.int64(0));
                         out.Recv = toInt(r.int64(1));
                         if (auto mean = r.optReal(2)) out.AvgRTT = micros(*mean);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

Result<LossStat> InetStats(Store& st, SysTime start) {
  std::optional<LossStat> best;
  Duration rttSum{0};
  int64_t answering = 0;
  for (auto anchor : kDNSAnchors) {
    auto s = PingStats(st, kindName(anchor), start);
    if (!s) return s.error();
    // An anchor without samples has a LossPct of 0 and would win over measured ones, hence the
    // check on Sent. On a tie the earlier anchor stays.
    if (s->Sent > 0 && (!best || s->LossPct() < best->LossPct())) best = *s;
    if (s->Recv > 0) {
      // The anchors' means count equally, however many pings lie behind them: 10 ms and 30 ms
      // average to 20 ms.
      rttSum += s->AvgRTT;
      ++answering;
    }
  }
  LossStat out;
  if (best) {
    out.Sent = best->Sent;
    out.Recv = best->Recv;
  }
  // Every anchor that answered tells something about the round trip, even the lossier ones.
  if (answering > 0) out.AvgRTT = rttSum / answering;
  return out;
}

// Round trips of 20, 26 and 23 ms give (6 + 3) / 2 = 4.5 ms. The rows must arrive in time order
// for neighbours to be compared. Lost pings are skipped, so the answers on either side of a loss
// form a pair. Fewer than two answers give 0.
Result<double> PingJitterMS(Store& st, std::string_view kind, SysTime start) {
  auto ex = st.exclude("p.ts");
  auto c = readConn(st);
  if (!c) return c.error();
  std::optional<double> prev;
  double sum = 0;
  int64_t diffs = 0;
  auto err = c->query(
      "SELECT p.rtt_us FROM ping_raw p"
      " WHERE p.target_id IN (SELECT id FROM targets WHERE kind = ?) AND p.ok = 1 AND p.ts >= ?" +
          ex.sql + " ORDER BY p.ts",
      withExclusion({kind, unixMs(start)}, ex), [&](const Row& r) -> Error {
        if (r.isNull(0)) return Error("store: jitter: answered sample without a round trip");
        double ms = double(r.int64(0)) / 1000.0;
        if (prev) {
          sum += std::fabs(ms - *prev);
          ++diffs;
        }
        prev = ms;
        return {};
      });
  if (err) return err;
  return diffs == 0 ? 0.0 : sum / double(diffs);
}

// The column is in microseconds, so a threshold of 100 ms is bound as 100000, and a ping of
// exactly 100 ms is no spike. Pct is the share of answered pings: 5 spikes in 200 answers are 2.5.
Result<SpikeStat> SpikeStats(Store& st, SysTime start, double thresholdMS) {
  const int64_t from = unixMs(start);
  std::optional<SpikeStat> best;
  for (auto anchor : kDNSAnchors) {
    const std::string kind(kindName(anchor));
    auto ex = st.exclude("p.ts");
    int64_t count = 0, spikes = 0;
    std::optional<int64_t> maxUs;
    auto err =
        aggregate(st,
                  "SELECT COUNT(*), COALESCE(SUM(CASE WHEN p.rtt_us > ? THEN 1 ELSE 0 END), 0),"
                  " MAX(p.rtt_us) FROM ping_raw p"
                  " WHERE p.target_id IN (SELECT id FROM targets WHERE kind = ?) AND p.ok = 1"
                  " AND p.ts >= ?" +
                      ex.sql,
                  withExclusion({thresholdMS * 1000.0, kind, from}, ex), [&](const Row& r) {
                    count = r.int64(0);
                    spikes = r.int64(1);
                    maxUs = r.optInt64(2);
                    return Error{};
                  });
    if (err) return err;
    // An anchor that never answered must not win with zero spikes, and the division below needs a
    // count above 0.
    if (count == 0) continue;
    SpikeStat s;
    s.Samples = toInt(count);
    s.Pct = 100.0 * double(spikes) / double(count);
    s.MaxMS = maxUs ? double(*maxUs) / 1000.0 : 0.0;
    // MaxMS travels with the chosen anchor, so a higher peak on another anchor does not show.
    if (!best || s.Pct < best->Pct) best = s;
  }
  return best.value_or(SpikeStat{});
}

// Integer division of ts groups the pings by minute, and a minute without answers adds no value.
// Samples taken under the agent's own load are included.
Result<double> PingQuietMS(Store& st, std::string_view kind, SysTime start, double q) {
  auto c = readConn(st);
  if (!c) return c.error();
  std::vector<double> means;
  auto err = c->query(
      "SELECT AVG(p.rtt_us) / 1000.0 FROM ping_raw p"
      " WHERE p.target_id IN (SELECT id FROM targets WHERE kind = ?) AND p.ok = 1 AND p.ts >= ?"
      " GROUP BY p.ts / 60000",
      {kind, unixMs(start)}, [&](const Row& r) {
        if (auto m = r.optReal(0)) means.push_back(*m);
        return Error{};
      });
  if (err) return err;
  if (means.empty()) return 0.0;
  std::sort(means.begin(), means.end());
  const auto n = static_cast<int64_t>(means.size());
  // The index is rounded down without interpolation: 10 minutes and q = 0.25 give 9 * 0.25 = 2.25,
  // so index 2, the third smallest mean. The clamp keeps a q outside 0 to 1 within the list.
  auto idx = static_cast<int64_t>(double(n - 1) * q);
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return means[static_cast<size_t>(idx)];
}

Result<WifiWindow> WifiStats(Store& st, SysTime start) {
  WifiWindow out;
  auto err = aggregate(st,
                       "SELECT COUNT(*), AVG(connected),"
                       " AVG(CASE WHEN connected = 1 AND rssi < 0 THEN rssi END),"
                       " AVG(CASE WHEN connected = 1 AND noise != 0 THEN noise END)"
                       " FROM wifi_samples WHERE ts >= ?",
                       {unixMs(start)}, [&](const Row& r) {
                         out.Samples = toInt(r.int64(0));
                         // Connected means at least half of the samples were: 3 of 6 is enough.
                         // Without samples the average is NULL and the answer is false.
                         out.Connected = r.optReal(1).value_or(0) >= 0.5;
                         // A stored 0 is a driver that reported no signal; it is left out
                         // above so that it does not drag the mean toward zero.
                         if (auto v = r.optReal(2)) out.AvgRSSI = static_cast<int>(*v);
                         // The cast cuts toward zero, so a mean of -91.7 becomes -91.
                         if (auto v = r.optReal(3)) out.AvgNoise = static_cast<int>(*v);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

Result<SysWindow> SysStats(Store& st, SysTime start) {
  SysWindow out;
  auto err = aggregate(st,
                       "SELECT COUNT(*), COALESCE(MAX(cpu_pct), 0), COALESCE(MAX(mem_pct), 0)"
                       " FROM sys_samples WHERE ts >= ?",
                       {unixMs(start)}, [&](const Row& r) {
                         // Samples tells an empty window from a real maximum of 0.
                         out.Samples = toInt(r.int64(0));
                         out.MaxCPU = r.real(1);
                         out.MaxMem = r.real(2);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

// Failed lookups count in Sent, but their time stays out of the mean, which is 0 when none
// succeeded.
Result<DNSWindow> DNSStats(Store& st, SysTime start) {
  auto ex = st.exclude("ts");
  DNSWindow out;
  auto err = aggregate(st,
                       "SELECT COUNT(*), COALESCE(SUM(ok), 0), AVG(CASE WHEN ok = 1 THEN ms END)"
                       " FROM dns_samples WHERE ts >= ?" +
                           ex.sql,
                       withExclusion({unixMs(start)}, ex), [&](const Row& r) {
                         out.Sent = toInt(r.int64(0));
                         out.OK = toInt(r.int64(1));
                         out.AvgMS = r.optReal(2).value_or(0);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

// The two maxima are independent and may come from different samples.
Result<NetPeakStat> NetPeak(Store& st, SysTime start) {
  auto ex = st.exclude("ts");
  NetPeakStat out;
  auto err = aggregate(st,
                       "SELECT COALESCE(MAX(rx_mbps), 0), COALESCE(MAX(tx_mbps), 0)"
                       " FROM net_samples WHERE ts >= ?" +
                           ex.sql,
                       withExclusion({unixMs(start)}, ex), [&](const Row& r) {
                         out.RxMbps = r.real(0);
                         out.TxMbps = r.real(1);
                         return Error{};
                       });
  if (err) return err;
  return out;
}

// The newest test counts however old it is, since no start limits the query.
std::optional<double> BWCapacity(Store& st, std::string_view dir) {
  double mbps = 0;
  auto err = aggregate(st, "SELECT mbps FROM bw_tests WHERE dir = ? ORDER BY ts DESC LIMIT 1",
                       {dir}, [&](const Row& r) {
                         mbps = r.real(0);
                         return Error{};
                       });
  // With no test stored mbps is still 0, so a missing row and a zero rate both end here.
  if (err || !(mbps > 0)) return std::nullopt;
  return mbps;
}

// Means are weighted by packets received: 100 at 20 ms and 50 at 50 ms give 30 ms.
Result<UDPWindow> UDPStats(Store& st, SysTime start) {
  const int64_t from = unixMs(start);
  UDPWindow out;
  {
    auto ex = st.exclude("ts");
    // Windows in which nothing came back are an unreachable server, not loss: they stay
    // out of the counts and are reported as Unreachable instead.
    auto err = aggregate(st,
                         "SELECT COALESCE(SUM(sent), 0), COALESCE(SUM(recv), 0),"
                         " CAST(SUM(rtt_avg_us * recv) AS REAL) / SUM(recv),"
                         " CAST(SUM(jitter_us * recv) AS REAL) / SUM(recv)"
                         " FROM udp_stats WHERE ts >= ? AND recv > 0" +
                             ex.sql,
                         withExclusion({from}, ex), [&](const Row& r) {
                           out.Sent = toInt(r.int64(0));
                           out.Recv = toInt(r.int64(1));
                           out.AvgMS = r.optReal(2).value_or(0) / 1000.0;
                           out.JitterMS = r.optReal(3).value_or(0) / 1000.0;
                           return Error{};
                         });
    if (err) return err;
  }
  {
    auto ex = st.exclude("ts");
    (void)aggregate(
        st, "SELECT COUNT(*) FROM udp_stats WHERE ts >= ? AND sent > 0 AND recv = 0" + ex.sql,
        withExclusion({from}, ex), [&](const Row& r) {
          out.Unreachable = toInt(r.int64(0));
          return Error{};
        });
  }
  (void)aggregate(st, "SELECT region FROM udp_stats WHERE ts >= ? ORDER BY ts DESC LIMIT 1", {from},
                  [&](const Row& r) {
                    // The region comes from the newest window of any kind, including one in which
                    // nothing came back.
                    out.Region = r.text(0);
                    return Error{};
                  });
  return out;
}

Result<AppHTTPAvg> AppHTTPStats(Store& st, std::string_view kind, SysTime start) {
  AppHTTPAvg out;
  auto err = aggregate(
      st,
      "SELECT COUNT(*), AVG(a.dns_us), AVG(a.tcp_us), AVG(a.tls_us), AVG(a.lat_us),"
      " AVG(a.xfer_us), AVG(a.ttfb_us), AVG(a.ttlb_us) FROM app_http a"
      " WHERE a.target_id IN (SELECT id FROM targets WHERE kind = ?) AND a.ok = 1 AND a.ts >= ?",
      {kind, unixMs(start)}, [&](const Row& r) {
        // AVG skips NULL, and WriteAppHTTP stores NULL for the transfer and last-byte times of a
        // body that was not read. Those two means can therefore rest on fewer checks than Samples
        // says. A phase without any value gives 0.
        auto ms = [&](int col) { return r.optReal(col).value_or(0) / 1000.0; };
        out.Samples = toInt(r.int64(0));
        out.DNSMS = ms(1);
        out.TCPMS = ms(2);
        out.TLSMS = ms(3);
        out.LatMS = ms(4);
        out.XferMS = ms(5);
        out.TTFBMS = ms(6);
        out.TTLBMS = ms(7);
        return Error{};
      });
  if (err) return err;
  return out;
}

// Only checks with a measured transfer count, so Samples fits the transfer mean: of 10 successful
// checks with 4 bodies read, AppHTTPStats reports 10 samples and this reports 4.
Result<AppPageAvg> AppPageStats(Store& st, std::string_view kind, SysTime start) {
  AppPageAvg out;
  auto err = aggregate(
      st,
      "SELECT COUNT(*), AVG(a.xfer_us), AVG(a.ttlb_us) FROM app_http a"
      " WHERE a.target_id IN (SELECT id FROM targets WHERE kind = ?) AND a.ok = 1 AND a.ts >= ?"
      " AND a.xfer_us IS NOT NULL",
      {kind, unixMs(start)}, [&](const Row& r) {
        out.Samples = toInt(r.int64(0));
        out.XferMS = r.optReal(1).value_or(0) / 1000.0;
        out.TTLBMS = r.optReal(2).value_or(0) / 1000.0;
        return Error{};
      });
  if (err) return err;
  return out;
}

}  // namespace velora::store
