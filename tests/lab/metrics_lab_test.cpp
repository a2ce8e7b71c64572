// Prometheus watching several computers: Debian's real Prometheus server, inside the lab's
// internet, scrapes three agents (the lab's computer and two more behind the same home
// router, each on a LAN link of its own) and the test server; the test asks Prometheus's
// HTTP API what it stored. A loss fault on one computer's link shows in that agent's
// figures and its router_loss event gauge, and in no other agent's. Beside it, the
// metrics listener's refusals as a client elsewhere in the network meets them, and
// promtool's reading of a real scrape.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "lab_testserver.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kComputers = 3;
constexpr int kAgentPort = 9469;
constexpr int kServerMetricsPort = 9470;
constexpr int kPrometheusPort = 9090;

// The lab's computer n (1 is the lab's own; scripts/lab computer adds 2 and 3): its
// namespace, address and LAN link.
std::string computerNs(int n) {
  return n == 1 ? kNamespace : kNamespace + std::to_string(n);
}
std::string computerAddr(int n) {
  return "192.168." + std::to_string(49 + n) + ".10";
}
std::string lanLink(int n) {
  return n == 1 ? "lan" : "lan" + std::to_string(n);
}

// One HTTP/1.1 GET from inside a lab namespace; the status and body, or status 0.
std::pair<int, std::string> httpGet(const std::string& ns, const std::string& addr, int port,
                                    const std::string& target, const std::string& headers = "") {
  std::pair<int, std::string> out{0, ""};
  inNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n" + headers +
                              "Connection: close\r\n\r\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string raw;
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<size_t>(n));
      auto end = raw.find("\r\n\r\n");
      if (raw.starts_with("HTTP/1.1 ") && end != std::string::npos) {
        out.first = std::stoi(raw.substr(9, 3));
        out.second = raw.substr(end + 4);
      }
    }
    ::close(fd);
  });
  return out;
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class MetricsLabTest : public Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_ =
        std::filesystem::temp_directory_path() / ("velora-metricslab-" + std::to_string(getpid()));
    std::filesystem::create_directories(state_);
  }
  void TearDown() override {
    stopPrometheus();
    for (auto& a : agents_) a->stop();
    stopTestServer(server_);
    server_ = -1;
    if (HasFailure()) {
      for (size_t i = 0; i < agents_.size(); ++i)
        std::cerr << "agent " << i + 1 << " log (tail):\n" << tail(agents_[i]->log()) << "\n";
      std::ifstream p(state_ / "prometheus.log");
      std::cerr << "prometheus log (tail):\n"
                << tail(std::string(std::istreambuf_iterator<char>(p), {})) << "\n";
    }
    agents_.clear();
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  static std::string tail(const std::string& s) {
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }

  // Agent n with the endpoint on every address and a token of its own.
  void startAgent(int n) {
    auto a = std::make_unique<AgentProcess>();
    const std::string settings = json{
        {"apps", nullptr},
        {"paths", nullptr},
        {"metrics",
         {{"listen", "0.0.0.0:" + std::to_string(kAgentPort)},
          {"token", token(n)}}}}.dump();
    std::ofstream(a->dataDir() + "/settings.json") << settings;
    a->setEnv("VL_IP_FAMILY", "4");
    // Each agent is a copy of its own: the single-instance socket in its own folder.
    a->setEnv("XDG_RUNTIME_DIR", a->dataDir());
    a->setNamespace(computerNs(n));
    ASSERT_TRUE(a->start());
    agents_.push_back(std::move(a));
  }
  static std::string token(int n) { return "lab-metrics-token-of-computer-" + std::to_string(n); }

  void startPrometheus() {
    std::string cfg =
        "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n  evaluation_interval: 2s\n"
        "scrape_configs:\n";
    for (int n = 1; n <= kComputers; ++n) {
      std::ofstream(state_ / ("token" + std::to_string(n))) << token(n);
      cfg += "  - job_name: computer" + std::to_string(n) +
             "\n    authorization:\n      credentials_file: " +
             (state_ / ("token" + std::to_string(n))).string() +
             "\n    static_configs:\n      - targets: ['" + computerAddr(n) + ":" +
             std::to_string(kAgentPort) + "']\n";
    }
    cfg += "  - job_name: testserver\n    static_configs:\n      - targets: ['127.0.0.1:" +
           std::to_string(kServerMetricsPort) + "']\n";
    std::ofstream(state_ / "prometheus.yml") << cfg;
    std::filesystem::create_directories(state_ / "tsdb");
    const std::string ns = nsName("internet");
    std::vector<std::string> argv = {
        "ip",
        "netns",
        "exec",
        ns,
        "prometheus",
        "--config.file=" + (state_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (state_ / "tsdb").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort),
        "--storage.tsdb.retention.time=1h"};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (state_ / "prometheus.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&prometheus_, "ip", &fa, nullptr, args.data(), environ) != 0) prometheus_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_GT(prometheus_, 0);
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] { return httpGet(ns, "127.0.0.1", kPrometheusPort, "/-/ready").first == 200; }, 60s))
        << "Prometheus did not become ready";
  }
  void stopPrometheus() {
    if (prometheus_ <= 0) return;
    kill(prometheus_, SIGTERM);
    waitpid(prometheus_, nullptr, 0);
    prometheus_ = -1;
  }

  // An instant query: instance address → value.
  std::map<std::string, double> query(const std::string& promql) {
    std::map<std::string, double> out;
    auto [status, body] = httpGet(nsName("internet"), "127.0.0.1", kPrometheusPort,
                                  "/api/v1/query?query=" + urlEncode(promql));
    if (status != 200) return out;
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || j["status"] != "success") return out;
    for (const auto& r : j["data"]["result"]) {
      std::string inst = r["metric"].value("instance", "");
      out[inst.substr(0, inst.find(':'))] = std::stod(r["value"][1].get<std::string>());
    }
    return out;
  }

  std::filesystem::path state_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;
  pid_t server_ = -1;
  pid_t prometheus_ = -1;
};

