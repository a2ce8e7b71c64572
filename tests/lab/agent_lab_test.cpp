// The real agent in the lab's computer, one fault at a time, judged the way a user meets
// it: rows in the events table and lines in the log. One agent run carries every scenario
// in an order where each starts from a settled network; the agent runs with the fast test
// cadence (verdicts every 5 s) but the shipped windows, warm-up and rules.
#include "agent_process.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;

class AgentLabTest : public Suite {
 protected:
  void TearDown() override {
    agent.stop();
    if (HasFailure()) std::cerr << "agent log:\n" << log() << "\n";
  }

  void startAgent() { ASSERT_TRUE(agent.start()); }
  void stopAgent() { agent.stop(); }
  std::string log() { return agent.log(); }
  Rows rows(const std::string& sql) { return agent.rows(sql); }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit) {
    return AgentProcess::waitFor(pred, limit);
  }
  bool active(const std::string& kind) {
    return !rows("SELECT 1 FROM events WHERE kind = '" + kind + "' AND cleared_ts IS NULL").empty();
  }
  Rows activeEvents() { return rows("SELECT kind, detail FROM events WHERE cleared_ts IS NULL"); }
  bool logged(const std::string& kind) {
    return !rows("SELECT 1 FROM events WHERE kind = '" + kind + "'").empty();
  }
  // Raised by the fault, then cleared with a summary once the fault is gone.
  void raiseAndClear(const std::string& kind, const std::vector<std::string>& faultArgs,
                     bool summary) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(fault(faultArgs));
    EXPECT_TRUE(waitFor([&] { return active(kind); }, 240s)) << kind << " was not raised";
    ASSERT_TRUE(fault({"clear"}));
    EXPECT_TRUE(waitFor([&] { return logged(kind) && !active(kind); }, 240s))
        << kind << " was not cleared";
    if (summary) {
      EXPECT_TRUE(waitFor(
          [&] {
            return !rows(
                        "SELECT 1 FROM events WHERE kind = 'degradation_summary' AND detail = "
                        "'trigger: " +
                        kind + "'")
                        .empty();
          },
          10s));
    }
    EXPECT_TRUE(waitFor([&] { return activeEvents().empty(); }, 300s))
        << "the network settles again";
  }
  // Pings written for a kind over the last seconds.
  int recentPings(const std::string& kind, int seconds, bool okOnly = true) {
    auto r = rows(
        "SELECT count(*) FROM ping_raw p JOIN targets t ON t.id = p.target_id WHERE t.kind = '" +
        kind + "' AND p.ts > (strftime('%s','now') - " + std::to_string(seconds) + ") * 1000" +
        (okOnly ? " AND p.ok = 1" : ""));
    return r.empty() ? 0 : std::stoi(r[0][0]);
  }

  AgentProcess agent;
};

TEST_F(AgentLabTest, FaultsBecomeEventsAUserReads) {
  startAgent();
  ASSERT_TRUE(waitFor([&] { return log().find("selftest: done") != std::string::npos; }, 30s))
      << log();
  {
    SCOPED_TRACE("self-test");
    std::string l = log();
    EXPECT_NE(l.find("selftest: ping 8.8.8.8 → kind=reply"), std::string::npos);
    EXPECT_NE(l.find("selftest: ttl-1 probe → kind=ttl-exceeded from=192.168.50.1 "),
              std::string::npos);
    EXPECT_NE(l.find("selftest: default gateway = \"192.168.50.1\""), std::string::npos);
  }

  {
    SCOPED_TRACE("a healthy network");
    // The ISP hop is learnt from a trace, then pinged like the others.
    ASSERT_TRUE(waitFor([&] { return recentPings("isp_hop", 10) >= 8; }, 120s));
    std::this_thread::sleep_for(100s);  // past the warm-up and a few verdicts
    EXPECT_TRUE(activeEvents().empty()) << activeEvents()[0][0];
    for (const char* kind : {"gateway", "isp_hop", "dns_google", "dns_cf", "dns_quad9"})
      EXPECT_GE(recentPings(kind, 10), 8) << kind << " is pinged every second";
    EXPECT_EQ(rows("SELECT addr FROM targets WHERE kind = 'isp_hop'")[0][0], kIsp4);
  }

  raiseAndClear("isp_loss", {"loss", "wan", "10"}, true);
  raiseAndClear("router_loss", {"loss", "lan", "10"}, true);

  {
    SCOPED_TRACE("the DNS server stopped");
    std::string pidText;
    std::ifstream(stateDir() + "/dnsmasq.pid") >> pidText;
    ASSERT_FALSE(pidText.empty());
    ASSERT_EQ(kill(std::stoi(pidText), SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return active("dns_failing"); }, 180s));
  }

  {
    SCOPED_TRACE("the gateway swapped");
    ASSERT_TRUE(fault({"gateway", "swap"}));
    EXPECT_TRUE(waitFor(
        [&] {
          return !rows(
                      "SELECT 1 FROM events WHERE kind = 'gateway_changed' AND detail = "
                      "'192.168.50.1 → 192.168.50.254 "
                      "(new network or router restart)'")
                      .empty();
        },
        60s));
    ASSERT_TRUE(fault({"clear"}));
  }

  {
    SCOPED_TRACE("the route moved into a tunnel");
    ASSERT_TRUE(fault({"tunnel"}));
    EXPECT_TRUE(waitFor(
        [&] {
          return !rows(
                      "SELECT 1 FROM events WHERE kind = 'path_changed' AND detail LIKE 'Internet "
                      "traffic now goes "
                      "through a VPN (vltun0).%'")
                      .empty();
        },
        60s));
    EXPECT_NE(log().find("path: changed (eth0|false → vltun0|true) — verdicts wait for fresh data"),
              std::string::npos);
    ASSERT_TRUE(fault({"clear"}));
  }

  {
    SCOPED_TRACE("IPv4 default route removed, then everything beyond the router down");
    ASSERT_TRUE(fault({"v6only"}));
    ASSERT_TRUE(fault({"link", "core", "down"}));
    EXPECT_TRUE(waitFor([&] { return logged("ip_family_changed"); }, 60s));
    EXPECT_NE(log().find("family: internet now measured over IPv6 (was IPv4)"), std::string::npos);
    // An outage right after the change: the windows start afresh, so the outage fills them.
    EXPECT_TRUE(waitFor([&] { return active("outage"); }, 240s));
    ASSERT_TRUE(fault({"clear", "link"}));
    EXPECT_TRUE(waitFor([&] { return logged("outage") && !active("outage"); }, 120s));
    EXPECT_TRUE(waitFor(
        [&] {
          return !rows(
                      "SELECT 1 FROM ping_raw p JOIN targets t ON t.id = p.target_id WHERE t.kind "
                      "= 'dns_google' AND "
                      "t.addr = '2001:4860:4860::8888' AND p.ok = 1")
                      .empty();
        },
        30s))
        << "the anchors are measured over IPv6";
  }

  stopAgent();
  std::string l = log();
  EXPECT_NE(l.find("shutdown: app is exiting"), std::string::npos);
  EXPECT_NE(l.find("clean exit"), std::string::npos);
}

}  // namespace
}  // namespace velora::lab
