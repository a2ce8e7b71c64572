// velora-bench-store: the read side of the measurement store on a database the size of a
// week of running. It generates what a week at the default cadences leaves behind after
// hourly retention (two days of raw pings, minute roll-ups before that, a week of traces,
// Wi-Fi, load, DNS, throughput, real-time UDP and HTTP checks of five watched
// applications), then times every statistic over five minutes, the snapshot, every chart
// series over seven days at the dashboard's bucket width and the hop table. Prints one
// JSON object per line: {"name":…,"medianMs":…,"cpuMs":…} (median wall time of the runs,
// and the median processor time of the timing thread, which a busy machine does not
// inflate) and {"name":"dbBytes","value":…}.
// Targets on a 2-core machine: buildSnapshot under 25 ms, each seven-day series under
// 150 ms (LossSeriesInet, three anchors, under 300 ms), the database under 400 MB.
//   velora-bench-store [folder]   keeps the generated database in folder
#include "store/store.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/target_kind.h"
#include "base/time.h"
#include "store/series.h"
#include "store/stats.h"
#include "verdict/snapshot_build.h"

#include "week_db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 11;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Median wall time of the runs and, since the machine is shared, the median processor
// time this thread spent in them.
struct Timing {
  double wallMs;
  double cpuMs;
};

Timing measure(const std::function<Error()>& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const double cpu0 = threadCpuMs();
    if (Error err = run()) throw std::runtime_error(err.text());
    cpu.push_back(threadCpuMs() - cpu0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

template <class T>
std::function<Error()> timed(std::function<Result<T>()> f) {
  return [f] { return f().error(); };
}

void report(const std::string& name, Timing t) {
  std::printf("{\"name\":\"%s\",\"medianMs\":%.3f,\"cpuMs\":%.3f}\n", name.c_str(), t.wallMs,
              t.cpuMs);
  std::fflush(stdout);
}

// With a folder argument the database is written there and kept, for a closer look.
int run(const char* keepIn) {
  TempDir dir;
  const std::string path =
      ((keepIn ? std::filesystem::path(keepIn) : dir.path()) / "agent.db").string();
  if (keepIn) std::filesystem::remove(path);
  auto opened = store::Store::Open(path);
  if (!opened) throw std::runtime_error("open: " + opened.error().text());
  std::shared_ptr<store::Store> st = *opened;
  const SysTime nowT = std::chrono::system_clock::now();
  {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    check(raw, rc, "open");
    const auto t = Clock::now();
    generate(db.get(), unixMs(nowT));
    std::fprintf(stderr, "generated a week of samples in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t).count());
  }

  store::Store& s = *st;
  const SysTime win = nowT - 5min;
  const SysTime week = nowT - 24h * kWeekDays;
  const Duration bucket = 5min;  // the dashboard's width beyond six hours

  struct Bench {
    const char* name;
    std::function<Error()> run;
  };
  using store::Series;
  const std::string gateway(kindName(K::Gateway)), google(kindName(K::DNSGoogle));
  const std::string mail = TargetKind::app("mail").name();
  const std::vector<std::string> tcpKinds = kindNames(kTCPAnchors);
  const std::vector<Bench> benches = {
      {"PingStats", timed<store::LossStat>([&] { return store::PingStats(s, gateway, win); })},
      {"PingStatsKinds",
       timed<store::LossStat>([&] { return store::PingStatsKinds(s, tcpKinds, win); })},
      {"InetStats", timed<store::LossStat>([&] { return store::InetStats(s, win); })},
      {"PingJitterMS", timed<double>([&] { return store::PingJitterMS(s, google, win); })},
      {"SpikeStats", timed<store::SpikeStat>([&] { return store::SpikeStats(s, win, 100); })},
      {"PingQuietMS", timed<double>([&] { return store::PingQuietMS(s, gateway, win, 0.1); })},
      {"PingQuietMS6h",
       timed<double>([&] { return store::PingQuietMS(s, gateway, nowT - 6h, 0.1); })},
      {"WifiStats", timed<store::WifiWindow>([&] { return store::WifiStats(s, win); })},
      {"SysStats", timed<store::SysWindow>([&] { return store::SysStats(s, win); })},
      {"DNSStats", timed<store::DNSWindow>([&] { return store::DNSStats(s, win); })},
      {"NetPeak", timed<store::NetPeakStat>([&] { return store::NetPeak(s, win); })},
      {"BWCapacity",
       [&] {
         (void)store::BWCapacity(s, "down");
         return Error{};
       }},
      {"UDPStats", timed<store::UDPWindow>([&] { return store::UDPStats(s, win); })},
      {"AppHTTPStats", timed<store::AppHTTPAvg>([&] { return store::AppHTTPStats(s, mail, win); })},
      {"AppPageStats", timed<store::AppPageAvg>([&] { return store::AppPageStats(s, mail, win); })},
      {"buildSnapshot",
       timed<verdict::Snapshot>([&] { return verdict::buildSnapshot(s, {}, nowT); })},
      {"PingSeries", timed<Series>([&] { return store::PingSeries(s, gateway, week, bucket); })},
      {"PingSeriesApp", timed<Series>([&] { return store::PingSeries(s, mail, week, bucket); })},
      {"LossSeries", timed<Series>([&] { return store::LossSeries(s, gateway, week, bucket); })},
      {"LossSeriesInet", timed<Series>([&] { return store::LossSeriesInet(s, week, bucket); })},
      {"UDPSeriesLoss", timed<Series>([&] { return store::UDPSeries(s, "loss", week, bucket); })},
      {"UDPSeriesJitter",
       timed<Series>([&] { return store::UDPSeries(s, "jitter", week, bucket); })},
      {"WifiSeries", timed<Series>([&] { return store::WifiSeries(s, week, bucket); })},
      {"MemSeries", timed<Series>([&] { return store::MemSeries(s, week, bucket); })},
      {"SysSeries", timed<Series>([&] { return store::SysSeries(s, week, bucket); })},
      {"NetSeriesRx", timed<Series>([&] { return store::NetSeries(s, "rx", week, bucket); })},
      {"NetSeriesTx", timed<Series>([&] { return store::NetSeries(s, "tx", week, bucket); })},
      {"AppPhaseSeries", timed<std::vector<store::PhasePoint>>(
                             [&] { return store::AppPhaseSeries(s, mail, week, bucket); })},
      {"HopTable",
       timed<std::vector<store::HopRow>>([&] { return store::HopTable(s, google, week); })},
  };
  for (const auto& b : benches) report(b.name, measure(b.run));

  uintmax_t bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path + suffix, ec);
    if (!ec) bytes += n;
  }
  std::printf("{\"name\":\"dbBytes\",\"value\":%ju}\n", bytes);

  // What the store's extra read indexes save: the queries that use them, timed again
  // without them.
  {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    check(raw, rc, "open");
    exec(raw, "DROP INDEX idx_ping_tgt_rtt; DROP INDEX idx_trace_tgt;");
  }
  for (const auto& b : benches) {
    const std::string name = b.name;
    if (name == "buildSnapshot" || name == "PingSeries" || name == "LossSeriesInet" ||
        name == "HopTable")
      report(name + "WithoutReadIndexes", measure(b.run));
  }

  if (Error err = st->Close()) throw std::runtime_error("close: " + err.text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? argv[1] : nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora-bench-store: %s\n", e.what());
    return 1;
  }
}
