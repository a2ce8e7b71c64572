// How much the agent costs the computer it watches: the real velora-monitor runs in the
// healthy network lab for a while (10 minutes unless a number of minutes is given) and
// its processor share and resident memory are sampled every 10 s. Needs root (the lab).
//
// Prints {"name":"agentCpuPctOfOneCore","value":…}, {"name":"agentRssMBAvg","value":…}
// and {"name":"agentRssMBMax","value":…}.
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

double rssMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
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
  double rssSum = 0, rssMax = 0;
  int samples = 0;
  while (steady_clock::now() - start < minutes * 1min) {
    std::this_thread::sleep_for(10s);
    double r = rssMB(pid);
    rssSum += r;
    rssMax = std::max(rssMax, r);
    ++samples;
  }
  long long t1 = cpuTicks(pid);
  double secs = duration<double>(steady_clock::now() - start).count();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system((lab + " down >/dev/null").c_str());
  std::filesystem::remove_all(data);
  close(lock);

  double cpuPct =
      t0 < 0 || t1 < 0 ? -1 : 100.0 * double(t1 - t0) / double(sysconf(_SC_CLK_TCK)) / secs;
  std::printf("{\"name\":\"agentCpuPctOfOneCore\",\"value\":%.3f}\n", cpuPct);
  std::printf("{\"name\":\"agentRssMBAvg\",\"value\":%.1f}\n", samples ? rssSum / samples : 0);
  std::printf("{\"name\":\"agentRssMBMax\",\"value\":%.1f}\n", rssMax);
  return 0;
}
