// The agent's metrics: the text a scrape gets from the store and the verdict, the settings
// that switch the endpoint, and promtool's reading of the text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api_fixture.h"
#include "base/file.h"

namespace velora::app::testing {
namespace {

using namespace std::chrono_literals;

// Matches a whole line. Without the closing line break a figure of 0 would also be found in 0.1.
// The text's very first line has no line break before it and is not found.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

#ifndef _WIN32
// promtool's verdict on a text: its exit status and what it printed. Debian's promtool is
// a Linux program: the Windows build checks the same text in the Linux run only.
std::pair<int, std::string> promtool(const std::string& dir, const std::string& text) {
  const std::string file = dir + "/scrape.txt";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << text;
  std::string out;
  // popen gives a pipe in one direction only, so the input comes from the file. Standard error is
  // joined in to catch promtool's complaints.
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  if (!p) return {-1, "promtool could not be started"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // An exit status exists only if the program ended by itself; after a signal the result is -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
#endif

class MetricsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    app.page.settingsFile = dir.path() + "/settings.json";
    app.page.databaseFile = dir.path() + "/agent.db";
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    app.page.metricsListen = "127.0.0.1:0";
  }
  // Switches the endpoint off before the base fixture is taken down. The result is ignored, as the
  // endpoint may never have been on.
  void TearDown() override {
    (void)app.SetMetrics(false);
    ApiTest::TearDown();
  }
  // Loads the settings through a real file, as the agent does. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void watch(const std::string& settings) {
    ASSERT_FALSE(file::writePrivate(app.page.settingsFile, settings));
    app.loadSettings();
  }
};

TEST_F(MetricsTest, FiguresOfTheVerdictWindow) {
  watch(R"({"apps": [{"id": "m1", "name": "NAS", "host": "nas", "type": "icmp"},
                     {"id": "w2", "name": "Wiki", "host": "wiki", "type": "http"}]})");
  pings("gateway", 100, 2ms, 10);  // one in ten lost
  pings("dns_google", 100, 20ms);
  pings("app_m1", 60, 5ms);
  ASSERT_TRUE(app.st->RaiseEvent("router_loss", "bad", "Your router is dropping packets", "d"));
  // An application's event is split for its labels: "appdown:app_w2" becomes kind "appdown" and
  // target "w2". It also sets velora_app_up for w2 to 0, although no check of w2 was recorded.
  ASSERT_TRUE(app.st->RaiseEvent("appdown:app_w2", "bad", "Wiki appears unreachable.", "d"));
  // Raised and cleared again, so it has to appear with 0 and not drop out of the text. The same
  // holds for isp_loss, which was never raised.
  ASSERT_TRUE(app.st->RaiseEvent("dns_slow", "warn", "DNS", "d"));
  ASSERT_TRUE(app.st->ClearEvent("dns_slow"));

  const std::string text = app.metricsText();
  for (const char* line : {
           "velora_probes{target=\"gateway\"} 100",
           "velora_loss_ratio{target=\"gateway\"} 0.1",
           "velora_rtt_seconds{target=\"gateway\"} 0.002",
           "velora_probes{target=\"internet\",family=\"ipv4\"} 100",
           "velora_loss_ratio{target=\"internet\",family=\"ipv4\"} 0",
           "velora_rtt_seconds{target=\"internet\",family=\"ipv4\"} 0.02",
           "velora_event_active{kind=\"router_loss\"} 1",
           "velora_event_active{kind=\"isp_loss\"} 0",
           "velora_event_active{kind=\"dns_slow\"} 0",
           "velora_event_active{kind=\"apps_degraded\"} 0",
           "velora_event_active{kind=\"appdown\",target=\"w2\"} 1",
           "velora_app_up{target=\"m1\",kind=\"icmp\"} 1",
           "velora_app_up{target=\"w2\",kind=\"http\"} 0",
           "velora_app_response_seconds{target=\"m1\",kind=\"icmp\"} 0.005",
           "velora_app_failure_ratio{target=\"m1\",kind=\"icmp\"} 0",
           "velora_wifi_connected 0",
           "velora_paused 0",
           "velora_dns_lookups 0",
       })
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // The router's loss grades the connection below good.
  EXPECT_EQ(text.find("\nvelora_grade 0\n"), std::string::npos) << text;
  // The check before this one would also pass if there were no grade at all, so its presence is
  // checked separately.
  EXPECT_NE(text.find("\nvelora_grade "), std::string::npos);
  EXPECT_NE(text.find("\nvelora_database_size_bytes "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_cpu_seconds_total "), std::string::npos);
  // No Wi-Fi: no signal figure rather than a made-up one; no UDP: no call figures.
  EXPECT_EQ(text.find("velora_wifi_signal_dbm"), std::string::npos);
  EXPECT_EQ(text.find("velora_udp_"), std::string::npos);

  // The family follows the internet anchors' one.
  family = 6;
  // The 100 probes are those recorded above; only the family label has changed.
  EXPECT_TRUE(has(app.metricsText(), "velora_probes{target=\"internet\",family=\"ipv6\"} 100"));
}

// The application's id contains a quote, which has to be escaped inside a label for the text to
// stay readable.
TEST_F(MetricsTest, PromtoolAcceptsTheText) {
  // Every family present: applications of each type, events, Wi-Fi and a speed test.
  watch(R"({"apps": [{"id": "w\"x", "name": "Wiki", "host": "wiki", "type": "http"}]})");
  pings("gateway", 30, 2ms, 3);
  pings("dns_google", 30, 20ms);
  ASSERT_FALSE(app.st->WriteWifi(true, "home", "aa:bb", -61, -90, 36, "5 GHz", 400));
  ASSERT_FALSE(app.st->WriteDNS(true, 12.5));
  ASSERT_FALSE(app.st->WriteUDPStats("sjc", 50, 48, 30ms, 40ms, 2ms));
  // The rate is stored in megabits per second and reported in bytes: 95.5 × 1,000,000 / 8 =
  // 11,937,500. The direction "down" is reported as "download".
  ASSERT_FALSE(app.st->WriteBWTest("sjc", "down", 1 << 24, 2s, 95.5, 10, 40));
  ASSERT_FALSE(
      app.st->WriteAppHTTP(id("app_w\"x"), 1000, 2000, 3000, 4000, 5000, 6000, 7000, 200, true));
  ASSERT_TRUE(app.st->RaiseEvent("appslow:app_w\"x", "warn", "slow", "d"));
  ASSERT_FALSE(app.st->Flush());
  const std::string text = app.metricsText();
