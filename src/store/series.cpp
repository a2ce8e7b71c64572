#include "store/series.h"

#include <algorithm>
#include <map>
#include <optional>

#include "store/reads.h"
#include "store/stats.h"

namespace velora::store {
namespace {

int64_t bucketMs(Duration bucket) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bucket).count();
}

Error badBucket(Duration bucket) {
  return Error("store: series bucket of " + durationText(bucket) + " is under a millisecond");
}

// Running totals per bucket, keyed by the bucket's start in Unix ms, filled while the rows
// stream by. A GROUP BY on the bucket expression would make SQLite sort every row of the
// window first, which costs more than reading them; rows mostly arrive in time order, so
// the last bucket is kept at hand.
template <class Acc>
class Buckets {
 public:
  explicit Buckets(int64_t lenMs) : len_(lenMs) {}
  // The remembered position points into this object's own map.
  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;

  Acc& at(int64_t ts) {
    const int64_t b = ts / len_ * len_;
    if (last_ == m_.end() || last_->first != b) last_ = m_.try_emplace(b).first;
    return last_->second;
  }

  // One point per bucket whose value is known, in ascending time; T in Unix seconds.
  template <class F>
  Series points(F value) const {
    Series out;
    out.reserve(m_.size());
    for (const auto& [b, acc] : m_)
      if (auto v = value(acc)) out.push_back({b / 1000, *v});
    return out;
  }

 private:
  int64_t len_;
  std::map<int64_t, Acc> m_;
  typename std::map<int64_t, Acc>::iterator last_ = m_.end();
};

struct PingAcc {
  double sent = 0, ok = 0, rtt = 0;
};

Error fillPing(Store& st, std::string_view kind, SysTime start, Buckets<PingAcc>& b) {
  const int64_t from = unixMs(start);
  auto c = readConn(st);
  if (!c) return c.error();
  return c->query(pingRowsSQL(), {kind, from, kind, from}, [&](const Row& r) {
    PingAcc& a = b.at(r.int64(0));
    a.sent += r.real(1);
    a.ok += r.real(2);
    a.rtt += r.real(3);
    return Error{};
  });
}

// Sum and count of a value, and its largest.
struct ValueAcc {
  double sum = 0;
  int64_t n = 0;
  double max = 0;

  void add(double v) {
    max = n == 0 ? v : std::max(max, v);
    sum += v;
    ++n;
  }
  std::optional<double> mean() const {
    if (n == 0) return std::nullopt;
    return sum / double(n);
  }
  std::optional<double> peak() const {
    if (n == 0) return std::nullopt;
    return max;
  }
};

// Buckets of one column of one table since start; rows whose value is NULL are left out,
// as SQL's aggregates leave them out.
Error fillValues(Store& st, const char* column, const char* table, const char* where, SysTime start,
                 Buckets<ValueAcc>& b) {
  auto c = readConn(st);
  if (!c) return c.error();
  return c->query(std::string("SELECT ts, ") + column + " FROM " + table + " WHERE ts >= ?" + where,
                  {unixMs(start)}, [&](const Row& r) {
                    if (auto v = r.optReal(1)) b.at(r.int64(0)).add(*v);
                    return Error{};
                  });
}

Result<Series> meanSeries(Store& st, const char* column, const char* table, const char* where,
                          SysTime start, Duration bucket) {
  if (bucketMs(bucket) < 1) return badBucket(bucket);
  Buckets<ValueAcc> b(bucketMs(bucket));
  if (auto err = fillValues(st, column, table, where, start, b)) return err;
  return b.points([](const ValueAcc& a) { return a.mean(); });
}

Result<Series> peakSeries(Store& st, const char* column, const char* table, SysTime start,
                          Duration bucket) {
  if (bucketMs(bucket) < 1) return badBucket(bucket);
  Buckets<ValueAcc> b(bucketMs(bucket));
  if (auto err = fillValues(st, column, table, "", start, b)) return err;
  return b.points([](const ValueAcc& a) { return a.peak(); });
}

}  // namespace

Result<Series> PingSeries(Store& st, std::string_view kind, SysTime start, Duration bucket) {
  if (bucketMs(bucket) < 1) return badBucket(bucket);
  Buckets<PingAcc> b(bucketMs(bucket));
  if (auto err = fillPing(st, kind, start, b)) return err;
  return b.points([](const PingAcc& a) -> std::optional<double> {
    if (a.ok == 0) return std::nullopt;  // every probe of the bucket lost: no round trip
    return a.rtt / a.ok / 1000.0;
  });
}

