// The report's small texts: the window's words, the time an event was active, escaping.
#include <gtest/gtest.h>

#include "report/html.h"

namespace velora::report {
namespace {

// Pins the exact wording of three small text helpers at the values where their output changes.
// Each is a plain function of its arguments, so the tests need no store or clock.
TEST(WindowWords, ByMinutes) {
  // Division drops the remainder: 119 minutes is still "last hour", and 10079 / 60 gives 167
  // hours. From 10080 on the text stays at 7 days, even for 20000.
  const struct {
    int minutes;
    const char* words;
  } cases[] = {
      {5, "last 5 minutes"},   {15, "last 15 minutes"},   {59, "last 59 minutes"},
      {60, "last hour"},       {90, "last hour"},         {119, "last hour"},
      {120, "last 2 hours"},   {360, "last 6 hours"},     {1439, "last 23 hours"},
      {1440, "last 24 hours"}, {10079, "last 167 hours"}, {10080, "last 7 days"},
      {20000, "last 7 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowWords(c.minutes), c.words) << c.minutes;
}

TEST(ActiveText, RoundsToTheMinute) {
  // Rounding comes before the split into hours, so 59 min 31 s becomes 60 minutes and prints as
  // "1h". Hours are not turned into days.
  const struct {
    Duration active;
    bool still;
    const char* text;
  } cases[] = {
      {0s, false, "< 1m"},
      {20s, false, "< 1m"},
      {29s + 999ms, false, "< 1m"},
      {30s, false, "1m"},
      {10min, false, "10m"},
      {45min + 10s, false, "45m"},
      {59min + 31s, false, "1h"},
      {90min, false, "1h30m"},
      {2h, false, "2h"},
      {49h, false, "49h"},
      {2h + 1min, true, "2h1m (still active)"},
      {10s, true, "< 1m (still active)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(activeText(c.active, c.still), c.text)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.active).count() << " ms";
}

TEST(EscapeHTML, TheFiveCharacters) {
  // Both quote characters are escaped as numeric references, and characters outside ASCII pass
  // through unchanged.
  EXPECT_EQ(escapeHTML(R"(Tom's <b>"PC"</b> & more)"),
            "Tom&#39;s &lt;b&gt;&#34;PC&#34;&lt;/b&gt; &amp; more");
  EXPECT_EQ(escapeHTML("plain · text — ok"), "plain · text — ok");
}

}  // namespace
}  // namespace velora::report
