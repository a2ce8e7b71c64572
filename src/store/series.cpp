#include "store/series.h"

#include <algorithm>
#include <map>

#include "store/reads.h"
#include "store/stats.h"

namespace velora::store {
namespace {

int64_t bucketMs(Duration bucket) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bucket).count();
}

// Rows of (bucket in Unix ms, value); a bucket whose value is NULL has nothing to show.
Result<Series> scanSeries(Store& st, const std::string& sql, const Args& args) {
  auto c = readConn(st);
  if (!c) return c.error();
  Series out;
  auto err = c->query(sql, args, [&](const Row& r) {
    if (auto v = r.optReal(1)) out.push_back({r.int64(0) / 1000, *v});
    return Error{};
  });
  if (err) return err;
  return out;
}

// A series over one table's rows since start: value is an aggregate of the bucket's rows.
Result<Series> tableSeries(Store& st, const char* value, const char* table, const char* where,
                           SysTime start, Duration bucket) {
  const int64_t len = bucketMs(bucket);
  return scanSeries(st,
                    std::string("SELECT ts / ? * ?, ") + value + " FROM " + table +
                        " WHERE ts >= ?" + where + " GROUP BY 1 ORDER BY 1",
                    {len, len, unixMs(start)});
}

Result<Series> pingSeries(Store& st, const char* value, std::string_view kind, SysTime start,
                          Duration bucket) {
  const int64_t len = bucketMs(bucket);
  const int64_t from = unixMs(start);
  return scanSeries(st,
                    std::string("SELECT p.ts / ? * ?, ") + value + " FROM (" + pingRowsSQL() +
                        ") p GROUP BY 1 ORDER BY 1",
                    {len, len, kind, from, kind, from});
}

}  // namespace

Result<Series> PingSeries(Store& st, std::string_view kind, SysTime start, Duration bucket) {
  return pingSeries(st, "SUM(p.rtt) * 1.0 / SUM(p.ok) / 1000.0", kind, start, bucket);
}

Result<Series> LossSeries(Store& st, std::string_view kind, SysTime start, Duration bucket) {
  return pingSeries(st, "100.0 * (SUM(p.sent) - SUM(p.ok)) / SUM(p.sent)", kind, start, bucket);
}

Result<Series> LossSeriesInet(Store& st, SysTime start, Duration bucket) {
  std::map<int64_t, double> best;
  for (const char* kind : kAnchorKinds) {
    auto s = LossSeries(st, kind, start, bucket);
    if (!s) return s.error();
    for (const auto& p : *s) {
      auto [it, inserted] = best.try_emplace(p.T, p.V);
      if (!inserted && p.V < it->second) it->second = p.V;
    }
  }
  Series out;
  out.reserve(best.size());
  for (const auto& [t, v] : best) out.push_back({t, v});
  return out;
}

Result<Series> UDPSeries(Store& st, std::string_view metric, SysTime start, Duration bucket) {
  // A window in which nothing came back is an unreachable test server, not 100 % loss.
  const char* value = metric == "jitter" ? "SUM(jitter_us * recv) / 1000.0 / SUM(recv)"
                                         : "MAX(0, 100.0 * (SUM(sent) - SUM(recv)) / SUM(sent))";
  return tableSeries(st, value, "udp_stats", " AND recv > 0 AND sent > 0", start, bucket);
}

Result<Series> WifiSeries(Store& st, SysTime start, Duration bucket) {
  return tableSeries(st, "AVG(CASE WHEN connected = 1 AND rssi < 0 THEN rssi END)", "wifi_samples",
                     "", start, bucket);
}

Result<Series> MemSeries(Store& st, SysTime start, Duration bucket) {
  return tableSeries(st, "MAX(mem_pct)", "sys_samples", "", start, bucket);
}

Result<Series> SysSeries(Store& st, SysTime start, Duration bucket) {
  return tableSeries(st, "MAX(cpu_pct)", "sys_samples", "", start, bucket);
}

Result<Series> NetSeries(Store& st, std::string_view direction, SysTime start, Duration bucket) {
  return tableSeries(st, direction == "tx" ? "AVG(tx_mbps)" : "AVG(rx_mbps)", "net_samples", "",
                     start, bucket);
}

Result<std::vector<PhasePoint>> AppPhaseSeries(Store& st, std::string_view kind, SysTime start,
                                               Duration bucket) {
  const int64_t len = bucketMs(bucket);
  auto c = readConn(st);
  if (!c) return c.error();
  std::vector<PhasePoint> out;
  auto err = c->query(
      "SELECT a.ts / ? * ?, AVG(a.dns_us) / 1000.0, AVG(a.tcp_us) / 1000.0,"
      " AVG(a.tls_us) / 1000.0, AVG(a.lat_us) / 1000.0, AVG(a.xfer_us) / 1000.0"
      " FROM app_http a"
      " WHERE a.target_id IN (SELECT id FROM targets WHERE kind = ?) AND a.ok = 1 AND a.ts >= ?"
      " GROUP BY 1 ORDER BY 1",
      {len, len, kind, unixMs(start)}, [&](const Row& r) {
        PhasePoint p;
        p.T = r.int64(0) / 1000;
        p.DNS = r.real(1);
        p.TCP = r.real(2);
        p.TLS = r.real(3);
        p.Lat = r.real(4);
        if (auto x = r.optReal(5)) {
          p.Xfer = *x;
          p.XferOK = true;
        }
        out.push_back(p);
        return Error{};
      });
  if (err) return err;
  return out;
}

Result<std::vector<HopRow>> HopTable(Store& st, std::string_view kind, SysTime start) {
  auto c = readConn(st);
  if (!c) return c.error();
  std::vector<HopRow> out;
  auto err = c->query(
      "SELECT h.hop_no, GROUP_CONCAT(DISTINCT NULLIF(h.hop_ip, '')), COUNT(*),"
      " COALESCE(SUM(h.ok), 0), AVG(CASE WHEN h.ok = 1 THEN h.rtt_us END) / 1000.0"
      " FROM trace_hops h"
      " WHERE h.target_id IN (SELECT id FROM targets WHERE kind = ?) AND h.ts >= ?"
      " GROUP BY h.hop_no ORDER BY h.hop_no",
      {kind, unixMs(start)}, [&](const Row& r) {
        HopRow h;
        h.Hop = static_cast<int>(r.int64(0));
        const std::string addrs = r.text(1);
        for (size_t pos = 0; pos <= addrs.size();) {
          size_t comma = std::min(addrs.find(',', pos), addrs.size());
          if (comma > pos) h.Addrs.push_back(addrs.substr(pos, comma - pos));
          pos = comma + 1;
        }
        const int64_t rows = r.int64(2);
        h.Sent = static_cast<int>(rows);
        h.LossPct = 100.0 * double(rows - r.int64(3)) / double(rows);
        h.AvgMS = r.optReal(4).value_or(0);
        out.push_back(std::move(h));
        return Error{};
      });
  if (err) return err;
  return out;
}

}  // namespace velora::store
