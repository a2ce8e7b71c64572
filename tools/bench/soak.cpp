// A long run of the real agent in the network lab, to show that it holds steady: the
// lab's faults come and go one after another, a stand-in for the dashboard page polls the
// agent as the page does, and every few seconds the agent's memory (resident, Pss and
// private), thread count, open descriptors and database size are read. At the end a table
// gives each figure at the start (after a warm-up, the network healthy), at the end (every fault
// cleared and settled) and its maximum, and a verdict: memory flat within 5 %, threads and
// descriptors not grown. Needs root (the lab); takes the lab's lock for its whole run.
//
//   velora-bench-soak [--minutes M] [--fault-period S] [--warmup-minutes W]
//                     [--sample-seconds S] [--samples FILE] [--agent PATH] [--no-faults]
//
//   --minutes          length of the run (default 120)
//   --fault-period     seconds between two faults (default 120): each fault stays for half
//                      of it, then is cleared and the network rests for the other half
//   --warmup-minutes   minutes before the start figures are taken (default: a fifth of
//                      the run, at most 15, so that the first automatic speed test, 10
//                      minutes in, falls inside the warm-up of a long run)
//   --sample-seconds   seconds between two readings (default 10)
//   --samples FILE     every reading as CSV
//   --agent PATH       the agent to run (default: this build's velora-monitor)
//   --no-faults        the page polls, the network stays healthy
//
// Exits 0 when the figures are flat, 1 when one grew, 2 on a usage error, 3 when the lab
// or the agent could not be started or the agent ended on its own or with a failure
// status (a ThreadSanitizer build ends with 66 when it reported a race). SIGINT or SIGTERM
// ends the run early: the faults are cleared, the lab is taken down and the figures so
// far are printed. The lab instance follows VL_LAB (scripts/lab), so a soak can run on a
// lab of its own beside the test suites.
//
// Not run by `scripts/test --bench` (two hours); run it by hand.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/lab/lab_testserver.h"
#include "base/json.h"
#include "proc_memory.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;
namespace lab = velora::lab;

std::atomic<bool> stopRequested{false};
void onStopSignal(int) {
  stopRequested = true;
}

std::string clockTime() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  return buf;
}

bool labRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {lab::script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return lab::run(argv, seconds(60)).status == 0;
}

// ── The page, as the agent sees it ─────────────────────────────────────────────────────

// One keep-alive connection to the agent's loopback server, as a browser keeps one.
class HttpConn {
 public:
  explicit HttpConn(int port) : port_(port) {}
  ~HttpConn() { drop(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Sends one request and reads its answer; the status, or -1 when the connection failed
  // or the answer did not come within the limit (the page's 20 s).
  int request(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body, std::string& answer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connectNow()) return -1;
      std::string req =
          method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
          "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
          token +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      if (!sendAll(req)) {
        drop();
        continue;  // the server closed an idle connection; open another
      }
      int status = readAnswer(answer);
      if (status < 0) drop();
      if (status >= 0 || attempt == 1) return status;
    }
    return -1;
  }

  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  bool connectNow() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    return true;
  }
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the buffer holds n bytes more than `have`, or the deadline.
  bool fill(size_t want, Clock::time_point deadline) {
    char chunk[16384];
    while (buf_.size() < want) {
      auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  int readAnswer(std::string& body) {
    auto deadline = Clock::now() + seconds(20);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buf_.size() + 1, deadline)) return -1;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = -1;
    if (head.size() > 12) status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (!fill(length, deadline)) return -1;
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) drop();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// What the page's calls met, per operation.
struct CallStats {
  long calls = 0, failed = 0;
  double slowestMs = 0;
};

