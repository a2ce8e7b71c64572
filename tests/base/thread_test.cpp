// What a thread's body throws stays in the thread: one log line naming it, and the process
// (and, for a repeating task, the next run) goes on.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "log_capture.h"

namespace velora {
namespace {

using testing::LogCapture;

TEST(Guarded, OneLineNamingTheTaskAndTheFault) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool ok;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {"returns", [] {}, true, ""},
      {"std::exception", [] { throw std::runtime_error("disk full"); }, false,
       "vl-task: stopped by an unexpected fault: disk full"},
      {"anything else", [] { throw 7; }, false,
       "vl-task: stopped by an unexpected fault: unknown exception"},
      {"what() not UTF-8", [] { throw std::runtime_error("bad \xe9"); }, false,
       "vl-task: stopped by an unexpected fault: bad \xEF\xBF\xBD"},
      {"what() of 10 KB", [] { throw std::runtime_error(std::string(10000, 'x')); }, false,
       "vl-task: stopped by an unexpected fault: " + std::string(512, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(runGuarded("vl-task", c.body), c.ok);
    if (c.line.empty())
      EXPECT_TRUE(log.lines().empty());
    else
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(Guarded, AThreadThatThrowsEndsAloneAndKnowsItsName) {
  LogCapture log;
  std::string seen;
  std::thread(guardedTask("vl-worker", [&] {
    seen = threadName();
    throw std::logic_error("broken record");
  })).join();
  EXPECT_EQ(seen, "vl-worker");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"vl-worker: stopped by an unexpected fault: broken record"});
  EXPECT_EQ(threadName(), "main");
  std::string unnamed;
  std::thread([&] { unnamed = threadName(); }).join();
  EXPECT_EQ(unnamed, "unnamed");
}

TEST(Guarded, AWorkerGoesOnAfterAJobThrows) {
  LogCapture log;
  int ran = 0;
  {
    Worker w("vl-jobs");
    w.submit([] { throw std::runtime_error("first"); });
    w.submit([&] { ran++; });
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"vl-jobs: stopped by an unexpected fault: first"});
}

// A repeating task logs the first fault of a streak, not each repeat; a success or
// another fault starts a new streak.
TEST(FaultStreakTest, OneLinePerStreak) {
  // Each run: the fault thrown, or "" for a run that succeeds.
  const std::vector<std::string> runs = {"",          "db locked", "db locked", "db locked", "",
                                         "db locked", "disk full", "disk full", "db locked"};
  const std::vector<std::string> want = {
      "vl-ping: failed: db locked — carrying on with the next run",
      "vl-ping: failed: db locked — carrying on with the next run",
      "vl-ping: failed: disk full — carrying on with the next run",
      "vl-ping: failed: db locked — carrying on with the next run",
  };
  LogCapture log;
  FaultStreak streak("vl-ping");
  int done = 0;
  for (const auto& fault : runs) {
    bool ok = streak.run([&] {
      if (!fault.empty()) throw std::runtime_error(fault);
      done++;
    });
    EXPECT_EQ(ok, fault.empty());
  }
  EXPECT_EQ(done, 2);
  EXPECT_EQ(log.lines(), want);
}

TEST(LogLine, TextThatIsNotUtf8IsWrittenValid) {
  LogCapture log;
  log::line("ssid: caf\xe9 \xC0\xAF");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ssid: caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"});
}

}  // namespace
}  // namespace velora