TEST_F(MetricsLabTest, PrometheusWatchesThreeComputersAndTheTestServer) {
  server_ = startTestServer({"--metrics", "127.0.0.1:" + std::to_string(kServerMetricsPort)});
  ASSERT_GT(server_, 0);
  for (int n = 2; n <= kComputers; ++n)
    ASSERT_EQ(run({script(), "computer", std::to_string(n)}).status, 0) << "computer " << n;
  for (int n = 1; n <= kComputers; ++n) startAgent(n);
  ASSERT_FALSE(HasFatalFailure());

  // Each agent's endpoint answers once it has started; the refusals first, as a client
  // elsewhere in the network (the lab's internet) meets them.
  const std::string inet = nsName("internet");
  const std::string target1 = computerAddr(1);
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return httpGet(inet, target1, kAgentPort, "/metrics").first == 401; }, 30s))
      << "agent 1's endpoint never answered";
  {
    SCOPED_TRACE("refusals beyond loopback");
    EXPECT_EQ(httpGet(inet, target1, kAgentPort, "/metrics").first, 401) << "no token";
    // The dashboard's token, from the agent's own ui.json.
    std::string dashboard;
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] {
          std::ifstream f(agents_[0]->dataDir() + "/ui.json");
          auto j = json::parse(f, nullptr, false);
          if (j.is_discarded()) return false;
          dashboard = j.value("token", "");
          return !dashboard.empty();
        },
        30s));
    EXPECT_EQ(httpGet(inet, target1, kAgentPort, "/metrics",
                      "Authorization: Bearer " + dashboard + "\r\n")
                  .first,
              401)
        << "the dashboard's token";
    EXPECT_EQ(
        httpGet(inet, target1, kAgentPort, "/metrics", "Authorization: Bearer " + token(2) + "\r\n")
            .first,
        401)
        << "another computer's token";
    auto ok = httpGet(inet, target1, kAgentPort, "/metrics",
                      "Authorization: Bearer " + token(1) + "\r\n");
    EXPECT_EQ(ok.first, 200);
    // promtool reads a real scrape without a complaint.
    std::ofstream(state_ / "scrape.txt") << ok.second;
    auto check =
        run({"sh", "-c", "promtool check metrics < " + (state_ / "scrape.txt").string() + " 2>&1"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "");
  }

  startPrometheus();
  ASSERT_FALSE(HasFatalFailure());

  // Every agent's round trip to its router, and the test server's counters, in Prometheus.
  std::map<std::string, double> rtt;
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] {
        rtt = query("velora_rtt_seconds{target=\"gateway\"}");
        return rtt.size() == kComputers;
      },
      90s))
      << rtt.size() << " agents' RTT series";
  for (const auto& [inst, v] : rtt) EXPECT_GT(v, 0) << inst;
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] { return !query("velora_testserver_requests_total").empty(); }, 30s));
  EXPECT_EQ(query("up == 1").size(), kComputers + 1u) << "every target scraped";

  // Loss on the second computer's LAN link only.
  ASSERT_TRUE(fault({"loss", lanLink(2), "30"}));
  const std::string two = computerAddr(2);
  std::map<std::string, double> loss, events;
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] {
        loss = query("velora_loss_ratio{target=\"gateway\"}");
        events = query("velora_event_active{kind=\"router_loss\"}");
        return loss[two] > 0 && events[two] == 1;
      },
      150s))
      << "computer 2: loss " << loss[two] << ", router_loss " << events[two];
  for (int n : {1, 3}) {
    const std::string other = computerAddr(n);
    ASSERT_TRUE(events.contains(other)) << other;
    EXPECT_EQ(events[other], 0) << other << " stays without router_loss";
    EXPECT_EQ(loss[other], 0) << other << " loses nothing";
  }
  ASSERT_TRUE(fault({"clear"}));
}

}  // namespace
}  // namespace velora::lab