// Calls the agent as the dashboard page does while someone keeps it open: the status
// every 5 s, the update state every 3 s and the shown page's figures every 10 s, with
// the shown page changing every minute (Overview, Applications, Hops, Events), and the
// event stream held open. Runs on a thread of its own inside the lab's computer, where
// the agent's loopback is.
class Page {
 public:
  Page(std::string dataDir) : data_(std::move(dataDir)) {}
  ~Page() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      int ns = open(("/run/netns/" + lab::nsName("computer")).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "soak: cannot join the lab's computer\n");
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      loop();
    });
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<std::string, CallStats> stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }
  long streamsOpened() const { return streams_; }

 private:
  bool readUi(int& port, std::string& token) {
    std::ifstream f(data_ + "/ui.json");
    if (!f) return false;
    try {
      auto j = nlohmann::json::parse(f);
      port = j.at("port").get<int>();
      token = j.at("token").get<std::string>();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<nlohmann::json> call(HttpConn& c, const std::string& method,
                                     const nlohmann::json& args = nlohmann::json::array()) {
    auto t0 = Clock::now();
    std::string answer;
    int status = c.request("POST", "/api/" + method, token_, velora::dumpJSON(args), answer);
    double ms = duration<double, std::milli>(Clock::now() - t0).count();
    {
      std::lock_guard lock(mu_);
      auto& s = stats_[method];
      ++s.calls;
      s.slowestMs = std::max(s.slowestMs, ms);
      if (status != 200) ++s.failed;
    }
    if (status != 200) return std::nullopt;
    try {
      return nlohmann::json::parse(answer).at("result");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void loadPage(HttpConn& c, int page) {
    switch (page) {
      case 0:
        for (const char* key : {"gw_rtt", "inet_rtt", "inet_loss", "rssi", "cpu", "mem", "udp_loss",
                                "udp_jitter", "net_rx", "net_tx"})
          call(c, "Series", {key, 15});
        break;
      case 1:
        if (auto apps = call(c, "Apps"); apps && apps->is_array())
          for (const auto& app : *apps) {
            auto id = app.value("id", std::string());
            call(c, "AppPhases", {id, 60});
            call(c, "Series", {"app_" + id, 60});
          }
        break;
      case 2:
        if (auto targets = call(c, "TraceTargets"); targets && targets->is_array())
          for (const auto& t : *targets) call(c, "Hops", {t.value("kind", std::string()), 15});
        break;
      default:
        call(c, "Events", {50});
    }
  }

  // The event stream: opened, read and thrown away; opened again 5 s after it ends.
  void keepStream(int& fd, Clock::time_point& retryAt) {
    if (fd >= 0) {
      char chunk[4096];
      for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(fd);
        fd = -1;
        retryAt = Clock::now() + seconds(5);
        return;
      }
    }
    if (Clock::now() < retryAt) return;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      if (fd >= 0) close(fd);
      fd = -1;
      retryAt = Clock::now() + seconds(5);
      return;
    }
    ++streams_;
  }

  void loop() {
    while (!done_ && !readUi(port_, token_)) std::this_thread::sleep_for(milliseconds(200));
    if (done_) return;
    HttpConn conn(port_);
    call(conn, "AppVersion");
    call(conn, "Edition");
    int stream = -1;
    auto now = Clock::now();
    Clock::time_point retryStream = now, nextStatus = now, nextUpdate = now, nextPage = now;
    const auto began = now;
    while (!done_) {
      now = Clock::now();
      keepStream(stream, retryStream);
      if (now >= nextStatus) {
        call(conn, "Status");
        nextStatus = now + seconds(5);
      }
      if (now >= nextUpdate) {
        call(conn, "UpdateStatus");
        nextUpdate = now + seconds(3);
      }
      if (now >= nextPage) {
        int page = static_cast<int>(duration_cast<minutes>(now - began).count() % 4);
        loadPage(conn, page);
        nextPage = now + seconds(10);
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    if (stream >= 0) close(stream);
  }

  std::string data_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<long> streams_{0};
  std::mutex mu_;
  std::map<std::string, CallStats> stats_;
  int port_ = 0;
  std::string token_;
};

// ── Faults ─────────────────────────────────────────────────────────────────────────────

struct Fault {
  std::string name;
  std::function<bool()> apply, clear;
};

// A fault made with `scripts/lab fault ARGS…` and undone with `scripts/lab fault clear
// CLEAR…`.
Fault labFault(std::vector<std::string> args, std::vector<std::string> clear) {
  std::string name;
  for (const auto& a : args) name += (name.empty() ? "" : " ") + a;
  args.insert(args.begin(), "fault");
  clear.insert(clear.begin(), {"fault", "clear"});
  return {name, [args] { return labRun(args); }, [clear] { return labRun(clear); }};
}

// The lab's DNS server frozen (it answers nothing) and thawed again.
Fault dnsStopped() {
  auto signalDns = [](int sig) {
    std::ifstream f(lab::stateDir() + "/dnsmasq.pid");
    int pid = 0;
    return f >> pid && pid > 0 && kill(pid, sig) == 0;
  };
  return {"dns server stopped", [=] { return signalDns(SIGSTOP); },
          [=] { return signalDns(SIGCONT); }};
}

// The test servers gone (the real-time UDP runner and the speed test lose them) and back
// with the certificate they had.
Fault serverStopped(pid_t& server) {
  return {"test servers stopped",
          [&server] {
            lab::stopTestServer(server);
            server = -1;
            return true;
          },
          [&server] {
            server = lab::startTestServer({}, true);
            return server > 0;
          }};
}

std::vector<Fault> allFaults(pid_t& server) {
  return {
      labFault({"loss", "wan", "20"}, {"loss", "wan"}),
      labFault({"delay", "wan", "80", "10"}, {"delay", "wan"}),
      labFault({"link", "wan", "down"}, {"link", "wan"}),
      labFault({"icmp", "isp", "drop"}, {"icmp", "isp"}),
      labFault({"gateway", "swap"}, {"gateway"}),
      dnsStopped(),
      labFault({"loss", "lan", "10", "both"}, {"loss", "lan"}),
      labFault({"rate", "wan", "10mbit", "deep"}, {"rate", "wan"}),
      labFault({"v6only"}, {"v6only"}),
      labFault({"icmp", "internet", "reject"}, {"icmp", "internet"}),
      labFault({"tunnel"}, {"tunnel"}),
      serverStopped(server),
      labFault({"link", "lan", "down"}, {"link", "lan"}),
      labFault({"icmp", "home", "silent"}, {"icmp", "home"}),
      labFault({"gateway", "second"}, {"gateway"}),
      labFault({"rate", "core", "2mbit", "short", "both"}, {"rate", "core"}),
      labFault({"pinggroup", "1 0"}, {"pinggroup"}),
      labFault({"delay", "lan", "300", "100", "both"}, {"delay", "lan"}),
  };
}

// ── Readings ───────────────────────────────────────────────────────────────────────────

struct Reading {
  double at = 0;  // seconds since the agent started
  double rssMB = 0, pssMB = 0, privateMB = 0;
  int threads = 0;
  int fds = 0;
  double dbMB = 0, walMB = 0;
};

std::optional<Reading> read(pid_t pid, const std::string& data) {
  Reading r;
  const velora::bench::Memory m = velora::bench::readMemory(pid);
  if (!m.found) return std::nullopt;
  r.rssMB = m.rssMB;
  r.pssMB = m.pssMB;
  r.privateMB = m.privateMB;
  r.threads = m.threads;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++r.fds;
    closedir(d);
  }
  auto size = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? double(st.st_size) / (1024.0 * 1024.0) : 0.0;
  };
  r.dbMB = size(data + "/agent.db");
  r.walMB = size(data + "/agent.db-wal");
  return r;
}

// The middle reading of a span: one speed test or probe burst does not move it.
template <class Get>
double median(const std::vector<Reading>& rs, Get get) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(get(r));
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Options {
  double minutes = 120;
  int faultPeriodS = 120;
  double warmupMinutes = -1;
  int sampleS = 10;
  std::string samplesFile;
  std::string agent;
  bool faults = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--no-faults") {
      o.faults = false;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--minutes")
      o.minutes = std::atof(v);
    else if (a == "--fault-period")
      o.faultPeriodS = std::atoi(v);
    else if (a == "--warmup-minutes")
      o.warmupMinutes = std::atof(v);
    else if (a == "--sample-seconds")
      o.sampleS = std::atoi(v);
    else if (a == "--samples")
      o.samplesFile = v;
    else if (a == "--agent")
      o.agent = v;
    else
      return std::nullopt;
  }
  if (o.minutes <= 0 || o.faultPeriodS < 2 || o.sampleS < 1) return std::nullopt;
  if (o.warmupMinutes < 0) o.warmupMinutes = std::min(15.0, o.minutes / 5);
  if (o.warmupMinutes >= o.minutes) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse(argc, argv);
  if (!opt) {
    std::fprintf(stderr,
                 "usage: %s [--minutes M] [--fault-period S] [--warmup-minutes W] "
                 "[--sample-seconds S] [--samples FILE] [--agent PATH] [--no-faults]\n",
                 argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "soak: needs root for the network lab; skipped\n");
    return 0;
  }
  const Options o = *opt;
  const std::string agentBin =
      o.agent.empty() ? lab::binaryDir() + "/src/app/velora-monitor" : o.agent;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct sigaction stopAction {};
  stopAction.sa_handler = onStopSignal;
  sigemptyset(&stopAction.sa_mask);
  sigaction(SIGINT, &stopAction, nullptr);
  sigaction(SIGTERM, &stopAction, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The lab is shared by every run that names the same instance; take turns.
  int lock = lab::lockLab();
  if (lock < 0) {
    std::perror("soak: lab lock");
    return 3;
  }
  std::printf("%s soak: %.1f min, a fault every %d s, warm-up %.1f min, lab %s, agent %s\n",
              clockTime().c_str(), o.minutes, o.faultPeriodS, o.warmupMinutes,
              lab::nsName("computer").c_str(), agentBin.c_str());
  if (!labRun({"up"})) {
    std::fprintf(stderr, "soak: scripts/lab up failed\n");
    return 3;
  }
  pid_t server = lab::startTestServer();
  std::string data = std::filesystem::temp_directory_path() / "velora-soak-XXXXXX";
  pid_t pid = -1;
  if (server > 0 && mkdtemp(data.data())) pid = fork();
  if (pid == 0) {
    setenv("VL_DATA_DIR", data.c_str(), 1);
    // Verdicts, traces and look-ups at the lab's pace, so that each fault is judged and
    // cleared while it lasts.
    setenv("VL_TEST_CADENCE", "fast", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    int devnull = open("/dev/null", O_RDWR);
    int err = open((data + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(err >= 0 ? err : devnull, 2);
    std::string ns = lab::nsName("computer");
    execlp("ip", "ip", "netns", "exec", ns.c_str(), agentBin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int rc = 0;
  std::vector<Reading> readings;
  std::map<std::string, CallStats> calls;
  long streams = 0;
  int faultsApplied = 0, faultErrors = 0, agentStatus = -1;
  bool agentGone = false;
  if (pid < 0) {
    std::fprintf(stderr, "soak: the test server or the agent did not start\n");
    rc = 3;
  } else {
    Page page(data);
    page.start();
    auto faults = allFaults(server);
    const auto t0 = Clock::now();
    const auto length = duration_cast<Clock::duration>(duration<double>(o.minutes * 60));
    const auto warm = duration_cast<Clock::duration>(duration<double>(o.warmupMinutes * 60));
    // The start and end figures are each taken over a span of rest: the end's begins once
    // the last fault has been cleared and the agent has had a minute to settle.
    const auto rest = std::max<Clock::duration>(seconds(3 * o.sampleS),
                                                std::min<Clock::duration>(minutes(5), length / 10));
    const auto faultsFrom = warm + rest, faultsUntil = length - rest - seconds(60);
    const auto half = seconds(o.faultPeriodS / 2);
    std::ofstream csv;
    if (!o.samplesFile.empty()) {
      csv.open(o.samplesFile);
      csv << "seconds,rss_mb,pss_mb,private_mb,threads,fds,db_mb,wal_mb,fault\n";
    }
    size_t next = 0;
    int active = -1;
    auto nextFault = t0 + faultsFrom, clearAt = t0;
    auto nextReading = t0;
    for (;;) {
      auto now = Clock::now();
      if (stopRequested) {
        std::printf("%s soak: stopped early\n", clockTime().c_str());
        break;
      }
      if (now - t0 >= length) break;
      if (waitpid(pid, &agentStatus, WNOHANG) == pid) {
        agentGone = true;
        std::printf("%s soak: the agent ended on its own (status %d)\n", clockTime().c_str(),
                    agentStatus);
        break;
      }
      // Each fault stays for half a period; the network rests for the other half.
      if (active >= 0 && now >= clearAt) {
        if (!faults[active].clear()) ++faultErrors;
        active = -1;
      }
      if (o.faults && active < 0 && now >= nextFault && now - t0 < faultsUntil) {
        active = static_cast<int>(next++ % faults.size());
        std::printf("%s soak: %6.1f min  fault: %s\n", clockTime().c_str(),
                    duration<double>(now - t0).count() / 60, faults[active].name.c_str());
        if (!faults[active].apply()) {
          ++faultErrors;
          std::printf("%s soak: the fault could not be made\n", clockTime().c_str());
        }
        ++faultsApplied;
        clearAt = now + half;
        nextFault = now + seconds(o.faultPeriodS);
      }
      if (now >= nextReading) {
        if (auto r = read(pid, data)) {
          r->at = duration<double>(now - t0).count();
          readings.push_back(*r);
          if (csv)
            csv << r->at << ',' << r->rssMB << ',' << r->pssMB << ',' << r->privateMB << ','
                << r->threads << ',' << r->fds << ',' << r->dbMB << ',' << r->walMB << ','
                << (active >= 0 ? faults[active].name : std::string()) << '\n';
          if (readings.size() % std::max(1, 600 / o.sampleS) == 0)
            std::printf(
                "%s soak: %6.1f min  rss %.1f MB  pss %.1f MB  private %.1f MB  threads %d  "
                "fds %d  db %.2f MB  wal %.2f MB\n",
                clockTime().c_str(), r->at / 60, r->rssMB, r->pssMB, r->privateMB, r->threads,
                r->fds, r->dbMB, r->walMB);
        }
        nextReading += seconds(o.sampleS);
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    if (active >= 0 && !faults[active].clear()) ++faultErrors;
    page.stop();
    calls = page.stats();
    streams = page.streamsOpened();
    if (!agentGone) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 300 && waitpid(pid, &agentStatus, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(milliseconds(100));
      if (!WIFEXITED(agentStatus) && !WIFSIGNALED(agentStatus)) {
        kill(pid, SIGKILL);
        waitpid(pid, &agentStatus, 0);
      }
    }
  }
  labRun({"fault", "clear"});
  lab::stopTestServer(server);
  labRun({"down"});
  close(lock);

  // ── The figures ──
  const double warmS = o.warmupMinutes * 60;
  std::vector<Reading> after, start, end;
  for (const auto& r : readings)
    if (r.at >= warmS) after.push_back(r);
  if (!after.empty()) {
    const double restS = std::max(3.0 * o.sampleS, std::min(300.0, o.minutes * 6));
    for (const auto& r : after) {
      if (r.at < after.front().at + restS) start.push_back(r);
      if (r.at > after.back().at - restS) end.push_back(r);
    }
  }
  std::printf(
      "\nsoak: %zu readings over %.1f min, %zu after the warm-up; %d faults made "
      "(%d commands failed)\n",
      readings.size(), readings.empty() ? 0.0 : readings.back().at / 60, after.size(),
      faultsApplied, faultErrors);
  long totalCalls = 0, failedCalls = 0;
  double slowest = 0;
  std::string slowestName;
  for (const auto& [name, s] : calls) {
    totalCalls += s.calls;
    failedCalls += s.failed;
    if (s.slowestMs > slowest) slowest = s.slowestMs, slowestName = name;
  }
  std::printf(
      "soak: the page made %ld calls, %ld failed; slowest %.0f ms (%s); event stream "
      "opened %ld times\n",
      totalCalls, failedCalls, slowest, slowestName.c_str(), streams);
  for (const auto& [name, s] : calls)
    if (s.failed) std::printf("soak:   %s failed %ld of %ld\n", name.c_str(), s.failed, s.calls);

  bool flat = true;
  if (start.empty() || end.empty()) {
    std::printf("soak: too short for figures after the warm-up\n");
    flat = false;
  } else {
    auto maxOf = [&](auto get) {
      double m = 0;
      for (const auto& r : after) m = std::max(m, get(r));
      return m;
    };
    std::printf("\n%-22s %10s %10s %10s\n", "", "start", "end", "maximum");
    auto row = [&](const char* name, auto get, int decimals) {
      double s = median(start, get), e = median(end, get), m = maxOf(get);
      std::printf("%-22s %10.*f %10.*f %10.*f\n", name, decimals, s, decimals, e, decimals, m);
      return std::array<double, 3>{s, e, m};
    };
    auto rss = row(
        "resident memory (MB)", [](const Reading& r) { return r.rssMB; }, 1);
    auto pss = row(
        "  its Pss (MB)", [](const Reading& r) { return r.pssMB; }, 1);
    auto priv = row(
        "  private (MB)", [](const Reading& r) { return r.privateMB; }, 1);
    auto thr = row(
        "threads", [](const Reading& r) { return double(r.threads); }, 0);
    auto fds = row(
        "open descriptors", [](const Reading& r) { return double(r.fds); }, 0);
    // The database's size counts its write-ahead log: rows sit there until a checkpoint
    // copies them into the file.
    auto db = row(
        "database + log (MB)", [](const Reading& r) { return r.dbMB + r.walMB; }, 2);
    row(
        "  of which the log (MB)", [](const Reading& r) { return r.walMB; }, 2);
    double hours = (end.back().at - start.front().at) / 3600;
    // Memory is flat when each of its three counts ends within 5 % of where it started.
    auto growth = [](const std::array<double, 3>& f) {
      return f[0] > 0 ? 100 * (f[1] - f[0]) / f[0] : 0.0;
    };
    const double rssGrowth = growth(rss), pssGrowth = growth(pss), privGrowth = growth(priv);
    bool rssFlat = rssGrowth <= 5 && pssGrowth <= 5 && privGrowth <= 5;
    bool thrFlat = thr[1] <= thr[0], fdsFlat = fds[1] <= fds[0];
    flat = rssFlat && thrFlat && fdsFlat;
    std::printf(
        "\nsoak: memory %s (from start to end: resident %+.1f %%, Pss %+.1f %%, private "
        "%+.1f %%)\n",
        rssFlat ? "flat within 5 %" : "GREW", rssGrowth, pssGrowth, privGrowth);
    std::printf("soak: threads %s (%+.0f), open descriptors %s (%+.0f)\n",
                thrFlat ? "no growth" : "GREW", thr[1] - thr[0], fdsFlat ? "no growth" : "GREW",
                fds[1] - fds[0]);
    std::printf(
        "soak: database %+.2f MB over %.2f h (%.2f MB/h: raw samples are kept two "
        "days before they are rolled up)\n",
        db[1] - db[0], hours, hours > 0 ? (db[1] - db[0]) / hours : 0.0);
    // Each figure's start, end and maximum, one JSON line each.
    auto figures = [](const char* name, const std::array<double, 3>& f, int decimals) {
      const char* when[] = {"Start", "End", "Max"};
      for (int i = 0; i < 3; ++i)
        std::printf("{\"name\":\"soak%s%s\",\"value\":%.*f}\n", name, when[i], decimals, f[i]);
    };
    figures("RssMB", rss, 1);
    figures("PssMB", pss, 1);
    figures("PrivateMB", priv, 1);
    figures("Threads", thr, 0);
    figures("Fds", fds, 0);
    std::printf("{\"name\":\"soakDbMBPerHour\",\"value\":%.2f}\n",
                hours > 0 ? (db[1] - db[0]) / hours : 0.0);
  }
  bool agentOk = !agentGone && WIFEXITED(agentStatus) && WEXITSTATUS(agentStatus) == 0;
  std::printf("soak: the agent %s (exit status %d)\n",
              agentGone ? "ENDED EARLY"
              : agentOk ? "stopped cleanly"
                        : "FAILED at stop",
              WIFEXITED(agentStatus) ? WEXITSTATUS(agentStatus) : -WTERMSIG(agentStatus));
  if (!agentOk && pid > 0) {
    // What the agent said last (its standard error copies every log line).
    std::ifstream f(data + "/stderr.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      std::printf("agent: %s\n", lines[i].c_str());
  }
  std::printf("soak: verdict: %s\n", flat ? "FLAT" : "GREW");
  if (!data.empty() && data.find("XXXXXX") == std::string::npos) std::filesystem::remove_all(data);
  if (rc) return rc;
  if (!agentOk) return 3;
  return flat ? 0 : 1;
}
