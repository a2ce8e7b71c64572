// The speed test, region selection and the real-time echo against velora-testserver on
// the lab's region hosts: reached by name through the lab DNS and trusted through the lab
// CA bundle, with the home link shaped to show (or not show) bufferbloat, and UDP blocked
// while HTTPS stays open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../base/log_capture.h"
#include "../store/store_fixture.h"
#include "agent_process.h"
#include "base/log.h"
#include "lab_testserver.h"
#include "scheduler/region_select.h"
#include "scheduler/runner.h"
#include "scheduler/udp_runner.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kState = kTestServerState;
const char* kChildEnv = "VELORA_BANDWIDTH_LAB_CHILD";

std::string tool(const std::string& rel) {
  return binaryDir() + "/" + rel;
}

std::string selfExe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

class BandwidthLab : public Suite {
 protected:
  // The lab plus a test server in its internet, answering for every region host.
  static void SetUpTestSuite() {
    Suite::SetUpTestSuite();
    if (!isRoot() || getenv(kChildEnv)) return;
    server_ = startTestServer();
  }
  static void TearDownTestSuite() {
    stopTestServer(server_);
    server_ = -1;
    if (!getenv(kChildEnv)) Suite::TearDownTestSuite();
  }
  void SetUp() override {
    if (getenv(kChildEnv)) GTEST_SKIP() << "inside the lab child";
    Suite::SetUp();
    if (IsSkipped()) return;
    ASSERT_GT(server_, 0) << "velora-testserver did not start; see " << kState << "/testserver.log";
  }

  static json speedtest() {
    auto r = exec({tool("tools/probe/velora-probe"), "speedtest", "--region", "sjc"},
                  std::chrono::seconds(300));
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out;
    return j.is_object() ? j : json::object();
  }

  static inline pid_t server_ = -1;
};

TEST_F(BandwidthLab, RegionsAreReachedByNameOverHTTPSAndUDP) {
  auto r = exec({tool("tools/probe/velora-probe"), "regions"});
  auto j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["answered"], true) << r.out;
  EXPECT_EQ(j["regions"].size(), 4u);
  for (const auto& reg : j["regions"]) EXPECT_GT(reg["rttMs"].get<double>(), 0) << reg.dump();

  auto u = exec(
      {tool("tools/probe/velora-probe"), "udp", "agent-eu.velora-lab.test:8447", "--count", "3"});
  auto uj = json::parse(u.out, nullptr, false);
  ASSERT_TRUE(uj.is_object()) << u.out;
  EXPECT_GT(uj["medianUs"].get<int64_t>(), 0);
}

TEST_F(BandwidthLab, DeepQueueAtTwentyMegabitsIsBufferbloat) {
  // tbf at 20 Mbit/s with 2 MB of queue: about 0.8 s of buffer on the download side.
  ASSERT_TRUE(fault({"rate", "wan", "20mbit", "deep"}));
  auto j = speedtest();
  ASSERT_FALSE(j.contains("error")) << j.dump();
  double down = j["downMbps"].get<double>();
  EXPECT_GE(down, 18.0) << j.dump();
  EXPECT_LE(down, 22.0) << j.dump();
  EXPECT_EQ(j["bloated"], true) << j.dump();
  EXPECT_EQ(j["bloatDir"], "download") << j.dump();
  EXPECT_GE(j["downAddedMs"].get<double>(), 100) << j.dump();
  std::cout << "deep queue: " << j.dump() << "\n";
}

TEST_F(BandwidthLab, ShortQueueAtTwentyMegabitsIsNoBufferbloat) {
  ASSERT_TRUE(fault({"rate", "wan", "20mbit", "short"}));
  auto j = speedtest();
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["bloated"], false) << j.dump();
  EXPECT_LT(j["downAddedMs"].get<double>(), 100) << j.dump();
  EXPECT_GT(j["downMbps"].get<double>(), 10) << j.dump();
  EXPECT_LE(j["downMbps"].get<double>(), 22) << j.dump();
  std::cout << "short queue: " << j.dump() << "\n";
}