Result<Series> LossSeries(Store& st, std::string_view kind, SysTime start, Duration bucket) {
  if (bucketMs(bucket) < 1) return badBucket(bucket);
  Buckets<PingAcc> b(bucketMs(bucket));
  if (auto err = fillPing(st, kind, start, b)) return err;
  return b.points([](const PingAcc& a) -> std::optional<double> {
    if (a.sent == 0) return std::nullopt;
    return 100.0 * (a.sent - a.ok) / a.sent;
  });
}

Result<Series> LossSeriesInet(Store& st, SysTime start, Duration bucket) {
  std::map<int64_t, double> best;
  for (auto anchor : kDNSAnchors) {
    auto s = LossSeries(st, kindName(anchor), start, bucket);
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
  const int64_t len = bucketMs(bucket);
  if (len < 1) return badBucket(bucket);
  struct Acc {
    double sent = 0, recv = 0, jitter = 0;
  };
  Buckets<Acc> b(len);
  auto c = readConn(st);
  if (!c) return c.error();
  // A window in which nothing came back is an unreachable test server, not 100 % loss.
  auto err = c->query(
      "SELECT ts, sent, recv, jitter_us FROM udp_stats WHERE ts >= ? AND recv > 0 AND sent > 0",
      {unixMs(start)}, [&](const Row& r) {
        Acc& a = b.at(r.int64(0));
        a.sent += r.real(1);
        a.recv += r.real(2);
        if (!r.isNull(3)) a.jitter += r.real(3) * r.real(2);
        return Error{};
      });
  if (err) return err;
  if (metric == "jitter")
    return b.points([](const Acc& a) { return std::optional(a.jitter / 1000.0 / a.recv); });
  return b.points([](const Acc& a) {
    return std::optional(std::max(0.0, 100.0 * (a.sent - a.recv) / a.sent));
  });
}

Result<Series> WifiSeries(Store& st, SysTime start, Duration bucket) {
  // Only connected samples that reported a signal: a 0 is a driver without a reading.
  return meanSeries(st, "rssi", "wifi_samples", " AND connected = 1 AND rssi < 0", start, bucket);
}

Result<Series> MemSeries(Store& st, SysTime start, Duration bucket) {
  return peakSeries(st, "mem_pct", "sys_samples", start, bucket);
}

Result<Series> SysSeries(Store& st, SysTime start, Duration bucket) {
  return peakSeries(st, "cpu_pct", "sys_samples", start, bucket);
}

Result<Series> NetSeries(Store& st, std::string_view direction, SysTime start, Duration bucket) {
  return meanSeries(st, direction == "tx" ? "tx_mbps" : "rx_mbps", "net_samples", "", start,
                    bucket);
}

Result<std::vector<PhasePoint>> AppPhaseSeries(Store& st, std::string_view kind, SysTime start,
                                               Duration bucket) {
  const int64_t len = bucketMs(bucket);
  if (len < 1) return badBucket(bucket);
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
  struct Acc {
    std::vector<std::string> addrs;  // distinct, in the order first seen
    int64_t rows = 0, ok = 0, rttN = 0;
    double rttSum = 0;
  };
  // Grouped while reading, as the series are: a dozen hops over a week of rounds.
  std::map<int64_t, Acc> hops;
  auto c = readConn(st);
  if (!c) return c.error();
  auto err = c->query(
      "SELECT hop_no, hop_ip, ok, rtt_us FROM trace_hops"
      " WHERE target_id IN (SELECT id FROM targets WHERE kind = ?) AND ts >= ?",
      {kind, unixMs(start)}, [&](const Row& r) {
        Acc& a = hops[r.int64(0)];
        ++a.rows;
        if (std::string ip = r.text(1);
            !ip.empty() && std::find(a.addrs.begin(), a.addrs.end(), ip) == a.addrs.end())
          a.addrs.push_back(std::move(ip));
        if (r.int64(2) == 1) {
          ++a.ok;
          if (!r.isNull(3)) {
            a.rttSum += r.real(3);
            ++a.rttN;
          }
        }
        return Error{};
      });
  if (err) return err;
  std::vector<HopRow> out;
  out.reserve(hops.size());
  for (auto& [no, a] : hops) {
    HopRow h;
    h.Hop = static_cast<int>(no);
    h.Addrs = std::move(a.addrs);
    h.Sent = static_cast<int>(a.rows);
    h.LossPct = 100.0 * double(a.rows - a.ok) / double(a.rows);
    h.AvgMS = a.rttN ? a.rttSum / double(a.rttN) / 1000.0 : 0.0;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace velora::store
