// velora-bench-metrics: what the metrics endpoint costs the agent. A week's database (the
// one velora-bench-store builds, five watched web applications), the endpoint on loopback,
// and scrapes through it as Prometheus makes them: the processor time of one scrape (the
// whole process: listener thread, store reads, text, and this benchmark's own client),
// with the verdict loop's judgement published as in the running agent and without it
// (paused: a scrape then judges for itself, once a minute), the size of the text, and the
// listener's cost between scrapes. The share of one core at a 15-second scrape interval is the
// target: under 0.05 %. Prints one JSON object per line.
//   velora-bench-metrics
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "scheduler/state.h"
#include "store/store.h"
#include "week_db.h"

namespace {

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string scrape(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain;version=0.0.4\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The processor time of n scrapes in a row, in ms each; the answer of the last in last.
std::vector<double> scrapes(int port, int n, std::string& last) {
  std::vector<double> cpu;
  for (int i = 0; i < n; ++i) {
    const double c = processCpuMs();
    last = scrape(port);
    cpu.push_back(processCpuMs() - c);
  }
  return cpu;
}

// The processor time the listener's own thread ("vl-metrics") has used, in ms.
double listenerCpuMs() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vl-metrics") continue;
    std::ifstream statf(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 13 && fields >> f; ++i) {
    }
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

void figure(const char* name, double v, const char* unit) {
  std::printf("{\"name\":\"%s\",\"%s\":%.4g}\n", name, unit, v);
  std::fflush(stdout);
}

int run() {
  TempDir dir;
  const std::string path = (dir.path() / "agent.db").string();
  const SysTime now = std::chrono::system_clock::now();
  {
    auto st = store::Store::Open(path);  // the schema
    if (!st) throw std::runtime_error("open: " + st.error().text());
    (void)(*st)->Close();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    check(raw, rc, "open");
    generate(db.get(), unixMs(now));
  }
  auto opened = store::Store::Open(path);
  if (!opened) throw std::runtime_error("open: " + opened.error().text());

  scheduler::State state;
  state.MarkStarted();
  app::App a;
  a.st = *opened;
  a.page.state = &state;
  a.page.viaVPN = [] { return false; };
  a.page.ipFamily = [] { return 4; };
  a.page.databaseFile = path;
  a.page.settingsFile = (dir.path() / "settings.json").string();
  a.page.metricsListen = "127.0.0.1:0";
  std::string apps;
  for (const char* id : {"mail", "chat", "docs", "video", "crm"})
    apps += std::string(apps.empty() ? "" : ",") + R"({"id": ")" + id + R"(", "name": ")" + id +
            R"(", "host": ")" + id + R"(.example.com", "type": "http"})";
  std::ofstream(a.page.settingsFile) << R"({"apps": [)" << apps << "]}";
  a.loadSettings();
  if (auto err = a.SetMetrics(true)) throw std::runtime_error(err.text());
  const std::string listen = a.Metrics()["listen"];
  const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

  std::string last;
  // No judgement published (measuring paused): the first scrape judges the window itself
  // and the endpoint keeps that judgement for a minute.
  const auto unpublished = scrapes(port, 9, last);
  const double judging = unpublished.front();
  // As in the running agent: the verdict loop's judgement of this tick is read.
  state.publishJudgement(*a.judgement(), now + std::chrono::hours(1));
  const double published = median(scrapes(port, 31, last));
  const size_t body = last.size() - last.find("\r\n\r\n") - 4;

  // Between scrapes the listener's thread waits in poll; its own time over 5 s.
  const double idle0 = listenerCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idleMsPerS = (listenerCpuMs() - idle0) / 5;

  (void)a.SetMetrics(false);
  (void)a.st->Close();

  const double interval = 15'000;
  figure("metrics-scrape-cpu-published", published, "medianCpuMs");
  figure("metrics-scrape-cpu-judging", judging, "cpuMs");
  figure("metrics-text-size", static_cast<double>(body), "bytes");
  figure("metrics-idle-cpu", idleMsPerS, "cpuMsPerSecond");
  // The share of one core: the scrape's time every 15 s, plus the idle cost.
  figure("metrics-core-share-at-15s", 100 * (published / interval + idleMsPerS / 1000), "percent");
  // Paused: one scrape a minute judges, the other three read its judgement.
  figure("metrics-core-share-at-15s-paused",
         100 * ((judging + 3 * published) / (4 * interval) + idleMsPerS / 1000), "percent");
  figure("metrics-core-share-target", 0.05, "percent");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora-bench-metrics: %s\n", e.what());
    return 1;
  }
}
