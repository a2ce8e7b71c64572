// The Windows edition under Wine, in the lab's computer. velora-probe.exe's echo goes out
// through the IP Helper (IcmpSendEcho2Ex, which Wine serves with sockets of the namespace
// it runs in); its path names the lab's gateway; velora-monitor.exe, headless, writes ping
// rows for the gateway and the three anchors.
//
// Wine runs in a prefix of this suite's own, so its wineserver and services start inside
// the computer's namespace with the first program and every socket Wine makes for the
// programs lives there. The Windows build comes from scripts/build-windows (build-win/, or
// VELORA_WIN_BUILD); without one the suite is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "lab.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string winBuild() {
  const char* dir = std::getenv("VELORA_WIN_BUILD");
  return dir && *dir ? dir : sourceDir() + "/build-win";
}

std::string probeExe() {
  return winBuild() + "/tools/probe/velora-probe.exe";
}

class WindowsLab : public Suite {
 protected:
  static void SetUpTestSuite() {
    Suite::SetUpTestSuite();
    prefix_ = winBuild() + "/wine-lab" + labId();
    std::filesystem::remove_all(prefix_);
  }
  static void TearDownTestSuite() {
    // The prefix's wineserver ends with its last program; this makes sure, inside the lab.
    if (isRoot()) exec({"env", "WINEPREFIX=" + prefix_, "wineserver", "-k"}, 30s);
    std::filesystem::remove_all(prefix_);
    Suite::TearDownTestSuite();
  }
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(probeExe()))
      GTEST_SKIP() << "no Windows build in " << winBuild() << " (scripts/build-windows makes it)";
  }

  // A Windows program in the computer, under Wine in the suite's prefix.
  static lab::Run wine(std::vector<std::string> argv, std::chrono::seconds limit = 180s) {
    argv.insert(argv.begin(), {"env", "WINEPREFIX=" + prefix_, sourceDir() + "/scripts/wine-run"});
    return exec(argv, limit);
  }

  // velora-probe.exe's JSON lines.
  static std::vector<json> probe(std::vector<std::string> args) {
    args.insert(args.begin(), probeExe());
    auto r = wine(args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) lines.push_back(j);
    }
    EXPECT_FALSE(lines.empty()) << r.out;
    return lines;
  }

  static inline std::string prefix_;
};

TEST_F(WindowsLab, EchoesGoThroughTheIpHelper) {
  // An echo to an anchor comes back from it; with TTL 1 the home router reports the TTL
  // running out, and with TTL 2 the ISP's router.
  struct Case {
    std::vector<std::string> args;
    const char* kind;
    const char* from;
  };
  const Case cases[] = {
      {{"8.8.8.8", "--count", "3"}, "reply", "8.8.8.8"},
      {{"1.1.1.1"}, "reply", "1.1.1.1"},
      {{"8.8.8.8", "--ttl", "1"}, "ttl-exceeded", kHome4},
      {{"8.8.8.8", "--ttl", "2"}, "ttl-exceeded", kIsp4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ping"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[1] + (c.args.size() > 1 ? " " + c.args[1] + " " + c.args[2] : ""));
    for (const auto& j : probe(args)) {
      EXPECT_EQ(j.value("kind", ""), c.kind) << j.dump();
      EXPECT_EQ(j.value("from", ""), c.from) << j.dump();
      EXPECT_GT(j.value("rttUs", 0), 0) << j.dump();
    }
  }
}

TEST_F(WindowsLab, PathNamesTheLabsGateway) {
  auto lines = probe({"path"});
  ASSERT_FALSE(lines.empty());
  const auto& j = lines.back();
  EXPECT_EQ(j.value("family", 0), 4) << j.dump();
  EXPECT_EQ(j.value("gateway", ""), kHome4) << j.dump();
  EXPECT_EQ(j["candidates"], json::array({kHome4})) << j.dump();
  EXPECT_FALSE(j.value("tunnel", true)) << j.dump();
}

TEST_F(WindowsLab, AgentRunsHeadlessAndWritesPingRows) {
  AgentProcess agent;
  ASSERT_FALSE(agent.dataDir().empty());
  // The agent's program is Wine with velora-monitor.exe; its data folder is the same
  // folder, which Windows programs under Wine reach by its Unix path.
  const std::string wrapper = agent.dataDir() + "/velora-monitor-wine";
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nexec '" << sourceDir() << "/scripts/wine-run' '" << winBuild()
      << "/src/app/velora-monitor.exe'\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  agent.setProgram(wrapper);
  agent.setEnv("WINEPREFIX", prefix_);
  ASSERT_TRUE(agent.start(agent.dataDir() + "/stderr.txt"));

  // A minute of pings, one a second to each, after Wine's and the agent's start. The
  // database is read once the agent has gone: SQLite under Wine locks its files through
  // Wine's server, which a Linux reader beside it would not see.
  std::this_thread::sleep_for(80s);
  agent.stop();
  exec({"env", "WINEPREFIX=" + prefix_, "wineserver", "-w"}, 60s);
  for (const auto* kind : {"gateway", "dns_google", "dns_cf", "dns_quad9"}) {
    auto r = agent.rows(
        "SELECT count(*) FROM ping_raw p JOIN targets t ON t.id = p.target_id "
        "WHERE p.ok = 1 AND t.kind = '" +
        std::string(kind) + "'");
    EXPECT_GE(r.empty() || r[0].empty() ? 0 : std::atoi(r[0][0].c_str()), 30)
        << kind << "\nagent log:\n"
        << agent.log();
  }
  // Headless, the agent says where its dashboard is, as on Linux.
  EXPECT_NE(agent.log().find("api: serving the dashboard on 127.0.0.1:"), std::string::npos)
      << agent.log();
}

}  // namespace
}  // namespace velora::lab
