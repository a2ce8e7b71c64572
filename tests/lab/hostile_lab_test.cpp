// Sites that misbehave on purpose (velora-hostilesite in the lab's internet: 8-bit and
// overlong redirects, a megabyte of header, a body that never ends, an answer a byte a
// second, a certificate whose names are not UTF-8, a CNAME chain of 20) against the real
// agent: each is troubleshot through the page's operations and watched as an application,
// and troubleshot by velora-probe too. Every run ends with a verdict within its bound,
// every application gets a status, the agent's memory stays bounded and the agent lives on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "page_call.h"

namespace velora::lab {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Site {
  const char* what;
  std::string target;  // what a user types (the application's address too)
};

const std::vector<Site> kSites = {
    {"a redirect to a 100 KB location", "http://long-redirect.velora-lab.test/"},
    {"a megabyte of header", "http://huge-header.velora-lab.test/"},
    {"a body that never ends", "http://endless-body.velora-lab.test/"},
    {"an answer a byte a second", "http://trickle.velora-lab.test/"},
    {"a certificate whose names are not UTF-8", "https://bad-cert-name.velora-lab.test/"},
    {"a CNAME chain of 20", "http://cname-chain.velora-lab.test/"},
    {"a redirect to a Latin-1 location", "http://latin1-redirect.velora-lab.test/"},
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Resident memory of a process in kB, from /proc; 0 when it has gone.
long rssKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class HostileLab : public Suite {
 protected:
  void TearDown() override {
    agent.stop();
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    if (HasFailure()) std::cerr << "agent log:\n" << agent.log() << "\n";
  }

  // velora-hostilesite in the internet, its authority trusted in the computer.
  bool startSites() {
    const std::string dir = stateDir() + "/hostile";
    std::filesystem::create_directories(dir);
    const std::string pidFile = stateDir() + "/velora-hostilesite.pid";
    server = fork();
    if (server < 0) return false;
    if (server == 0) {
      int log = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      std::string bin = binaryDir() + "/tools/lab/velora-hostilesite";
      std::string ca = dir + "/ca.pem";
      std::string ns = nsName("internet");
      execlp("ip", "ip", "netns", "exec", ns.c_str(), bin.c_str(), "--ca-out", ca.c_str(),
             "--pid-file", pidFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(pidFile); ++i)
      std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(pidFile) &&
           run({script(), "trust", dir + "/ca.pem"}).status == 0;
  }

  // One of the page's operations, sent as the page sends it, from inside the computer: the
  // answer's "result", or null (err says why).
  json call(const std::string& op, const json& args, std::string& err) {
    std::string answer;
    bool joined = inComputer([&] { answer = postPageOp(port, token, op, args, 20); });
    if (!joined) answer.clear();
    return pageResult(op, answer, err);
  }

  // The page's address and token, once the agent answers on them.
  bool waitForPage() {
    return AgentProcess::waitFor(
        [&] {
          auto j = json::parse(readFile(agent.dataDir() + "/ui.json"), nullptr, false);
          if (!j.is_object()) return false;
          port = j.value("port", 0);
          token = j.value("token", "");
          std::string err;
          return port > 0 && !call("AppVersion", json::array(), err).is_null();
        },
        30s);
  }

  // Notes the agent's resident memory (the highest seen is kept).
  void sampleMemory() {
    long kb = rssKB(agent.pid());
    if (kb > maxKB) maxKB = kb;
  }

  AgentProcess agent;
  pid_t server = -1;
  int port = 0;
  std::string token;
  long maxKB = 0;
};

TEST_F(HostileLab, EveryHostileSiteEndsWithAVerdictAndAStatus) {
  const auto began = Clock::now();
  ASSERT_TRUE(startSites()) << readFile(stateDir() + "/hostile/server.log");
  ASSERT_TRUE(agent.start(agent.dataDir() + "/stderr.log"));
  ASSERT_TRUE(waitForPage()) << "the agent's page did not answer";
  const long startKB = rssKB(agent.pid());
  ASSERT_GT(startKB, 0);
  maxKB = startKB;

  // Every site watched from the start, so that each has many checks by the end.
  for (const auto& s : kSites) {
    std::string err;
    call("AddCustomApp", json::array({{{"host", s.target}, {"type", "http"}}}), err);
    EXPECT_EQ(err, "") << s.what;
  }

  const std::string probe = binaryDir() + "/tools/probe/velora-probe";
  for (const auto& s : kSites) {
    SCOPED_TRACE(s.what);
    // velora-probe troubleshoots the same site beside the agent's run.
    auto cli = std::async(std::launch::async, [&] {
      return exec({probe, "troubleshoot", "--no-regions", s.target}, 100s);
    });
    std::string err;
    const auto t0 = Clock::now();
    json started = call("StartTroubleshoot", json::array({s.target, false}), err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(started, "") << "the run did not start";
    json state;
    bool ended = AgentProcess::waitFor(
        [&] {
          sampleMemory();
          state = call("TroubleshootState", json::array(), err);
          return state.is_object() && !state.value("running", true);
        },
        90s);
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(ended) << err << " " << state.dump();
    const json result = state.is_object() ? state.value("result", json::object()) : json::object();
    const std::string title = result.value("/verdict/title"_json_pointer, std::string());
    EXPECT_NE(title, "") << result.dump(1);
    EXPECT_LE(result.value("tookS", 99.0), 75.0);
    EXPECT_LE(waited, 80.0);

    auto r = cli.get();
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "velora-probe ended with " << r.status;
    EXPECT_TRUE(j.is_object()) << r.out;
    const std::string cliTitle =
        j.is_object() ? j.value("/verdict/title"_json_pointer, std::string()) : "";
    EXPECT_NE(cliTitle, "") << r.out;
    EXPECT_LE(j.is_object() ? j.value("tookS", 99.0) : 99.0, 75.0);
    std::printf("[ figure ] %s: page \"%s\" in %.1f s; velora-probe \"%s\" in %.1f s\n", s.what,
                title.c_str(), result.value("tookS", 0.0), cliTitle.c_str(),
                j.is_object() ? j.value("tookS", 0.0) : 0.0);
    ASSERT_TRUE(agent.running()) << "the agent ended";
  }

  // Each application has been checked ten times (a hundred seconds of checks beside the
  // runs above, while the memory is watched) and shows a status.
  json cards;
  std::map<std::string, std::string> kindOf;
  auto checked = [&](const std::string& kind) {
    auto n = agent.rows(
        "SELECT count(*) FROM ping_raw p JOIN targets t ON t.id = p.target_id WHERE t.kind = '" +
        kind + "'");
    return n.empty() ? 0 : std::stoi(n[0][0]);
  };
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] {
        sampleMemory();
        std::string err;
        cards = call("Apps", json::array(), err);
        if (!cards.is_array() || cards.size() != kSites.size()) return false;
        for (const auto& c : cards)
          if (checked(c.value("kind", "")) < 10) return false;
        return true;
      },
      180s))
      << cards.dump(1);
  for (const auto& c : cards) {
    const std::string status = c.value("status", "");
    EXPECT_TRUE(status == "healthy" || status == "slow" || status == "down")
        << c.value("name", "") << ": " << status;
    std::printf("[ figure ] application %s: %s (%d checks, %.0f %% answered)\n",
                c.value("name", "").c_str(), status.c_str(), checked(c.value("kind", "")),
                c.value("okPct", 0.0));
    kindOf[c.value("name", "")] = status;
  }
  // A site that takes a minute to say anything is not a working application.
  EXPECT_EQ(kindOf["trickle.velora-lab.test"], "down");

  sampleMemory();
  const long endKB = rssKB(agent.pid());
  std::printf("[ figure ] agent memory: %ld kB at the start, %ld kB at most, %ld kB at the end\n",
              startKB, maxKB, endKB);
  std::printf("[ figure ] the whole run: %.0f s\n",
              std::chrono::duration<double>(Clock::now() - began).count());
  EXPECT_TRUE(agent.running()) << "the agent ended";
  EXPECT_LT(maxKB, 100 * 1024) << "resident memory";
  EXPECT_LT(maxKB - startKB, 40 * 1024) << "memory grew";
}

}  // namespace
}  // namespace velora::lab
