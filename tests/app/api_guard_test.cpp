// Faults that must cost one request or one task, never the agent: an operation that throws
// answers 500, a task that throws logs one line and ends, a record holding bytes that are
// not UTF-8 still goes out as JSON, and a crash that escapes anyway says what crashed.
#include <gmock/gmock.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "../base/log_capture.h"
#include "api_fixture.h"
#include "app/fatal.h"
#include "base/text.h"
#include "base/thread.h"
#include "fake_shell.h"

namespace velora::app::testing {
namespace {

using ::testing::HasSubstr;

struct Thrown {
  const char* name;
  std::function<void()> raise;
  std::string what;  // as the answer and the log line give it
};

std::vector<Thrown> thrownCases() {
  return {
      {"std::exception", [] { throw std::runtime_error("gateway table unreadable"); },
       "gateway table unreadable"},
      {"not a std::exception", [] { throw 42; }, "unknown exception"},
      {"what() not UTF-8", [] { throw std::runtime_error("caf\xe9 \xff"); },
       "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
  };
}

class GuardTest : public ApiTest {
 protected:
  // Polls until pred holds (about 5 s at most).
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
};

TEST_F(GuardTest, AnOperationThatThrowsAnswers500AndTheServerGoesOn) {
  startServer();
  for (const auto& c : thrownCases()) {
    SCOPED_TRACE(c.name);
    velora::testing::LogCapture log;
    // The troubleshooter reads the gateway on the request's own thread.
    app.page.defaultGateway = [&c]() -> std::string {
      c.raise();
      return "";
    };
    auto r = callApi("StartTroubleshoot", {"example.com", false});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.bodyJson(), json({{"error", "internal error: " + c.what}}));
    EXPECT_EQ(log.count("api: StartTroubleshoot failed: " + c.what), 1);
    EXPECT_EQ(log.countStartingWith("api: "), 1);
    // The same server answers the next call, and no run was left "running".
    auto s = callApi("TroubleshootState");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.bodyJson()["result"]["running"], false);
  }
}

TEST_F(GuardTest, ATaskThatThrowsLogsOneLineAndTheProcessGoesOn) {
  struct Task {
    const char* name;
    std::function<void(App&)> start;
  };
  const std::vector<Task> tasks = {
      {"vl-show-ts", [](App& a) { a.ShowTroubleshoot(); }},
      {"vl-show-help", [](App& a) { a.ShowHelp(); }},
  };
  for (const auto& t : tasks)
    for (const auto& c : thrownCases()) {
      SCOPED_TRACE(std::string(t.name) + " / " + c.name);
      velora::testing::LogCapture log;
      velora::testing::fakeShell(app).show = [&c](const std::string&) { c.raise(); };
      t.start(app);
      const std::string line = std::string(t.name) + ": stopped by an unexpected fault: " + c.what;
      EXPECT_TRUE(eventually([&] { return log.count(line) == 1; })) << line;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST_F(GuardTest, ATroubleshootRunThatThrowsEndsAndSaysSoOnce) {
  startServer();
  for (const auto& c : thrownCases()) {
    SCOPED_TRACE(c.name);
    velora::testing::LogCapture log;
    app.page.defaultGateway = [] { return std::string("192.168.1.1"); };
    app.page.runTroubleshoot = [&c](const Context&, const diagnose::Options&,
                                    const diagnose::Progress&, const diagnose::Target&,
                                    diagnose::Local) -> diagnose::Result {
      c.raise();
      return {};
    };
    ASSERT_EQ(callApi("StartTroubleshoot", {"example.com", false}).bodyJson()["result"], "");
    json ts;
    EXPECT_TRUE(eventually([&] {
      ts = callApi("TroubleshootState").bodyJson()["result"];
      return ts["running"] == false;
    }));
    EXPECT_EQ(ts["result"]["running"], false);
    EXPECT_EQ(log.count("troubleshoot: stopped by an unexpected fault: " + c.what), 1);
    // The next run starts: nothing was left holding the troubleshooter.
    app.page.runTroubleshoot = nullptr;
  }
}

// A record that still holds bytes from outside goes to the page as valid UTF-8, each
// ill-formed sequence shown as U+FFFD.
TEST_F(GuardTest, TroubleshootStateWithBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string detail;
    std::string validPart;  // what stays as it was
  };
  const std::vector<Case> cases = {
      {"Latin-1 location", "HTTP 301 · goes to example.com/caf\xe9",
       "HTTP 301 · goes to example.com/caf"},
      {"cut in a character", "issued by \xE6\x97", "issued by "},
      {"overlong slash", "goes to \xC0\xAF", "goes to "},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.page.defaultGateway = [] { return std::string("192.168.1.1"); };
    app.page.runTroubleshoot = [&c](const Context&, const diagnose::Options&,
                                    const diagnose::Progress&, const diagnose::Target& t,
                                    diagnose::Local) {
      diagnose::Result r;
      r.Target = t.Display;
      r.Steps = {{"http", "Website", "ok", c.detail}};
      r.Text = "Website: " + c.detail;
      return r;
    };
    ASSERT_EQ(callApi("StartTroubleshoot", {"example.com", false}).bodyJson()["result"], "");
    HttpReply r;
    json ts;
    for (int i = 0; i < 500; i++) {
      r = callApi("TroubleshootState");
      ts = r.bodyJson()["result"];
      if (r.status != 200 || ts["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(isValidUtf8(r.body));
    std::string detail = ts["result"]["steps"][0]["detail"];
    EXPECT_THAT(detail, ::testing::StartsWith(c.validPart + "\xEF\xBF\xBD"));
  }
}

// The last-resort handler names the thread and what was thrown, and does not call it a
// start-up error.
TEST(CrashLogDeathTest, SaysWhatCrashedOnWhichThread) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        armPanicHandler();
        std::thread([] {
          nameThisThread("vl-crashing");
          throw std::runtime_error("boom \xff");
        }).join();
      },
      "panic: in thread vl-crashing: boom \xEF\xBF\xBD");
}

}  // namespace
}  // namespace velora::app::testing
