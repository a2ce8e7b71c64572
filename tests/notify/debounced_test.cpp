/*
 * Drives the debounced notifier with a hand-moved clock and checks, step by step, what reaches the
 * wrapped notifier and what is logged. The steps share one notifier and build on each other, so
 * their order and time advances matter.
 */
#include "notify/debounced.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../base/log_capture.h"
#include "base/log.h"

namespace velora::notify {
namespace {

// Keeps each notification that gets through as one joined string, so a test can compare count and
// content.
class Recorder final : public Notifier {
 public:
  void Notify(const std::string& kind, const std::string& severity, const std::string& title,
              const std::string& detail) override {
    got.push_back(kind + "|" + severity + "|" + title + "|" + detail);
  }
  std::vector<std::string> got;
};

using velora::testing::LogCapture;

TEST(Debounced, OncePerCooldownPerKindUntilReset) {
  ManualClock clock;
  auto inner = std::make_shared<Recorder>();
  auto d = NewDebounced(inner, 1h, clock);
  LogCapture log;

  struct Step {
    // Added to the clock before the step acts. The isp_loss steps therefore fall at 0, 20m,
    // 40m0.4s, 59m59.4s and 60m; suppressed ones do not restart the cooldown. Logged times are
    // rounded to the second: at 59m59.4s the remaining 0.6s shows as 1s.
    Duration advance;
    const char* kind;  // nullptr: Reset("isp_loss") instead of a notification
    bool delivered;
    const char* logLine;
  } steps[] = {
      {0s, "isp_loss", true, "notify: delivering [isp_loss] Title"},
      {20min, "isp_loss", false,
       "notify: suppressed [isp_loss] — same alert 20m0s ago, 40m0s of cooldown left"},
      {0s, "dns_slow", true, "notify: delivering [dns_slow] Title"},  // another kind
      {20min + 400ms, "isp_loss", false,
       "notify: suppressed [isp_loss] — same alert 40m0s ago, 20m0s of cooldown left"},
      {19min + 59s, "isp_loss", false,
       "notify: suppressed [isp_loss] — same alert 59m59s ago, 1s of cooldown left"},
      {600ms, "isp_loss", true, "notify: delivering [isp_loss] Title"},  // exactly an hour
      {1min, nullptr, false, nullptr},
      {0s, "isp_loss", true, "notify: delivering [isp_loss] Title"},  // at once after a reset
  };
  // Running total over all steps; the recorder is not cleared, so a suppressed alert that slipped
  // through would make its size too large.
  size_t delivered = 0;
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    clock.advance(s.advance);
    log.clear();
    if (!s.kind) {
      d->Reset("isp_loss");
      EXPECT_TRUE(log.lines().empty());
      // A reset step has no log line, and building a string from its null pointer below would be
      // undefined.
      continue;
    }
    d->Notify(s.kind, "bad", "Title", "detail");
    if (s.delivered) ++delivered;
    ASSERT_EQ(inner->got.size(), delivered) << "step " << n;
    if (s.delivered) {
      EXPECT_EQ(inner->got.back(), std::string(s.kind) + "|bad|Title|detail") << "step " << n;
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{s.logLine}) << "step " << n;
  }
}

}  // namespace
}  // namespace velora::notify
