// Watched applications and traced paths in the lab: the real agent watches an HTTPS
// service (the lab's test server, with the lab's own CA), a TCP port (the lab resolver's
// DNS over TCP) and a pingable anchor, and traces one anchor over ICMP, UDP and TCP; the
// service is stopped, then brought back slow (the test server's answer delay). One
// agent run per settings file; the second run starts from the file the first one left.
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "lab_testserver.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "https://agent-sjc.velora-lab.test/agent/v1/ping";

class AppsLabTest : public Suite {
 protected:
  void TearDown() override {
    agent.stop();
    stopTestServer(server);
    if (HasFailure()) std::cerr << "agent log:\n" << agent.log() << "\n";
  }
  Rows rows(const std::string& sql) { return agent.rows(sql); }
  bool active(const std::string& kind) {
    return !rows("SELECT 1 FROM events WHERE kind = '" + kind + "' AND cleared_ts IS NULL").empty();
  }
  // The active events of the applications (the network's own may come and go beside them).
  std::vector<std::string> activeKinds() {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT kind FROM events WHERE cleared_ts IS NULL AND kind LIKE 'app%' "
                        "ORDER BY kind"))
      out.push_back(r[0]);
    return out;
  }
  std::string settings() {
    std::ifstream f(agent.dataDir() + "/settings.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Answered checks of an application over the last seconds.
  int answered(const std::string& kind, int seconds) {
    auto r = rows(
        "SELECT count(*) FROM ping_raw p JOIN targets t ON t.id = p.target_id WHERE t.kind = '" +
        kind + "' AND p.ok = 1 AND p.rtt_us > 0 AND p.ts > (strftime('%s','now') - " +
        std::to_string(seconds) + ") * 1000");
    return r.empty() ? 0 : std::stoi(r[0][0]);
  }
  // The answering address of every hop stored for a traced path in its newest round.
  std::vector<std::string> lastRound(const std::string& kind) {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT h.hop_ip FROM trace_hops h JOIN targets t ON t.id = h.target_id "
                        "WHERE t.kind = '" +
                        kind +
                        "' AND h.ts > (SELECT max(ts) - 10000 FROM trace_hops h2 WHERE "
                        "h2.target_id = h.target_id) ORDER BY h.ts, h.hop_no"))
      out.push_back(r[0]);
    return out;
  }

  AgentProcess agent;
  pid_t server = -1;
};

