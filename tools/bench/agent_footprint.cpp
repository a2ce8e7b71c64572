// How much the agent costs the computer it watches: the real velora-monitor runs in the
// healthy network lab at the shipped cadences for a while (14 minutes unless a number of
// minutes is given, which may have a fraction: 1.5 is 90 s) and its processor share,
// memory and thread count are sampled every second after a warm-up. Needs root (the lab).
// The lab's internet runs velora-testserver for every region host, as the deployment does,
// so region selection succeeds once instead of retrying with threads of its own.
//
// The agent is set up as a user would have it: five watched applications (three HTTPS
// sites served by the test server, a TCP service and a ping), two traced paths, and the
// page open, polling as it does (Status every 5 s, UpdateStatus every 3 s, the Overview's
// eight charts every 10 s). Its first automatic speed test runs 10 minutes after start.
// VL_AGENT_PROGRAM names another program to measure (an older build, an installed copy).
//
// Memory is counted three ways: resident (what top shows), Pss (each shared page divided
// among the processes that map it; it depends on what else runs) and private
// (Private_Dirty of smaps_rollup: pages no other process could share).
//
// Prints {"name":"agentCpuPctOfOneCore","value":…}, {"name":"agentRssMBAvg","value":…},
// {"name":"agentRssMBMax","value":…}, the average anonymous and file-backed shares of the
// resident memory, its Pss and private shares, and the thread count's minimum and maximum
// after the warm-up; then the same figures at rest, prefixed "agentAtRest", over the
// seconds that no automatic speed test overlaps; then prefixed "agentAfterSpeedTest", over
// the seconds after the first speed test's end (none when the run ended before it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/lab/lab_testserver.h"
#include "../../tests/lab/page_call.h"
#include "proc_memory.h"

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

using Status = velora::bench::Memory;

// The memory and thread lines of /proc/PID/status and smaps_rollup. The resident pages
// shared with other processes (the C and C++ runtimes, SQLite, the TLS libraries) count
// whole in VmRSS; the proportional share and the private pages say what the agent alone
// costs.
Status status(pid_t pid) {
  return velora::bench::readMemory(pid);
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

// Runs fn on a thread that has joined the lab computer's namespace: the sockets it makes
// reach the agent's loopback there.
bool inComputer(const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    int fd = open(("/run/netns/" + velora::lab::nsName("computer")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The agent's page operations, sent as the page sends them (POST /api/NAME with its
// token), from inside the computer.
struct Page {
  int port = 0;
  std::string token;

  // The answer's "result", or null with err saying why.
  nlohmann::json call(const std::string& op, const nlohmann::json& args, std::string& err) const {
    std::string answer;
    inComputer([&] { answer = velora::lab::postPageOp(port, token, op, args, 30); });
    return velora::lab::pageResult(op, answer, err);
  }

  // Waits (up to a minute) for the agent's page address and token, and for it to answer.
  bool open(const std::string& dataDir) {
    for (int i = 0; i < 60; ++i) {
      auto j = nlohmann::json::parse(readFile(dataDir + "/ui.json"), nullptr, false);
      if (j.is_object()) {
        port = j.value("port", 0);
        token = j.value("token", "");
        std::string err;
        if (port > 0 && !call("AppVersion", nlohmann::json::array(), err).is_null()) return true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
  }
};

// What a user watches: three HTTPS sites, a TCP service and a ping; two traced paths.
void watchAsAUserWould(const Page& page) {
  using nlohmann::json;
  const json apps[] = {
      {{"host", "https://agent-sjc.velora-lab.test"}, {"type", "http"}},
      {{"host", "https://agent-iad.velora-lab.test"}, {"type", "http"}},
      {{"host", "https://agent-hyd.velora-lab.test"}, {"type", "http"}},
      {{"host", "agent-eu.velora-lab.test"}, {"type", "tcp"}, {"port", 443}},
      {{"host", "example.com"}, {"type", "icmp"}},
  };
  std::string err;
  for (const auto& a : apps) {
    page.call("AddCustomApp", json::array({a}), err);
    if (!err.empty()) std::fprintf(stderr, "agent footprint: %s\n", err.c_str());
  }
  const json paths[] = {json::array({"agent-iad.velora-lab.test", "tcp", 443}),
                        json::array({"example.com", "icmp", 0})};
  for (const auto& p : paths) {
    page.call("AddPath", p, err);
    if (!err.empty()) std::fprintf(stderr, "agent footprint: %s\n", err.c_str());
  }
}

// The page left open on the Overview, until stop ends: what its timers ask, at their
// intervals.
void pollAsThePageDoes(const Page& page, const std::stop_token& stop) {
  using nlohmann::json;
  std::string err;
  for (int tick = 0; !stop.stop_requested(); ++tick) {
    // One tick a second: UpdateStatus every 3, Status every 5, the charts every 10.
    if (tick % 3 == 0) page.call("UpdateStatus", json::array(), err);
    if (tick % 5 == 0) page.call("Status", json::array(), err);
    if (tick % 10 == 0)
      for (const char* key :
           {"gw_rtt", "inet_rtt", "inet_loss", "rssi", "cpu", "mem", "udp_loss", "udp_jitter"})
        page.call("Series", json::array({key, 15}), err);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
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
  double minutes = argc > 1 ? std::atof(argv[1]) : 14;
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
    const char* other = std::getenv("VL_AGENT_PROGRAM");
    std::string bin = other && *other ? other : kBinary + "/src/app/velora-monitor";
    execlp("ip", "ip", "netns", "exec", velora::lab::nsName("computer").c_str(), bin.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  Page page;
  std::jthread poller;
  if (page.open(data)) {
    watchAsAUserWould(page);
    poller = std::jthread([&page](std::stop_token stop) { pollAsThePageDoes(page, stop); });
  } else {
    std::fprintf(stderr, "agent footprint: the agent's page did not answer; measured idle\n");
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
  if (poller.joinable()) {
    poller.request_stop();
    poller.join();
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
  // The state the agent settles in once its first speed test has come and gone.
  if (!tests.empty()) {
    int64_t after = tests.front().toMs;
    for (const auto& t : tests) after = std::min(after, t.toMs);
    report("agentAfterSpeedTest", samples,
           [after](const Sample& prev, const Sample&) { return prev.wallMs >= after; });
  }
  return 0;
}
