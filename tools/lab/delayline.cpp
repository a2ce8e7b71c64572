// velora-delayline: the lab's delay line. The kernel here has no netem, so an iptables
// NFQUEUE rule hands every packet of a link to this process, which holds each one for the
// asked delay ± jitter and then lets it go on. Packets are never dropped here: a full
// queue fails open, and packets still held when the process ends are released at once.
//
//   velora-delayline --queue N --delay-ms MS [--jitter-ms MS] [--pid-file PATH]
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "pidfile.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) {
  stopping = 1;
}

struct Held {
  Clock::time_point due;
  uint32_t id;
  bool operator>(const Held& o) const { return due > o.due; }
};

struct Options {
  int queue = -1;
  long delayUs = -1;
  long jitterUs = 0;
  std::string pidFile;
};

class DelayLine {
 public:
  explicit DelayLine(const Options& o)
      : opt_(o), rng_(std::random_device{}()), jitter_(-o.jitterUs, o.jitterUs) {}
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;
  ~DelayLine() {
    // Whatever is still held goes on now rather than being lost with the queue.
    while (!held_.empty()) {
      release(held_.top().id);
      held_.pop();
    }
    if (q_) nfq_destroy_queue(q_);
    if (h_) nfq_close(h_);
  }

  bool open() {
    h_ = nfq_open();
    if (!h_) return fail("nfq_open");
    q_ = nfq_create_queue(h_, static_cast<uint16_t>(opt_.queue), &DelayLine::onPacket, this);
    if (!q_) return fail("nfq_create_queue (is another process bound to this queue?)");
    if (nfq_set_mode(q_, NFQNL_COPY_META, 0) < 0) return fail("nfq_set_mode");
    nfq_set_queue_maxlen(q_, 65536);
    nfq_set_queue_flags(q_, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    nfnl_rcvbufsiz(nfq_nfnlh(h_), 8 << 20);
    fd_ = nfq_fd(h_);
    return true;
  }

  void run() {
    std::vector<char> buf(1 << 16);
    while (!stopping) {
      auto now = Clock::now();
      while (!held_.empty() && held_.top().due <= now) {
        release(held_.top().id);
        held_.pop();
      }
      timespec ts{};
      timespec* wait = nullptr;
      if (!held_.empty()) {
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(held_.top().due - now).count();
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
        wait = &ts;
      }
      pollfd p{fd_, POLLIN, 0};
      int n = ppoll(&p, 1, wait, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("velora-delayline: ppoll");
        return;
      }
      if (n == 0) continue;
      // Take every message that is waiting, then release what has come due.
      for (;;) {
        ssize_t got = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
          if (errno == ENOBUFS) continue;  // the kernel dropped a notice; the packets fail open
          break;
        }
        nfq_handle_packet(h_, buf.data(), static_cast<int>(got));
      }
    }
  }

 private:
  static int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* self) {
    auto* d = static_cast<DelayLine*>(self);
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    long us = d->opt_.delayUs + (d->opt_.jitterUs > 0 ? d->jitter_(d->rng_) : 0);
    if (us < 0) us = 0;
    d->held_.push(Held{Clock::now() + std::chrono::microseconds(us), ntohl(ph->packet_id)});
    return 0;
  }

  void release(uint32_t id) { nfq_set_verdict(q_, id, NF_ACCEPT, 0, nullptr); }

  bool fail(const char* what) {
    std::fprintf(stderr, "velora-delayline: %s: %s\n", what, std::strerror(errno));
    return false;
  }

  Options opt_;
  nfq_handle* h_ = nullptr;
  nfq_q_handle* q_ = nullptr;
  int fd_ = -1;  // the queue handle's own socket: nfq_close closes it
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::mt19937 rng_;
  std::uniform_int_distribution<long> jitter_;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: velora-delayline --queue N --delay-ms MS [--jitter-ms MS] [--pid-file PATH]\n");
  return 2;
}

bool number(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    long v = 0;
    if (a == "--pid-file") {
      o.pidFile = argv[++i];
    } else if (!number(argv[++i], v)) {
      return usage();
    } else if (a == "--queue" && v <= 65535) {
      o.queue = static_cast<int>(v);
    } else if (a == "--delay-ms") {
      o.delayUs = v * 1000;
    } else if (a == "--jitter-ms") {
      o.jitterUs = v * 1000;
    } else {
      return usage();
    }
  }
  if (o.queue < 0 || o.delayUs < 0 || o.jitterUs > o.delayUs) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // Release on time: the default timer slack would add tens of microseconds to each wait,
  // and on a busy machine an ordinary thread may wake milliseconds late. Real-time
  // priority is best effort: without it the line still works, less exactly.
  prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param sp{};
  sp.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO, &sp);

  DelayLine line(o);
  if (!line.open()) return 1;
  if (!o.pidFile.empty() && !velora::lab::writePidFile(o.pidFile)) return 1;
  line.run();
  return 0;
}
