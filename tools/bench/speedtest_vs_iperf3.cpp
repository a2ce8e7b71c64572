// velora-bench-speedtest-vs-iperf3: the speed test's throughput beside iperf3 -P 10 on the
// same lab path (computer → home → ISP → internet), both directions, unshaped and shaped
// to 200 Mbit/s. The speed test runs as the agent runs it (velora-probe speedtest, TLS to
// velora-testserver on a region host); iperf3 sends plain TCP with the same ten streams for
// the same 8 s. Unshaped, both are bound by this machine's processors, and the speed test
// also encrypts and decrypts every byte; shaped, the link decides. Prints both and their
// ratio. Needs root: it builds the lab and takes it down again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/lab/lab_run.h"
#include "testserver/certgen.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSrc = VELORA_SOURCE_DIR;
const std::string kBin = VELORA_BINARY_DIR;
const std::string kLabState = velora::lab::stateDir();
const std::string kState = kLabState + "/bench-speedtest";
const std::string kComputer = "ip netns exec " + velora::lab::nsName("computer") + " ";
const std::string kInternet = "ip netns exec " + velora::lab::nsName("internet") + " ";
constexpr const char* kHost = "agent-sjc.velora-lab.test";

bool sh(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Share of all processors busy between two readings of /proc/stat.
struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

CpuTimes cpuTimes() {
  CpuTimes t;
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return t;
  unsigned long long v[8] = {};
  if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                  &v[4], &v[5], &v[6], &v[7]) == 8) {
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // all but idle and I/O wait
  }
  std::fclose(f);
  return t;
}

double busyPercent(const CpuTimes& a, const CpuTimes& b) {
  return b.total > a.total
             ? 100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total)
             : 0;
}

// iperf3 -P 10 for 8 s from the computer to the region host; reverse = download.
double iperf(bool reverse) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto out = capture(kComputer + "iperf3 -J -P 10 -t 8 -c " + std::string(kHost) +
                       (reverse ? " -R" : "") + " 2>/dev/null");
    auto j = json::parse(out, nullptr, false);
    const json* bps = nullptr;
    if (j.is_object() && j.contains("end") && j["end"].contains("sum_received"))
      bps = &j["end"]["sum_received"]["bits_per_second"];
    if (bps && bps->is_number()) return bps->get<double>() / 1e6;
    std::fprintf(stderr, "iperf3: %s\n",
                 j.is_object() ? j.value("error", "no result").c_str() : "no output");
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf(
        "velora-bench-speedtest-vs-iperf3: needs root (it builds the network lab); skipped\n");
    return 0;
  }
  if (!sh("command -v iperf3 >/dev/null")) {
    std::printf(
        "velora-bench-speedtest-vs-iperf3: iperf3 is not installed (scripts/setup installs it); "
        "skipped\n");
    return 0;
  }
  setenv("VELORA_BUILD_DIR", kBin.c_str(), 1);
  // The lab is one per machine: wait for whoever has it (the test suites and benchmarks
  // take the same machine-wide lock); released when the process ends.
  velora::lab::lockLab();
  if (!sh(kSrc + "/scripts/lab up >/dev/null")) return 1;
  int rc = 1;
  try {
    do {
      std::filesystem::create_directories(kState);
      std::vector<std::string> names;
      for (const char* r : {"sjc", "iad", "hyd", "eu"}) {
        names.push_back(std::string("agent-") + r + ".velora-lab.test");
        names.push_back(std::string("agent6-") + r + ".velora-lab.test");
      }
      if (velora::testserver::writeCertFiles(kState, names)) break;
      if (!sh(kSrc + "/scripts/lab trust " + kState + "/ca.pem")) break;
      // Both servers in the lab's internet; scripts/lab down ends them with the namespace.
      sh(kInternet + kBin + "/tools/testserver/velora-testserver --cert " + kState +
         "/cert.pem --key " + kState + "/key.pem --pid-file " + kLabState +
         "/velora-testserver.pid >" + kState + "/testserver.log 2>&1 &");
      sh(kInternet + "iperf3 -s -D --pidfile " + kLabState +
         "/iperf3.pid >/dev/null "
         "2>&1");
      for (int i = 0; i < 50 && !std::filesystem::exists(kLabState + "/iperf3.pid"); ++i)
        std::this_thread::sleep_for(100ms);
      std::this_thread::sleep_for(500ms);

      std::printf("velora-bench-speedtest-vs-iperf3: ten streams, 8 s, the lab path to %s\n",
                  kHost);
      std::printf(
          "%u processors; \"busy\" is the share of all of them in use while each tool ran\n",
          std::thread::hardware_concurrency());
      std::printf("%-34s %-10s %16s %6s %14s %6s %7s\n", "link", "direction", "speed test Mbps",
                  "busy", "iperf3 -P 10", "busy", "ratio");
      bool ok = true;
      for (const auto& [label, fault] : std::vector<std::pair<std::string, std::string>>{
               {"unshaped", ""},
               {"shaped: tbf 200 Mbit/s both ways", "rate wan 200mbit deep both"}}) {
        sh(kSrc + "/scripts/lab fault clear >/dev/null");
        if (!fault.empty() && !sh(kSrc + "/scripts/lab fault " + fault + " >/dev/null")) ok = false;
        auto t0 = cpuTimes();
        auto out = capture(kComputer + kBin + "/tools/probe/velora-probe speedtest --region sjc");
        double stBusy = busyPercent(t0, cpuTimes());
        auto st = json::parse(out, nullptr, false);
        if (!st.is_object() || st.contains("error")) {
          std::printf("speed test failed: %s\n", out.c_str());
          ok = false;
          continue;
        }
        double down = st.value("downMbps", 0.0), up = st.value("upMbps", 0.0);
        auto t1 = cpuTimes();
        double ipDown = iperf(true);
        auto t2 = cpuTimes();
        double ipUp = iperf(false);
        auto t3 = cpuTimes();
        // The speed test's busy share covers its whole run (both directions and the pauses
        // between its round-trip samples), so it reads low beside iperf3's.
        std::printf("%-34s %-10s %16.0f %5.0f%% %14.0f %5.0f%% %7.2f\n", label.c_str(), "download",
                    down, stBusy, ipDown, busyPercent(t1, t2), ipDown > 0 ? down / ipDown : 0);
        std::printf("%-34s %-10s %16.0f %6s %14.0f %5.0f%% %7.2f\n", "", "upload", up, "", ipUp,
                    busyPercent(t2, t3), ipUp > 0 ? up / ipUp : 0);
      }
      if (!ok) break;
      rc = 0;
    } while (false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora-bench-speedtest-vs-iperf3: %s\n", e.what());
  }
  sh(kSrc + "/scripts/lab down >/dev/null");
  return rc;
}