#ifndef _WIN32
  auto [status, out] = promtool(dir.path(), text);
  EXPECT_EQ(status, 0) << out << "\n" << text;
  // Output counts as well as the exit status, so a mere remark from promtool fails the test too.
  EXPECT_EQ(out, "") << text;
#endif
  EXPECT_NE(text.find("velora_wifi_signal_dbm -61"), std::string::npos) << text;
  // 95.5 Mbit/s.
  EXPECT_NE(text.find("velora_speedtest_bytes_per_second{direction=\"download\"} 11937500"),
            std::string::npos)
      << text;
  // The third timing written above, 3000 microseconds, is the tls phase and comes out as 0.003
  // seconds.
  EXPECT_NE(text.find("velora_app_phase_seconds{target=\"w\\\"x\",phase=\"tls\"} 0.003"),
            std::string::npos)
      << text;
}

TEST_F(MetricsTest, TheSwitchStartsAndStopsTheEndpointAndIsKept) {
  auto off = app.Metrics();
  EXPECT_EQ(off["on"], false);
  EXPECT_EQ(off["url"], "");

  // SetMetrics returns an Error that reads as false on success, hence ASSERT_FALSE both for
  // switching on and for switching off.
  ASSERT_FALSE(app.SetMetrics(true));
  auto on = app.Metrics();
  ASSERT_EQ(on["on"], true);
  EXPECT_EQ(on["tokenRequired"], false);
  const std::string listen = on["listen"];
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  EXPECT_EQ(on["url"], "http://" + listen + "/metrics");
  const int mport = std::stoi(listen.substr(10));
  EXPECT_NE(mport, 0);

  // Loopback: no token asked; only GET /metrics.
  {
    RawClient c(mport);
    ASSERT_TRUE(c.connected());
    c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r->body.find("\nvelora_grade "), std::string::npos) << r->body;
  }
  {
    // Pause is one of the page's operations. Sent to this listener it gets 405, and the pause
    // state stays at 0.
    RawClient c(mport);
    c.send("POST /api/Pause HTTP/1.1\r\nContent-Length: 4\r\n\r\n[60]");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(state->PauseState().first, 0) << "the metrics listener changes nothing";
  }
  auto saved = file::read(app.page.settingsFile);
  ASSERT_TRUE(saved);
  // The file keeps the address as configured, with port 0, not the port the system picked for this
  // run.
  EXPECT_NE(saved->find("\"metrics\": {\n    \"listen\": \"127.0.0.1:0\"\n  }"), std::string::npos)
      << *saved;

  ASSERT_FALSE(app.SetMetrics(false));
  EXPECT_EQ(app.Metrics()["on"], false);
  // Connecting to the old port must fail, which shows that the listener is closed and not merely
  // reported as off.
  EXPECT_FALSE(RawClient(mport).connected());
  saved = file::read(app.page.settingsFile);
  EXPECT_EQ(saved->find("\"listen\""), std::string::npos) << *saved;
}

