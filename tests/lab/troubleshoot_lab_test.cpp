// The troubleshooter in the lab: one fault per row, and the verdict title a user would read.
// Each row runs velora-probe troubleshoot in the computer, as the page's run would go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lab.h"
#include "lab_testserver.h"

namespace velora::lab {
namespace {

using nlohmann::json;

class TroubleshootLab : public Suite {};

json troubleshoot(std::vector<std::string> args) {
  std::vector<std::string> argv = {binaryDir() + "/tools/probe/velora-probe", "troubleshoot"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = exec(argv, std::chrono::seconds(100));
  EXPECT_EQ(r.status, 0) << r.out;
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out;
  return j.is_object() ? j : json::object();
}

struct Row {
  const char* fault;                // what is wrong
  std::vector<std::string> faults;  // scripts/lab fault … (each one command)
  std::vector<std::string> args;    // velora-probe troubleshoot …
  std::string title;                // the verdict a user reads
};

TEST_F(TroubleshootLab, ScenarioTable) {
  // The regional servers may check the lab's own addresses, which are documentation ranges.
  pid_t server = startTestServer({"--allow-private-targets"});
  ASSERT_GT(server, 0) << "the test server did not start";
  const std::string site = "https://agent-sjc.velora-lab.test";
  const std::vector<Row> rows = {
      {"a healthy site",
       {},
       {site + "/agent/v1/ping"},
       "agent-sjc.velora-lab.test is reachable from your connection"},
      {"a name no resolver knows",
       {},
       {"nosuch.velora-lab.test"},
       "nosuch.velora-lab.test doesn't exist"},
      {"a page the site does not have",
       {},
       {site + "/no-such-page"},
       "agent-sjc.velora-lab.test works — but that page doesn't exist"},
      {"a port that refuses",
       {},
       {"agent-sjc.velora-lab.test:8443"},
       "agent-sjc.velora-lab.test refuses connections from your network"},
      // The test server answers on every address of the lab's internet, with its own
      // certificate: for example.com that is a certificate for other names.
      {"a certificate for another name",
       {},
       {"https://example.com/"},
       "example.com presents a certificate for a different name"},
      // Nothing serves plain web there, and the regional servers cannot reach it either.
      {"a site down from here and from every region",
       {},
       {"http://example.com/"},
       "example.com is down from everywhere we checked"},
      {"loss on the home link",
       {"loss lan 60"},
       {"--no-regions", "--rounds", "15", "https://203.0.113.11/agent/v1/ping"},
       "Packet loss starts between this computer and your router"},
      {"loss past the router",
       {"loss wan 60"},
       {"--no-regions", "--rounds", "15", "https://203.0.113.11/agent/v1/ping"},
       "Packet loss starts inside your ISP's network"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    for (const auto& f : row.faults) {
      std::vector<std::string> words;
      for (size_t s = 0, e; s <= f.size(); s = e + 1) {
        e = f.find(' ', s);
        if (e == std::string::npos) e = f.size();
        words.push_back(f.substr(s, e - s));
      }
      ASSERT_TRUE(fault(words)) << f;
    }
    auto r = troubleshoot(row.args);
    if (!row.faults.empty()) {
      ASSERT_TRUE(fault({"clear"}));
    }
    EXPECT_EQ(r.value("/verdict/title"_json_pointer, std::string()), row.title) << r.dump(1);
    EXPECT_FALSE(r.value("running", true));
    EXPECT_LE(r.value("tookS", 99.0), 75.0);
    if (row.faults.empty() && row.title.find("reachable") != std::string::npos) {
      EXPECT_LT(r.value("tookS", 99.0), 20.0) << "a healthy site takes under 20 s";
    }
    std::printf("[ figure ] %s: %.1f s\n", row.fault, r.value("tookS", 0.0));
  }
  stopTestServer(server);
}

}  // namespace
}  // namespace velora::lab
