// The troubleshooter as the page drives it: one run at a time, polled state, and the Local
// record the run starts from.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "api_fixture.h"
#include "app/local_record.h"
#include "app/settings.h"
#include "diagnose/steps.h"

namespace velora::app::testing {
namespace {

// A run the test lets go on when it wants: it publishes one step, then waits.
struct ScriptedRun {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  diagnose::Local seen;

  void install(App& app) {
    app.page.defaultGateway = [] { return std::string("192.168.1.1"); };
    app.page.runTroubleshoot = [this](const Context&, const diagnose::Options& o,
                                      const diagnose::Progress& p, const diagnose::Target& t,
                                      diagnose::Local l) {
      {
        std::lock_guard lk(mu);
        runs++;
        seen = l;
      }
      diagnose::Result r;
      r.Target = t.Display;
      r.Running = true;
      r.Steps = {{"local", "Your connection", "run", "…"}};
      p(r);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      r.Running = false;
      r.Steps[0].State = "ok";
      r.Verdict =
          diagnose::Verdict{"ok", t.Display + " is reachable from your connection", "b", {"x"}};
      r.WatchType = o.Regions ? "http" : "tcp";
      return r;
    };
  }
  void letGo() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

class TroubleshootTest : public ApiTest {
 protected:
  json waitFor(bool running) {
    for (int i = 0; i < 500; i++) {
      auto s = callApi("TroubleshootState").bodyJson()["result"];
      if (s["running"] == running) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "state never reached running=" << running;
    return {};
  }
};

TEST_F(TroubleshootTest, OneRunAtATime) {
  ScriptedRun run;
  run.install(app);
  startServer();

  auto r = callApi("StartTroubleshoot", {"", true});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.bodyJson()["error"], "enter a website, address or app name");
  EXPECT_EQ(callApi("TroubleshootState").bodyJson()["result"],
            json({{"running", false}, {"regions", true}}));

  r = callApi("StartTroubleshoot", {"Example.com", true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.bodyJson()["result"], "");
  auto now = callApi("TroubleshootState").bodyJson()["result"];
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["result"]["target"], "example.com");
  EXPECT_EQ(now["result"]["running"], true);

  r = callApi("StartTroubleshoot", {"other.example", true});
  EXPECT_EQ(r.bodyJson()["result"], "A check is already running — it takes about 20 seconds.");

  run.letGo();
  auto done = waitFor(false);
  EXPECT_EQ(done["result"]["running"], false);
  EXPECT_EQ(done["result"]["verdict"]["title"], "example.com is reachable from your connection");
  EXPECT_EQ(run.runs, 1);

  // The next run replaces the last one.
  r = callApi("StartTroubleshoot", {"second.example", false});
  EXPECT_EQ(r.bodyJson()["result"], "");
  done = waitFor(false);
  EXPECT_EQ(done["result"]["target"], "second.example");
  EXPECT_EQ(done["result"]["watchType"], "tcp");  // the regions flag reached the run
  EXPECT_EQ(run.runs, 2);
}

TEST_F(TroubleshootTest, WrongArgumentsAndApps) {
  startServer();
  EXPECT_EQ(callApi("StartTroubleshoot", {"x", 1}).status, 400);
  EXPECT_EQ(callApi("StartTroubleshoot", {"x"}).status, 400);
  // One chip per preset, in preset order, naming its host.
  auto apps = callApi("TroubleshootApps").bodyJson()["result"];
  ASSERT_EQ(apps.size(), appPresets().size());
  for (size_t i = 0; i < apps.size(); i++) {
    EXPECT_EQ(apps[i]["name"], appPresets()[i].Name);
    EXPECT_EQ(apps[i]["host"], appPresets()[i].Host);
  }
}

TEST_F(TroubleshootTest, AnApplicationNameChecksItsHost) {
  ScriptedRun run;
  run.install(app);
  run.letGo();
  ASSERT_FALSE(appPresets().empty());
  const auto& p = appPresets().front();
  startServer();
  auto r = callApi("StartTroubleshoot", {p.Name, false});
  ASSERT_EQ(r.bodyJson()["result"], "");
  auto done = waitFor(false);
  EXPECT_EQ(done["result"]["target"], p.Subject.empty() ? p.Name : p.Subject);
}

// "Right now" is the last minute: four clean minutes before it do not water its loss down.
TEST_F(TroubleshootTest, LocalComesFromTheLastMinute) {
  ScriptedRun run;
  run.install(app);
  run.letGo();
  const int64_t t = id("gateway");
  for (int i = 0; i < 300; ++i) {
    const int64_t ago = 300 - i;                // seconds before now
    const bool lost = ago <= 60 && i % 5 == 0;  // the last minute loses every fifth
    ASSERT_FALSE(app.st->WritePingAt(fromUnixMs(kNowMs - 1000 * ago), t, 2ms, !lost));
  }
  ASSERT_EQ(app.StartTroubleshoot("example.com", false).valueOr("not started"), "");
  startServer();
  waitFor(false);
  EXPECT_EQ(run.seen.GwSent, 60);
  EXPECT_EQ(run.seen.GwRecv, 48);
  EXPECT_DOUBLE_EQ(run.seen.GwLossPct, 20);
  EXPECT_DOUBLE_EQ(run.seen.GwAvgMS, 2);
  EXPECT_FALSE(run.seen.WarmingUp);
  EXPECT_EQ(run.seen.Gateway, "192.168.1.1");
}

// velora-probe troubleshoot reads a running agent's last minute from its data folder,
// without writing to the store; a folder with no store gives the empty record.
TEST_F(TroubleshootTest, AnotherProcessReadsTheAgentsLastMinute) {
  pings("gateway", 120, 3ms, 4);  // every fourth lost
  ASSERT_FALSE(app.st->Flush());
  auto l = agentLocal(dir.path(), fromUnixMs(kNowMs));
  EXPECT_EQ(l.GwSent, 60);
  EXPECT_EQ(l.GwRecv, 45);
  EXPECT_DOUBLE_EQ(l.GwAvgMS, 3);
  EXPECT_TRUE(l.Gateway.empty());

  TempDir empty;
  auto none = agentLocal(empty.path(), fromUnixMs(kNowMs));
  EXPECT_EQ(none.GwSent, 0);
  EXPECT_EQ(diagnose::localState(none).first, "skip");
  EXPECT_FALSE(std::filesystem::exists(empty.path() + "/agent.db"));
}

TEST_F(TroubleshootTest, AClosedStoreMeansNotEnoughData) {
  ScriptedRun run;
  run.install(app);
  run.letGo();
  (void)app.st->Close();
  app.st.reset();
  ASSERT_EQ(app.StartTroubleshoot("example.com", false).valueOr("not started"), "");
  startServer();
  waitFor(false);
  EXPECT_EQ(run.seen.GwSent, 0);
  EXPECT_EQ(diagnose::localState(run.seen).first, "skip");
}

}  // namespace
}  // namespace velora::app::testing
