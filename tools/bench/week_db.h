#pragma once

// A database the size of a week of running, shared by the benchmarks that read one: what
// a week at the default cadences leaves behind after hourly retention (two days of raw
// pings, minute roll-ups before that, a week of traces, Wi-Fi, load, DNS, throughput,
// real-time UDP and HTTP checks of five watched applications "mail", "chat", "docs",
// "video" and "crm"). Included by one benchmark source each.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/target_kind.h"

namespace {

using namespace velora;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kDay = 24 * 60 * kMinute;
constexpr int64_t kRawDays = 2;
constexpr int64_t kWeekDays = 7;

// The folder the database lives in while the benchmark runs; removed afterwards.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velora-bench-week-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// An integer column value that may be NULL.
struct Nullable {
  int64_t value = 0;
  bool null = true;
};
Nullable some(int64_t v) {
  return {v, false};
}
constexpr Nullable kNull{};

// One prepared insert, bound and stepped once per row.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), sql);
    stmt_.reset(raw);
  }
  template <class... V>
  void row(const V&... values) {
    int i = 0;
    (bind(++i, values), ...);
    check(db_, sqlite3_step(stmt_.get()), "insert");
    sqlite3_reset(stmt_.get());
  }

 private:
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, int v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, double v) { sqlite3_bind_double(stmt_.get(), i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_.get(), i, v.c_str(), -1, SQLITE_TRANSIENT);
  }
  void bind(int i, const char* v) { sqlite3_bind_text(stmt_.get(), i, v, -1, SQLITE_TRANSIENT); }
  void bind(int i, std::nullptr_t) { sqlite3_bind_null(stmt_.get(), i); }
  void bind(int i, Nullable v) {
    if (v.null)
      bind(i, nullptr);
    else
      bind(i, v.value);
  }

  sqlite3* db_;
  Stmt stmt_;
};

// A probed destination: its cadence, how often it loses a probe and its round trip.
using K = TargetKind::Class;

struct Pinged {
  TargetKind kind;
  int64_t everyMs;
  double lossRate;
  double rttMs;
  double spread;  // standard deviation of the round trip, ms
  int64_t id = 0;
};

int64_t addTarget(sqlite3* db, const std::string& kind, const std::string& addr) {
  Insert ins(db, "INSERT INTO targets (kind, addr) VALUES (?, ?)");
  ins.row(kind, addr);
  return sqlite3_last_insert_rowid(db);
}