TEST_F(MetricsTest, TheSettingsFilesAddressWinsAndABusyOneIsReported) {
  // Another listener holds a port; the file names it.
  metrics::Endpoint other([] { return std::string(); }, {.listen = {"127.0.0.1", 0}});
  // The port is known only after start, since 0 was asked for; it must be read after this line.
  ASSERT_FALSE(other.start());
  const std::string taken = "127.0.0.1:" + std::to_string(other.port());
  // The fixture's own address, with port 0, would have worked. The failure below therefore shows
  // that the address in the file was the one used.
  watch(R"({"apps": null, "paths": null, "metrics": {"listen": ")" + taken + R"("}})");
  auto err = app.SetMetrics(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("bind " + taken), std::string::npos) << err.text();
  auto m = app.Metrics();
  // After a failed start the endpoint counts as off, but the address and the error stay available
  // for the page to show.
  EXPECT_EQ(m["on"], false);
  EXPECT_EQ(m["listen"], taken);
  EXPECT_EQ(m["error"], err.text());
}

TEST_F(MetricsTest, ThroughThePagesOperations) {
  startServer();
  auto r = callApi("SetMetrics", json::array({true}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = callApi("Metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.bodyJson()["result"]["on"], true);
  // A string is not taken for a switch: the call is turned down as a bad request.
  EXPECT_EQ(callApi("SetMetrics", json::array({"yes"})).status, 400);
  ASSERT_EQ(callApi("SetMetrics", json::array({false})).status, 200);
  EXPECT_EQ(callApi("Metrics").bodyJson()["result"]["on"], false);
}

TEST(MetricsSettingsTest, ReadWrittenAndKeptApartFromTheLists) {
  Settings s;
  s.Metrics = {"0.0.0.0:9469", "abc"};
  EXPECT_EQ(settingsText(s), R"({
  "apps": null,
  "paths": null,
  "metrics": {
    "listen": "0.0.0.0:9469",
    "token": "abc"
  }
})");
  // Writing and reading back gives equal settings, with the absent lists written as null.
  EXPECT_EQ(parseSettings(settingsText(s)).s, s);
  s.Metrics.Listen.clear();  // switched off: the token stays
  EXPECT_EQ(parseSettings(settingsText(s)).s, s);

  // A metrics part of the wrong type, whole or only its address, falls back to empty settings and
  // leaves the applications beside it intact. A token without an address is kept.
  const struct {
    const char* text;
    MetricsSettings want;
    size_t apps;
  } cases[] = {
      {R"({"metrics": {"listen": "127.0.0.1:9469"}})", {"127.0.0.1:9469", ""}, 0},
      {R"({"apps": [{"id": "1", "host": "h", "type": "icmp"}], "metrics": 5})", {}, 1},
      {R"({"apps": [{"id": "1", "host": "h", "type": "icmp"}], "metrics": {"listen": 5}})", {}, 1},
      {R"({"apps": null, "metrics": {"token": "t"}})", {"", "t"}, 0},
  };
  for (const auto& c : cases) {
    auto got = parseSettings(c.text);
    EXPECT_EQ(got.s.Metrics, c.want) << c.text;
    EXPECT_EQ(got.s.Apps.size(), c.apps) << c.text;
    // Neither a missing nor a malformed metrics part makes the file count as migrated.
    EXPECT_FALSE(got.migrated) << c.text;
  }
}

}  // namespace
}  // namespace velora::app::testing
