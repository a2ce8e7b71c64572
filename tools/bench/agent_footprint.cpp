// How much the agent costs the computer it watches: the real velora-monitor runs in the
// healthy network lab for a while (10 minutes unless a number of minutes is given, which
// may have a fraction: 1.5 is 90 s) and its processor share, resident memory and thread
// count are sampled every second after a warm-up. Needs root (the lab). The lab's internet
// runs velora-testserver for every region host, as the deployment does, so region
// selection succeeds once instead of retrying with threads of its own.
//
// Prints {"name":"agentCpuPctOfOneCore","value":…}, {"name":"agentRssMBAvg","value":…},
// {"name":"agentRssMBMax","value":…}, the average anonymous and file-backed shares of the
// resident memory, its proportional (Pss) and private shares, and the thread count's
// minimum and maximum after the warm-up; then the same figures at rest, prefixed
// "agentAtRest", over the seconds that no automatic speed test overlaps (the first runs
// 10 minutes after start, at the end of a 10-minute window, and is meant to load the
// line and the computer).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/lab/lab_testserver.h"

namespace {

const std::string kSource = VELORA_SOURCE_DIR;
const std::string kBinary = VELORA_BINARY_DIR;

// utime + stime in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

struct Status {
  double rssMB = 0, anonMB = 0, fileMB = 0;
  double pssMB = 0, privateMB = 0;  // from smaps_rollup
  int threads = 0;
};

// The memory and thread lines of /proc/PID/status.
Status status(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Status s;
  auto kb = [&](size_t skip) { return std::stod(line.substr(skip)) / 1024.0; };
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMB = kb(6);
    if (line.rfind("RssAnon:", 0) == 0) s.anonMB = kb(8);
    if (line.rfind("RssFile:", 0) == 0) s.fileMB = kb(8);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  // The resident pages shared with other processes (the C and C++ runtimes, SQLite, the
  // TLS libraries) count whole in VmRSS; the proportional share and the private pages
  // say what the agent alone costs.
  std::ifstream r("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(r, line)) {
    if (line.rfind("Pss:", 0) == 0) s.pssMB = kb(4);
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      s.privateMB += kb(14);
  }
  return s;
}

int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Sample {
  int64_t wallMs = 0;
  long long ticks = -1;
  Status st;
};

// When the agent's speed tests ran, from its database: each direction's row ends at its
// time and lasted its milliseconds; the idle round trips and the region's choice before a
// test and the wind-down after it are counted with it.
struct Span {
  int64_t fromMs, toMs;
};
std::vector<Span> speedTests(const std::string& path) {
  std::vector<Span> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ts, ms FROM bw_tests", -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW) {
        int64_t end = sqlite3_column_int64(q, 0), ms = sqlite3_column_int64(q, 1);
        out.push_back({end - ms - 15'000, end + 3'000});
      }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

// Prints the figures over the seconds that keep() accepts, named with prefix.
template <class Keep>
void report(const std::string& prefix, const std::vector<Sample>& samples, Keep keep) {
  double rssSum = 0, rssMax = 0, anonSum = 0, fileSum = 0, pssSum = 0, privateSum = 0;
  long long ticks = 0;
  int n = 0, threadsMin = 0, threadsMax = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    const Sample &prev = samples[i - 1], &cur = samples[i];
    if (!keep(prev, cur) || prev.ticks < 0 || cur.ticks < 0) continue;
    const Status& s = cur.st;
    ticks += cur.ticks - prev.ticks;
    rssSum += s.rssMB;
    anonSum += s.anonMB;
    fileSum += s.fileMB;
    pssSum += s.pssMB;
    privateSum += s.privateMB;
    rssMax = std::max(rssMax, s.rssMB);
    threadsMin = n ? std::min(threadsMin, s.threads) : s.threads;
    threadsMax = std::max(threadsMax, s.threads);
    ++n;
  }
  auto avg = [&](double sum) { return n ? sum / n : 0; };
  auto line = [&](const char* name, double v, int decimals) {
    std::printf("{\"name\":\"%s%s\",\"value\":%.*f}\n", prefix.c_str(), name, decimals, v);
  };
  line("CpuPctOfOneCore", n ? 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / n : -1, 3);
  line("RssMBAvg", avg(rssSum), 1);
  line("RssMBMax", rssMax, 1);
  line("RssAnonMBAvg", avg(anonSum), 1);
  line("RssFileMBAvg", avg(fileSum), 1);
  line("PssMBAvg", avg(pssSum), 1);
  line("PrivateMBAvg", avg(privateSum), 1);
  line("ThreadsMin", threadsMin, 0);
  line("ThreadsMax", threadsMax, 0);
  line("Seconds", n, 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  double minutes = argc > 1 ? std::atof(argv[1]) : 10;
  if (minutes <= 0) {
    std::fprintf(stderr, "usage: %s [minutes]\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "agent footprint: needs root for the network lab; skipped\n");
    return 0;
  }
  // The lab is one per machine; take turns with the lab suites.
  std::string lab = velora::lab::script();
  int lock = velora::lab::lockLab();
  if (lock < 0) return 1;
  setenv("VELORA_BUILD_DIR", kBinary.c_str(), 1);
  if (std::system((lab + " up >/dev/null").c_str()) != 0) return 1;
  pid_t server = velora::lab::startTestServer();
  if (server <= 0) {
    std::fprintf(stderr,
                 "agent footprint: velora-testserver did not start; see %s/testserver.log\n",
                 velora::lab::kTestServerState.c_str());
    std::system((lab + " down >/dev/null").c_str());
    return 1;
  }

  std::string data = std::filesystem::temp_directory_path() / "velora-footprint-XXXXXX";
  if (!mkdtemp(data.data())) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VL_DATA_DIR", data.c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string bin = kBinary + "/src/app/velora-monitor";
    execlp("ip", "ip", "netns", "exec", velora::lab::nsName("computer").c_str(), bin.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Let start-up and the first measurements settle before counting.
  std::this_thread::sleep_for(20s);
  std::vector<Sample> samples;
  samples.push_back({wallMs(), cpuTicks(pid), {}});
  const auto start = steady_clock::now();
  const auto length = duration_cast<steady_clock::duration>(duration<double>(minutes * 60));
  for (auto next = start + 1s; next - start <= length; next += 1s) {
    std::this_thread::sleep_until(next);
    Sample s{wallMs(), cpuTicks(pid), status(pid)};
    if (s.st.threads == 0) break;  // the agent has gone
    samples.push_back(s);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  auto tests = speedTests(data + "/agent.db");
  velora::lab::stopTestServer(server);
  std::system((lab + " down >/dev/null").c_str());
  std::filesystem::remove_all(data);
  close(lock);

  // Every second of the window, then the seconds at rest: those that no automatic speed
  // test overlaps (the first one runs 10 minutes after start, inside a 10-minute window).
  report("agent", samples, [](const Sample&, const Sample&) { return true; });
  report("agentAtRest", samples, [&](const Sample& prev, const Sample& cur) {
    for (const auto& t : tests)
      if (prev.wallMs < t.toMs && cur.wallMs > t.fromMs) return false;
    return true;
  });
  return 0;
}