// Fills the database as a week of running at the default cadences leaves it.
void generate(sqlite3* db, int64_t now) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0, 1);
  auto normal = [&](double mean, double sd) {
    return std::max(0.1, std::normal_distribution<double>(mean, sd)(rng));
  };

  exec(db, "BEGIN");
  std::vector<Pinged> pinged = {
      {K::Gateway, kSecond, 0.002, 2, 1},     {K::ISPHop, kSecond, 0.01, 8, 2},
      {K::DNSGoogle, kSecond, 0.005, 14, 3},  {K::DNSCF, kSecond, 0.005, 12, 3},
      {K::DNSQuad9, kSecond, 0.02, 18, 4},    {K::TCPGoogle, 10 * kSecond, 0.001, 16, 3},
      {K::TCPCF, 10 * kSecond, 0.001, 14, 3}, {K::TCPQuad9, 10 * kSecond, 0.001, 20, 4},
  };
  const char* apps[] = {"mail", "chat", "docs", "video", "crm"};
  for (const char* a : apps) pinged.push_back({TargetKind::app(a), 10 * kSecond, 0.005, 45, 15});
  for (auto& p : pinged) p.id = addTarget(db, p.kind.name(), "addr-" + p.kind.name());
  auto idOf = [&](const TargetKind& kind) {
    for (const auto& p : pinged)
      if (p.kind == kind) return p.id;
    throw std::logic_error("no target " + kind.name());
  };

  const int64_t weekStart = (now - kWeekDays * kDay) / kMinute * kMinute;
  const int64_t rawStart = (now - kRawDays * kDay) / kMinute * kMinute;

  // Pings: minute roll-ups before the raw cut-off, raw rows after it.
  Insert ping(db, "INSERT INTO ping_raw (ts, target_id, rtt_us, ok) VALUES (?, ?, ?, ?)");
  Insert roll(db,
              "INSERT INTO rollup_1m (ts_min, target_id, rtt_min_us, rtt_avg_us, rtt_max_us, "
              "sent, lost) VALUES (?, ?, ?, ?, ?, ?, ?)");
  int64_t offset = 0;
  for (const auto& p : pinged) {
    offset += 37;  // the ping loop staggers its probes across the second
    for (int64_t minute = weekStart; minute < now; minute += kMinute) {
      int64_t sent = 0, lost = 0, sum = 0, mn = INT64_MAX, mx = 0;
      for (int64_t t = minute + offset % p.everyMs; t < minute + kMinute && t < now;
           t += p.everyMs) {
        const bool ok = unit(rng) >= p.lossRate;
        const auto rtt = static_cast<int64_t>(normal(p.rttMs, p.spread) * 1000);
        if (minute >= rawStart) {
          ping.row(t, p.id, ok ? some(rtt) : kNull, ok ? 1 : 0);
          continue;
        }
        ++sent;
        if (!ok) {
          ++lost;
          continue;
        }
        sum += rtt;
        mn = std::min(mn, rtt);
        mx = std::max(mx, rtt);
      }
      if (minute >= rawStart || sent == 0) continue;
      if (sent == lost)
        roll.row(minute, p.id, nullptr, nullptr, nullptr, sent, lost);
      else
        roll.row(minute, p.id, mn, sum / (sent - lost), mx, sent, lost);
    }
  }

  // Traces toward the two anchors every minute: hop 2 answered by two routers in turn,
  // hop 4 silent, the anchor at the last hop.
  Insert hop(db,
             "INSERT INTO trace_hops (ts, target_id, hop_no, hop_ip, rtt_us, ok) "
             "VALUES (?, ?, ?, ?, ?, ?)");
  struct Traced {
    K kind;
    int hops;
  } traced[] = {{K::DNSGoogle, 11}, {K::DNSCF, 9}};
  for (const auto& tr : traced) {
    const int64_t id = idOf(tr.kind);
    for (int64_t t = weekStart + 5 * kSecond; t < now; t += kMinute) {
      for (int h = 1; h <= tr.hops; ++h) {
        const bool silent = h == 4 || unit(rng) < 0.01;
        std::string ip = h == 2 ? ((t / kMinute) % 2 ? "100.64.0.1" : "100.64.0.2")
                                : "203.0." + std::to_string(h) + ".1";
        if (silent)
          hop.row(t + h * 30, id, h, "", nullptr, 0);
        else
          hop.row(t + h * 30, id, h, ip, static_cast<int64_t>(normal(2.0 * h, 1) * 1000), 1);
      }
    }
  }

  // Wi-Fi, load and throughput every 10 s; DNS every 30 s; UDP windows every 15 s.
  Insert wifi(db,
              "INSERT INTO wifi_samples (ts, connected, ssid, bssid, rssi, noise, channel, band, "
              "tx_rate_mbps) VALUES (?, 1, 'home', 'aa:bb:cc:dd:ee:ff', ?, 0, 36, '5GHz', 866.7)");
  Insert sys(db, "INSERT INTO sys_samples (ts, cpu_pct, mem_pct) VALUES (?, ?, ?)");
  Insert net(db, "INSERT INTO net_samples (ts, rx_mbps, tx_mbps) VALUES (?, ?, ?)");
  for (int64_t t = weekStart + 3 * kSecond; t < now; t += 10 * kSecond) {
    wifi.row(t, static_cast<int>(-55 - unit(rng) * 10));
    sys.row(t, normal(15, 10), normal(55, 5));
    net.row(t, normal(2, 3), normal(0.5, 1));
  }
  Insert dns(db, "INSERT INTO dns_samples (ts, ok, ms) VALUES (?, ?, ?)");
  for (int64_t t = weekStart + 7 * kSecond; t < now; t += 30 * kSecond)
    dns.row(t, unit(rng) < 0.995 ? 1 : 0, normal(25, 10));
  Insert udp(db,
             "INSERT INTO udp_stats (ts, region, sent, recv, rtt_avg_us, rtt_p95_us, jitter_us) "
             "VALUES (?, 'sjc', 15, ?, ?, ?, ?)");
  for (int64_t t = weekStart + 11 * kSecond; t < now; t += 15 * kSecond)
    udp.row(t, unit(rng) < 0.98 ? 15 : 14, static_cast<int64_t>(normal(30, 5) * 1000),
            static_cast<int64_t>(normal(45, 5) * 1000), static_cast<int64_t>(normal(3, 1) * 1000));

  // Each watched application: a detailed check every 60 s, a full page every 10 minutes.
  Insert http(db,
              "INSERT INTO app_http (ts, target_id, dns_us, tcp_us, tls_us, lat_us, xfer_us, "
              "ttfb_us, ttlb_us, status, ok) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 200, 1)");
  for (size_t a = 0; a < std::size(apps); ++a) {
    const int64_t id = idOf(TargetKind::app(apps[a]));
    for (int64_t t = weekStart + int64_t(a) * kSecond; t < now; t += kMinute) {
      auto us = [&](double ms) { return static_cast<int64_t>(normal(ms, ms / 4) * 1000); };
      const bool full = (t - weekStart) % (10 * kMinute) < kMinute;
      const int64_t d = us(5), c = us(15), s = us(25), l = us(60);
      const Nullable x = full ? some(us(120)) : kNull;
      const int64_t ttfb = d + c + s + l;
      http.row(t, id, d, c, s, l, x, ttfb, x.null ? kNull : some(ttfb + x.value));
    }
  }

  // A speed test every 12 hours, both directions.
  Insert bw(db,
            "INSERT INTO bw_tests (ts, region, dir, bytes, ms, mbps, idle_rtt_ms, loaded_rtt_ms) "
            "VALUES (?, 'sjc', ?, 100000000, 8000, ?, 15, 60)");
  for (int64_t t = weekStart + 10 * kMinute; t < now; t += 12 * 60 * kMinute) {
    bw.row(t, "down", normal(300, 20));
    bw.row(t + 10 * kSecond, "up", normal(40, 5));
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace
