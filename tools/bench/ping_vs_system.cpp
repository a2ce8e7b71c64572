// velora-bench-ping-vs-system: the ICMP probe's round trips against the system ping's on
// the same lab path, with 20 ms added by the lab's delay line. Prints both means and their
// difference (the probe should be within 0.3 ms of ping). Needs root: it builds the lab,
// and takes it down again.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/lab/lab_run.h"
#include "probe/icmp.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 150;
constexpr const char* kTarget = "8.8.8.8";
const std::string kNamespace = velora::lab::nsName("computer");

std::string lab() {
  return velora::lab::script();
}

bool sh(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

// One echo of the system ping in the lab's computer, in milliseconds, from its summary
// line ("rtt min/avg/max/mdev = a/b/c/d ms": full precision, where the per-echo line is
// cut to 0.1 ms); NaN when it got no reply.
double systemPing() {
  std::string cmd = std::string("ip netns exec ") + kNamespace + " ping -n -q -c 1 -W 2 " +
                    kTarget + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return NAN;
  char line[512];
  double rtt = NAN;
  while (std::fgets(line, sizeof line, p)) {
    double mn, avg;
    if (std::sscanf(line, "rtt min/avg/max/mdev = %lf/%lf", &mn, &avg) == 2) rtt = avg;
  }
  pclose(p);
  return rtt;
}

// One echo of the probe, in milliseconds; NaN when it got no reply. Called on a thread
// inside the lab's computer.
double probePing(int seq) {
  static const auto dst = *velora::probe::ParseAddr(kTarget);
  auto r = velora::probe::Ping(velora::Context::background(), dst, seq, 2s);
  if (r.Kind != velora::probe::ReplyKind::Reply) return NAN;
  return std::chrono::duration<double, std::milli>(r.RTT).count();
}

struct Stat {
  double sum = 0;
  int n = 0, lost = 0;
  void add(double v) {
    if (std::isnan(v)) {
      ++lost;
    } else {
      sum += v;
      ++n;
    }
  }
  double mean() const { return n ? sum / n : NAN; }
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("ping-vs-system: skipped (needs root to build the network lab)\n");
    return 0;
  }
  setenv("VELORA_BUILD_DIR", VELORA_BINARY_DIR, 1);
  // Wait for a lab suite that is using the lab to finish with it (the lab tests hold the
  // same machine-wide lock); released when the process ends.
  velora::lab::lockLab();
  if (!sh(lab() + " up >/dev/null") || !sh(lab() + " fault delay wan 20 >/dev/null")) {
    std::fprintf(stderr, "ping-vs-system: the lab did not come up with its delay line\n");
    sh(lab() + " down");
    return 1;
  }
  std::printf(
      "ping-vs-system: %s through the lab with 20 ms from the delay line, %d echoes each, "
      "the probe and ping taking turns\n",
      kTarget, kSamples);
  Stat ours, system;
  // The system ping runs from this thread (a process of its own in the lab); the probe
  // from a thread that has joined the lab's computer.
  std::thread probeThread;
  bool inLab = false;
  std::mutex mu;
  std::condition_variable cv;
  int want = 0, done = 0;
  probeThread = std::thread([&] {
    int fd = open(("/run/netns/" + kNamespace).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    std::unique_lock lk(mu);
    inLab = ok;
    for (int i = 1; ok && i <= kSamples; ++i) {
      cv.wait(lk, [&] { return want >= i; });
      lk.unlock();
      double v = probePing(i);
      lk.lock();
      ours.add(v);
      done = i;
      cv.notify_all();
    }
    done = kSamples;
    cv.notify_all();
  });
  for (int i = 1; i <= kSamples; ++i) {
    system.add(systemPing());
    std::unique_lock lk(mu);
    want = i;
    cv.notify_all();
    cv.wait(lk, [&] { return done >= i; });
    if (!inLab) break;
  }
  probeThread.join();
  sh(lab() + " down");
  if (!inLab || ours.n == 0 || system.n == 0) {
    std::fprintf(stderr, "ping-vs-system: no echoes measured\n");
    return 1;
  }
  std::printf(
      "ping-vs-system: probe mean %.3f ms (%d lost), system ping mean %.3f ms (%d lost), "
      "mean difference %+.3f ms (goal: within 0.3 ms)\n",
      ours.mean(), ours.lost, system.mean(), system.lost, ours.mean() - system.mean());
  return 0;
}
