/*
 * Tests the text format that metrics are written in, from its parts up to whole output. Number
 * formatting, label escaping and the name rules are checked one by one, then a Writer is given
 * families and samples and its complete text is compared. Within a Writer, samples belong to the
 * family opened last, so family() has to come before its sample() calls.
 */
#include "metrics/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velora::metrics {
namespace {

TEST(MetricsText, ValuesAsTheFormatSpellsThem) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1234567890123.0, "1234567890123"},
      {1e20, "1e+20"},
      {0.000012, "1.2e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Finite values use the short form that a reader would write, so 0.1 doesn't grow a tail of
  // digits. Large whole numbers stay plain at 1234567890123 but turn to an exponent at 1e+20.
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.want;
}

TEST(MetricsText, LabelValuesEscapeQuoteBackslashAndLineFeed) {
  EXPECT_EQ(escapeLabel("plain"), "plain");
  EXPECT_EQ(escapeLabel("a\"b"), "a\\\"b");
  EXPECT_EQ(escapeLabel("a\\b"), "a\\\\b");
  EXPECT_EQ(escapeLabel("a\nb"), "a\\nb");
  // Text beyond ASCII passes through byte for byte.
  EXPECT_EQ(escapeLabel("Zoom · 会议"), "Zoom · 会议");
}

TEST(MetricsText, NamesFollowTheFormatsRules) {
  for (const char* ok : {"velora_rtt_seconds", "a", "_x", "ns:rule_total", "x9"})
    EXPECT_TRUE(validMetricName(ok)) << ok;
  for (const char* bad : {"", "9x", "a-b", "a b", "a.b", "é"})
    EXPECT_FALSE(validMetricName(bad)) << bad;
  EXPECT_TRUE(validLabelName("target"));
  // Label names are stricter than metric names: a colon is allowed in "ns:rule_total" but not
  // here, and a leading double underscore is reserved.
  EXPECT_FALSE(validLabelName("a:b"));
  EXPECT_FALSE(validLabelName("__name__"));
  EXPECT_FALSE(validLabelName("1a"));
}

TEST(MetricsText, FamiliesCarryHelpAndTypeBeforeTheirSamples) {
  Writer w;
  // Help text must stay on one line, so its line feed and backslash are escaped.
  w.family("velora_loss_ratio", Type::kGauge, "Lost share.\nSecond line with a \\.");
  w.sample(0.5, {{"target", "gateway"}});
  w.sample(0, {{"target", "say \"hi\""}, {"kind", "x"}});
  w.family("velora_requests_total", Type::kCounter, "Requests.");
  w.sample(7);
  EXPECT_EQ(w.take(),
            "# HELP velora_loss_ratio Lost share.\\nSecond line with a \\\\.\n"
            "# TYPE velora_loss_ratio gauge\n"
            "velora_loss_ratio{target=\"gateway\"} 0.5\n"
            "velora_loss_ratio{target=\"say \\\"hi\\\"\",kind=\"x\"} 0\n"
            "# HELP velora_requests_total Requests.\n"
            "# TYPE velora_requests_total counter\n"
            "velora_requests_total 7\n");
  // take() hands over the text and leaves the writer empty, so a second call returns nothing.
  EXPECT_EQ(w.take(), "");
}

}  // namespace
}  // namespace velora::metrics
