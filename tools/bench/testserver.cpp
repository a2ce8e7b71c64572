// velora-bench-testserver: how much of one core velora-testserver needs to feed the speed
// test's ten streams on loopback, against how fast the agent's own client (ten libcurl
// streams) can take them. The server runs alone on CPU 0, the agent on CPU 1; the
// server's share of its core while the agent runs flat out gives what one core could
// serve. Prints both per direction; the server should have headroom (capacity > agent).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bandwidth/client.h"
#include "curldriver/trust.h"
#include "testserver/fixture.h"

namespace {

using namespace std::chrono_literals;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// CPU seconds a process has used (user + system).
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  velora::testserver::TempCerts certs;
  if (!certs.ok()) {
    std::fprintf(stderr, "cannot make certificates\n");
    return 1;
  }
  std::string log = certs.dir() + "/server.log";
  std::string bin = std::string(VELORA_BINARY_DIR) + "/tools/testserver/velora-testserver";
  pid_t pid = fork();
  if (pid == 0) {
    pin(0);
    std::freopen(log.c_str(), "w", stderr);
    execl(bin.c_str(), bin.c_str(), "--cert", certs.cert().c_str(), "--key", certs.key().c_str(),
          "--listen", "127.0.0.1", "--https-port", "0", "--udp-port", "0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    const std::string key = "https port ";
    if (auto at = text.find(key); at != std::string::npos)
      port = std::atoi(text.c_str() + at + key.size());
  }
  if (port == 0) {
    std::fprintf(stderr, "velora-testserver did not start (%s)\n", bin.c_str());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  pin(1);
  velora::curldriver::setCAFile(certs.ca());
  velora::bandwidth::Region region{"bench", "localhost:" + std::to_string(port),
                                   "127.0.0.1:" + std::to_string(port)};
  std::printf(
      "velora-bench-testserver: server on CPU 0, agent on CPU 1, ten streams, 8 s per direction\n");
  std::printf("%-10s %14s %16s %20s\n", "direction", "agent Mbps", "server CPU %",
              "one core serves Mbps");
  for (const char* dir : {"down", "up"}) {
    double cpu0 = cpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    auto r =
        velora::bandwidth::transfer(velora::Context::background(), region, int64_t{1} << 30, dir);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds(pid) - cpu0;
    if (!r) {
      std::printf("%-10s failed: %s\n", dir, r.error().text().c_str());
      continue;
    }
    // The server's share of its core during the streams phase (the round trips around it
    // cost next to nothing).
    double share =
        cpu / std::min(wall, std::chrono::duration<double>(velora::bandwidth::kPhase).count());
    std::printf("%-10s %14.0f %15.0f%% %20.0f\n", dir, r->Mbps, share * 100,
                share > 0 ? r->Mbps / share : 0);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
