#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time.h"
#include "log_capture.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerKindAndPeriodThenTheCountHeldBack) {
  testing::LogCapture log;
  log::Throttle t(60s);
  const log::Throttle::TimePoint t0{};
  struct Step {
    Duration at;
    const char* kind;
    const char* written;  // nullptr: held back
  };
  const Step steps[] = {
      {0s, "full", "store: database or disk is full"},
      {1s, "full", nullptr},
      {2s, "locked", "store: database is locked"},  // another kind has its own period
      {30s, "full", nullptr},
      {59s, "full", nullptr},
      {60s, "full", "store: database or disk is full (3 more like this since the last such line)"},
      {61s, "locked", nullptr},
      {200s, "full", "store: database or disk is full"},  // nothing held back since
      {201s, "locked", "store: database is locked (1 more like this since the last such line)"},
  };
  for (const auto& s : steps) {
    std::string msg = std::string(s.kind) == "full" ? "store: database or disk is full"
                                                    : "store: database is locked";
    auto got = t.lineAt(t0 + s.at, s.kind, msg);
    EXPECT_EQ(got, s.written ? s.written : "") << "at " << s.at.count() << " ns";
  }
  EXPECT_EQ(log.lines().size(), 5u);
}

TEST(LogThrottle, ForgetsTheQuietestKindsBeyondItsLimit) {
  testing::LogCapture log;
  log::Throttle t(60s);
  const log::Throttle::TimePoint t0{};
  // Far more kinds than it keeps: memory stays bounded, and every kind's first line is
  // still written.
  for (int i = 0; i < 1000; ++i) {
    auto k = std::to_string(i);
    EXPECT_EQ(t.lineAt(t0 + std::chrono::milliseconds(i), k, k), k);
  }
  // A recent kind is still held back.
  EXPECT_EQ(t.lineAt(t0 + 2s, "999", "999"), "");
}

}  // namespace
}  // namespace velora