TEST_F(AppsLabTest, ApplicationsAreJudgedAndPathsTracedOverEachProtocol) {
  server = startTestServer();
  ASSERT_GT(server, 0) << "the test server did not start";
  // The oldest layout a user may still have: three typed entries, migrated on start.
  {
    std::ofstream f(agent.dataDir() + "/settings.json");
    f << R"({"customTargets": [{"host": ")" << kService << R"(", "type": "http"},
                               {"host": "8.8.8.8", "type": "tcp", "port": 53},
                               {"host": "9.9.9.9", "type": "icmp"}]})";
  }
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(
      AgentProcess::waitFor([&] { return settings().find("\"apps\"") != std::string::npos; }, 20s))
      << settings();
  auto file = nlohmann::json::parse(settings(), nullptr, false);
  ASSERT_TRUE(file.is_object()) << settings();
  ASSERT_EQ(file["apps"].size(), 3u);
  EXPECT_EQ(file["apps"][0]["id"], "m1");
  EXPECT_EQ(file["apps"][1]["name"], "8.8.8.8");
  EXPECT_EQ(file["apps"][2]["type"], "icmp");

  {
    SCOPED_TRACE("healthy applications");
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          return answered("app_m1", 60) >= 4 && answered("app_m2", 60) >= 4 &&
                 answered("app_m3", 60) >= 30;
        },
        120s));
    // The first web check times every phase of a fresh connection.
    auto phases = rows(
        "SELECT a.dns_us, a.tcp_us, a.tls_us, a.lat_us, a.xfer_us, a.status FROM app_http a JOIN "
        "targets t ON t.id = a.target_id WHERE t.kind = 'app_m1' ORDER BY a.ts LIMIT 1");
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_GT(std::stoll(phases[0][0]), 0) << "dns";
    EXPECT_GT(std::stoll(phases[0][1]), 0) << "tcp";
    EXPECT_GT(std::stoll(phases[0][2]), 0) << "tls";
    EXPECT_GT(std::stoll(phases[0][3]), 0) << "server wait";
    EXPECT_NE(phases[0][4], "NULL") << "the first check is a full one";
    EXPECT_EQ(phases[0][5], "200");
    // Thirty answers make a baseline a slow service is judged against (five minutes).
    EXPECT_TRUE(AgentProcess::waitFor([&] { return answered("app_m1", 3600) >= 30; }, 360s));
    EXPECT_EQ(activeKinds(), std::vector<std::string>{});
  }

  {
    SCOPED_TRACE("the HTTPS service stops, and comes back slow");
    stopTestServer(server);
    server = -1;
    EXPECT_TRUE(AgentProcess::waitFor([&] { return active("appdown:app_m1"); }, 240s));
    EXPECT_EQ(activeKinds(), std::vector<std::string>{"appdown:app_m1"}) << "that service alone";
    auto raised = rows("SELECT title FROM events WHERE kind = 'appdown:app_m1'");
    EXPECT_EQ(raised.at(0).at(0), "agent-sjc.velora-lab.test appears unreachable.");
    // It comes back, but answers 400 ms late: no longer down, now slow, and alone.
    server = startTestServer({"--ping-delay-ms", "400"}, true);
    ASSERT_GT(server, 0);
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] { return !active("appdown:app_m1") && active("appslow:app_m1"); }, 300s));
    EXPECT_EQ(activeKinds(), std::vector<std::string>{"appslow:app_m1"});
    auto slow = rows("SELECT title, detail FROM events WHERE kind = 'appslow:app_m1'");
    EXPECT_EQ(slow.at(0).at(0), "agent-sjc.velora-lab.test is responding slowly.");
    EXPECT_TRUE(slow.at(0).at(1).starts_with("responding at ")) << slow.at(0).at(1);
  }
  agent.stop();

  // The second run: the file the first left, with three traced paths to the same anchor.
  file = nlohmann::json::parse(settings(), nullptr, false);
  ASSERT_TRUE(file.is_object());
  file["paths"] = nlohmann::json::array({{{"id", "a"}, {"host", "8.8.8.8"}, {"proto", "icmp"}},
                                         {{"id", "b"}, {"host", "8.8.8.8"}, {"proto", "udp"}},
                                         {{"id", "c"}, {"host", "8.8.8.8"}, {"proto", "tcp"}}});
  std::ofstream(agent.dataDir() + "/settings.json") << file.dump(2);
  // The far end takes no echo requests: only UDP and TCP reach it.
  ASSERT_TRUE(fault({"icmp", "internet", "drop"}));
  ASSERT_TRUE(agent.start());

  {
    SCOPED_TRACE("traced paths");
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] {
          return lastRound("path_b").size() == 3 && lastRound("path_c").size() == 3 &&
                 lastRound("path_a").size() == 20;
        },
        120s));
    const std::vector<std::string> hops = {kHome4, kIsp4, "8.8.8.8"};
    EXPECT_EQ(lastRound("path_b"), hops);
    EXPECT_EQ(lastRound("path_c"), hops);
    auto icmp = lastRound("path_a");
    ASSERT_GE(icmp.size(), 3u);
    EXPECT_EQ(icmp[0], kHome4);
    EXPECT_EQ(icmp[1], kIsp4);
    EXPECT_EQ(icmp[2], "") << "the far end never answers an echo";
    // The applications of the first run are watched again, under the same ids.
    EXPECT_TRUE(AgentProcess::waitFor([&] { return answered("app_m2", 30) >= 2; }, 60s));
  }

  {
    SCOPED_TRACE("one fault near the user slows every application");
    ASSERT_TRUE(fault({"clear"}));
    ASSERT_TRUE(fault({"delay", "lan", "200"}));
    EXPECT_TRUE(AgentProcess::waitFor([&] { return active("apps_degraded"); }, 300s));
    auto kinds = activeKinds();
    for (const char* k : {"appslow:app_m1", "appslow:app_m2", "appslow:app_m3"})
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
    auto cause = rows("SELECT count(*), title, detail FROM events WHERE kind = 'apps_degraded'");
    EXPECT_EQ(cause.at(0).at(0), "1") << "one shared explanation";
    EXPECT_NE(cause.at(0).at(2).find("agent-sjc.velora-lab.test, 8.8.8.8, 9.9.9.9"),
              std::string::npos)
        << cause.at(0).at(2);
    EXPECT_NE(agent.log().find("EVENT RAISED [apps_degraded] " + cause.at(0).at(1)),
              std::string::npos);
    ASSERT_TRUE(fault({"clear"}));
  }
}

}  // namespace
}  // namespace velora::lab