TEST_F(BandwidthLab, UDPBlockedFollowsHTTPSAndWritesOutageRows) {
  // The internet drops every datagram to the echo port; HTTPS stays open.
  std::string rules = std::string(kState) + "/udp-block.nft";
  std::ofstream(rules)
      << "table inet vl_bw_udpblock {\n  chain in {\n    type filter hook prerouting priority 0; "
         "policy accept;\n    udp dport 8447 drop\n  }\n}\n";
  ASSERT_EQ(run({"ip", "netns", "exec", nsName("internet"), "nft", "-f", rules}).status, 0);
  setenv(kChildEnv, "1", 1);
  auto r = exec({selfExe(), "--gtest_filter=BandwidthLabChild.*"}, std::chrono::seconds(120));
  unsetenv(kChildEnv);
  run({"ip", "netns", "exec", nsName("internet"), "nft", "delete", "table", "inet",
       "vl_bw_udpblock"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::cout << r.out;
}

// The whole agent, as a user starts it, with every region host answering: one pick for
// both uses, logged once, and call-quality windows with replies stored under that region.
TEST_F(BandwidthLab, TheAgentPicksARegionAndStoresCallQuality) {
  AgentProcess agent;
  ASSERT_TRUE(agent.start());
  const std::string marker = "region: call quality → ";
  auto pickLines = [&] {
    std::vector<std::string> out;
    std::istringstream in(agent.log());
    for (std::string l; std::getline(in, l);)
      if (auto at = l.find(marker); at != std::string::npos)
        out.push_back(l.substr(at + marker.size()));
    return out;
  };
  // The HTTPS pick (four regions, three samples each) and the echoes take a few seconds.
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !pickLines().empty(); }, 60s)) << agent.log();
  const std::string line = pickLines()[0];
  const std::string slug = line.substr(0, line.find(' '));
  std::cout << marker << line << "\n";
  EXPECT_NE(line.find("; speed tests → "), std::string::npos) << line;
  EXPECT_NE(agent.log().find("udp: probing agent-" + slug + ".velora-lab.test:8447 (" + slug + ")"),
            std::string::npos);
  // The window loop stores every 15 s.
  EXPECT_TRUE(AgentProcess::waitFor(
      [&] {
        return !agent.rows("SELECT 1 FROM udp_stats WHERE region = '" + slug + "' AND recv > 0")
                    .empty();
      },
      45s))
      << agent.log();
  EXPECT_EQ(pickLines().size(), 1u) << "the next pick is six hours away";
  agent.stop();
}

// Runs inside the computer (started by the test above through `ip netns exec`, so that it
// has the lab's DNS and CA bundle): region selection, the UDP runner and its window loop.
TEST(BandwidthLabChild, RegionSelectionAndRunnerWithUDPBlocked) {
  if (!getenv(kChildEnv)) GTEST_SKIP() << "runs only as the lab child";
  velora::testing::LogCapture log(/*echo=*/true);
  store::testing::TempDir dir;
  auto st = store::Store::Open(dir.file("agent.db"));
  ASSERT_TRUE(st);
  scheduler::State state;
  scheduler::udpRunner runner(**st, state);
  std::vector<bandwidth::Region> picked;

  auto [ctx, cancel] = withCancel(Context::background());
  std::thread sel([&, c = ctx] {
    scheduler::RegionSelection s;
    s.state = &state;
    scheduler::RunRegionSelection(
        c, [&](const bandwidth::Region& r) { picked.push_back(r); }, s);
  });
  std::thread run([&, c = ctx] { runner.run(c); });
  // Wait for the pick (HTTPS about 2 s, the unanswered echoes about 6 s).
  for (int i = 0; i < 300 && state.udpTarget().addr.empty(); ++i)
    std::this_thread::sleep_for(100ms);
  // Every region host is the same server here, so any of them may be nearest.
  ASSERT_EQ(picked.size(), 1u);
  const std::string slug = picked[0].Slug;
  EXPECT_EQ(state.udpTarget().addr, "agent-" + slug + ".velora-lab.test:8447");
  EXPECT_EQ(state.udpTarget().region, slug);
  // One window loop tick, 15 s in.
  std::thread window([&, c = ctx] {
    scheduler::runLoop(c, Clock::real(), 15s, [&](SysTime) {
      runner.flushCurrent();
      cancel();
    });
  });
  window.join();
  run.join();
  sel.join();

  EXPECT_EQ(
      log.count("region: no echo server answered over UDP — call quality follows HTTPS pick " +
                slug),
      1);
  store::testing::RawDb raw(dir.file("agent.db"), *st);
  auto rows = raw.rows("SELECT region, sent >= 10, recv, rtt_avg_us FROM udp_stats");
  EXPECT_EQ(rows, std::vector<std::string>{slug + "|1|0|0"}) << "the silence is one outage row";
  EXPECT_FALSE((*st)->Close());
}

}  // namespace
}  // namespace velora::lab
