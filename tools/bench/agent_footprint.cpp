// How much the agent costs the computer it watches: the real velora-monitor runs in the
// healthy network lab for a while (10 minutes unless a number of minutes is given, which
// may have a fraction: 1.5 is 90 s) and its processor share, resident memory and thread
// count are sampled every second after a warm-up. Needs root (the lab). The lab's internet
// runs velora-testserver for every region host, as the deployment does, so region
// selection succeeds once instead of retrying with threads of its own.
//
// Prints {"name":"agentCpuPctOfOneCore","value":…}, {"name":"agentRssMBAvg","value":…},
// {"name":"agentRssMBMax","value":…}, the average anonymous and file-backed shares of the
// resident memory, and the thread count's minimum and maximum after the warm-up.
#include <fcntl.h>
#include <signal.h>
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
  return s;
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
  std::string lab = kSource + "/scripts/lab";
  int lock = open("/run/velora-lab.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  setenv("VELORA_BUILD_DIR", kBinary.c_str(), 1);
  if (std::system((lab + " up >/dev/null").c_str()) != 0) return 1;
  pid_t server = velora::lab::startTestServer();
  if (server <= 0) {
    std::fprintf(stderr,
                 "agent footprint: velora-testserver did not start; see %s/testserver.log\n",
                 velora::lab::kTestServerState);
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
    execlp("ip", "ip", "netns", "exec", "vl-computer", bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Let start-up and the first measurements settle before counting.
  std::this_thread::sleep_for(20s);
  long long t0 = cpuTicks(pid);
  auto start = steady_clock::now();
  double rssSum = 0, rssMax = 0, anonSum = 0, fileSum = 0;
  int samples = 0, threadsMin = 0, threadsMax = 0;
  const auto length = duration_cast<steady_clock::duration>(duration<double>(minutes * 60));
  for (auto next = start + 1s; next - start <= length; next += 1s) {
    std::this_thread::sleep_until(next);
    Status s = status(pid);
    if (s.threads == 0) break;  // the agent has gone
    rssSum += s.rssMB;
    anonSum += s.anonMB;
    fileSum += s.fileMB;
    rssMax = std::max(rssMax, s.rssMB);
    threadsMin = samples ? std::min(threadsMin, s.threads) : s.threads;
    threadsMax = std::max(threadsMax, s.threads);
    ++samples;
  }
  long long t1 = cpuTicks(pid);
  double secs = duration<double>(steady_clock::now() - start).count();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  velora::lab::stopTestServer(server);
  std::system((lab + " down >/dev/null").c_str());
  std::filesystem::remove_all(data);
  close(lock);

  double cpuPct =
      t0 < 0 || t1 < 0 ? -1 : 100.0 * double(t1 - t0) / double(sysconf(_SC_CLK_TCK)) / secs;
  std::printf("{\"name\":\"agentCpuPctOfOneCore\",\"value\":%.3f}\n", cpuPct);
  std::printf("{\"name\":\"agentRssMBAvg\",\"value\":%.1f}\n", samples ? rssSum / samples : 0);
  std::printf("{\"name\":\"agentRssMBMax\",\"value\":%.1f}\n", rssMax);
  std::printf("{\"name\":\"agentRssAnonMBAvg\",\"value\":%.1f}\n", samples ? anonSum / samples : 0);
  std::printf("{\"name\":\"agentRssFileMBAvg\",\"value\":%.1f}\n", samples ? fileSum / samples : 0);
  std::printf("{\"name\":\"agentThreadsMin\",\"value\":%d}\n", threadsMin);
  std::printf("{\"name\":\"agentThreadsMax\",\"value\":%d}\n", threadsMax);
  std::printf("{\"name\":\"agentSamples\",\"value\":%d}\n", samples);
  return 0;
}
