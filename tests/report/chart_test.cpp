// The SVG charts' value axis and drawing, and the hop table's rows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "../base/portable.h"
#include "report/chart.h"

namespace velora::report {
namespace {

using store::HopRow;
using store::SeriesPoint;

// Checks the chart's value axis, the drawn SVG and the hop table through the numbers and markup
// they produce. The axis tests call niceStep, tickLabel and chartAxis directly; the drawing tests
// hand series of time and value points to svgChart and search the text it returns. valueLabels,
// cells and count turn that markup into lists and numbers that can be compared. Tests on ChartTest
// run with the time zone set to UTC, since a chart prints clock times; the plain tests draw none
// and do without.
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The value labels of a chart, top to bottom as written (bottom first).
std::vector<std::string> valueLabels(const std::string& svg) {
  std::vector<std::string> out;
  // Value labels are told from the time and legend texts by x="46" alone. If the chart moves them,
  // this pattern finds nothing and the label tests see empty lists.
  static const std::regex label(R"re(<text x="46"[^>]*>([^<]*)</text>)re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

class ChartTest : public ::testing::Test {
 protected:
  // Time labels are local time, so the zone is pinned before a chart is drawn. tzset makes the C
  // library read the changed TZ; the setting stays for later tests in the same process.
  void SetUp() override {
    test::setEnv("TZ", "UTC0");
    tzset();
  }
};

TEST(NiceStep, RoundSteps) {
  const struct {
    double x, step;
  } cases[] = {
      {-3, 1},     {0, 1},   {0.3, 0.5}, {0.0003, 0.0005}, {1, 1},
      {1.2, 2},    {2, 2},   {2.2, 2.5}, {2.6, 5},         {6, 10},
      {12.33, 20}, {24, 25}, {37, 50},   {120, 200},       {5000, 5000},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(niceStep(c.x), c.step) << c.x;
}

TEST(TickLabel, DecimalsFollowTheStep) {
  const struct {
    double v, s;
    const char* text;
  } cases[] = {
      {0, 20, "0"},         {40, 20, "40"},
      {0.5, 0.5, "0.5"},    {1, 0.5, "1.0"},
      {0.25, 0.25, "0.25"}, {0.002, 0.002, "0.002"},
      {-75, 25, "-75"},     {1e-5, 0.5, "0.0"},
      {-1e-5, 0.5, "0.0"},  {1.0 / 3, 1.0 / 3, "0.33"},
  };
  for (const auto& c : cases) EXPECT_EQ(tickLabel(c.v, c.s), c.text) << c.v << " / " << c.s;
}

// The expected steps are niceStep of a third of the range: 37 / 3 is 12.33, so 20. The bottom is
// the grid line at or below lo, and the top is the first one strictly above hi, which is why 40
// gives 60. For −72 to 0 the step is 25, the bottom −75 and the top 25.
TEST(ChartAxis, SmallZeroNegativeAndFlat) {
  const struct {
    const char* what;
    double lo, hi, step, bottom, top;
  } cases[] = {
      {"0 to 37 ms", 0, 37, 20, 0, 40},
      {"0 to 40 ms: a maximum on a grid line gets one step more", 0, 40, 20, 0, 60},
      {"loss 0 to 0.9 %", 0, 0.9, 0.5, 0, 1},
      {"small values", 0, 0.0025, 0.001, 0, 0.003},
      {"flat at zero", 0, 0, 0.5, 0, 1.5},
      {"Wi-Fi −72 to −55 dBm: the range still reaches 0", -72, 0, 25, -75, 25},
      {"negative and positive", -10, 10, 10, -10, 20},
  };
  for (const auto& c : cases) {
    const Axis a = chartAxis(c.lo, c.hi);
    // Multiples of a step such as 0.001 are not exact in binary, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(a.step, c.step, 1e-12) << c.what;
    EXPECT_NEAR(a.bottom, c.bottom, 1e-12) << c.what;
    EXPECT_NEAR(a.top, c.top, 1e-12) << c.what;
  }
}

// The instants are counted over the whole chart: two series with one point each at 1000 still span
// no time, so there is no time axis to draw.
TEST_F(ChartTest, NoSamplesWithoutTwoInstants) {
  EXPECT_EQ(svgChart({}, "ms", 30), kNoSamples);
  EXPECT_EQ(svgChart({{"a", "#111111", {}}}, "ms", 30), kNoSamples);
  EXPECT_EQ(svgChart({{"a", "#111111", {{1000, 5}}}}, "ms", 30), kNoSamples);
  EXPECT_EQ(svgChart({{"a", "#111111", {{1000, 5}}}, {"b", "#222222", {{1000, 7}}}}, "ms", 30),
            kNoSamples);
}

TEST_F(ChartTest, ValueLabelsCarryTheUnit) {
  const std::string ms = svgChart({{"router", "#22a055", {{0, 0}, {30, 37}, {60, 12}}}}, "ms", 30);
  EXPECT_EQ(valueLabels(ms), (std::vector<std::string>{"0ms", "20ms", "40ms"}));
  const std::string loss = svgChart({{"loss", "#c0392b", {{0, 0}, {30, 0.9}}}}, "%", 30);
  EXPECT_EQ(valueLabels(loss), (std::vector<std::string>{"0.0%", "0.5%", "1.0%"}));
  // The samples end at −55, yet the labels run to 25: the range is stretched to 0 first, and the
  // top then lies one step above it.
  const std::string wifi = svgChart({{"signal dBm", "#8e6fd8", {{0, -72}, {30, -55}}}}, "", 30);
  EXPECT_EQ(valueLabels(wifi), (std::vector<std::string>{"-75", "-50", "-25", "0", "25"}));
}

TEST_F(ChartTest, FrameTimesAndLegend) {
  const std::string svg = svgChart({{"a<b", "#1d8fd6", {{1700000000, 1}, {1700003600, 2}}},
                                    {"internet", "#22a055", {{1700000000, 3}}}},
                                   "ms", 3600);
  EXPECT_TRUE(svg.starts_with("<svg")) << svg;
  EXPECT_NE(svg.find("viewBox=\"0 0 820 170\""), std::string::npos);
  EXPECT_NE(svg.find("background:#fbfcfe"), std::string::npos);
  // 1700000000 is Nov 14 2023 22:13 UTC; the middle label is half an hour on.
  EXPECT_NE(svg.find("text-anchor=\"start\">Nov 14 22:13</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("text-anchor=\"middle\">Nov 14 22:43</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("text-anchor=\"end\">Nov 14 23:13</text>"), std::string::npos) << svg;
  // Legend: the label escaped; the second box 7 × 3 + 31 further along.
  EXPECT_NE(svg.find(">a&lt;b</text>"), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"52\" y=\"10\""), std::string::npos);
  // The label's width comes from the three characters of "a<b": 52 + 21 + 31 is 104. Counting the
  // six of the escaped "a&lt;b" would put the box at 125.
  EXPECT_NE(svg.find("<rect x=\"104\" y=\"10\""), std::string::npos);
  // The first series' two points are one line from x 52 to x 810.
  EXPECT_NE(svg.find("points=\"52.0,"), std::string::npos);
  EXPECT_NE(svg.find(" 810.0,"), std::string::npos);
}

TEST_F(ChartTest, GapsCutTheLine) {
  // Two points ten steps apart: two dots, no line between them.
  const std::string apart = svgChart({{"a", "#111111", {{0, 1}, {300, 2}}}}, "ms", 30);
  // A point with no neighbour near enough is drawn as a circle, because a line of one point would
  // show nothing.
  EXPECT_EQ(count(apart, "<circle"), 2);
  EXPECT_EQ(count(apart, "<polyline"), 0);
  // Three steps apart is still one line; a longer gap starts another.
  const std::string runs =
      svgChart({{"a", "#111111", {{0, 1}, {90, 2}, {180, 3}, {300, 4}, {330, 5}}}}, "ms", 30);
  // The gaps are 90, 90, 120 and 30 seconds at a step of 30. Only 120 is more than three steps, so
  // the runs are three points and two points.
  EXPECT_EQ(count(runs, "<polyline"), 2);
  EXPECT_EQ(count(runs, "<circle"), 0);
}

// The 20160 samples fall on 759 pixel columns, x 52 to x 810, about 27 to a column. The bound
// allows two points a column, and the single 500 among values of 20 to 26 must survive the
// thinning.
TEST_F(ChartTest, AWeekOfBucketsIsDecimatedToThePlotWidthKeepingSpikes) {
  std::vector<SeriesPoint> week;
  for (int64_t i = 0; i < 7 * 24 * 120; ++i)  // 30-second buckets
    week.push_back({i * 30, i == 9000 ? 500.0 : 20.0 + static_cast<double>(i % 7)});
  const std::string svg = svgChart({{"a", "#111111", week}}, "ms", 30);
  const auto from = svg.find("points=\"");
  // The search for the closing quote starts 8 bytes on, just past points=" itself. Each point is
  // written "x,y", so commas count points.
  const std::string pts = svg.substr(from, svg.find('"', from + 8) - from);
  const int points = count(pts, ",");
  EXPECT_LE(points, 2 * 759);
  EXPECT_GT(points, 700);
  // The spike is the chart's highest point: 500 on an axis of 0…600 sits at y 33.0.
  EXPECT_NE(pts.find(",33.0"), std::string::npos);
  EXPECT_LT(svg.size(), 25'000u);
}

HopRow answered(int hop, double loss, int sent = 60, double avg = 10,
                std::vector<std::string> addrs = {}) {
  // An empty list stands for the default address, 203.0.113.<hop>, so this helper can't build an
  // answering row without one.
  if (addrs.empty()) addrs = {"203.0.113." + std::to_string(hop)};
  return {hop, addrs, sent, loss, avg};
}
HopRow silent(int hop, int sent = 60) {
  return {hop, {}, sent, 100, 0};
}

struct HopCase {
  const char* what;
  std::vector<HopRow> rows;
  std::vector<std::string> want;  // the rows' cells, one text per row, "|"-joined
};

// The table rows as cell texts joined by "|", with " bad" after a red cell.
std::vector<std::string> cells(const std::string& html) {
  std::vector<std::string> rows;
  static const std::regex tr(R"(<tr[^>]*>(.*?)</tr>)");
  // Group 1 takes part in the match only when class="bad" directly follows "<td". A dot doesn't
  // match a line break here, so a cell has to stand on one line to be found.
  static const std::regex td(R"re(<td( class="bad")?[^>]*>(.*?)</td>)re");
  for (std::sregex_iterator r(html.begin(), html.end(), tr), end; r != end; ++r) {
    // The row is copied into a named string because the cell iterator keeps pointing into it while
    // the loop runs.
    const std::string inner = (*r)[1];
    std::string row;
    for (std::sregex_iterator c(inner.begin(), inner.end(), td); c != end; ++c) {
      if (!row.empty()) row += "|";
      row += (*c)[2].str() + ((*c)[1].matched ? " bad" : "");
    }
    rows.push_back(row);
  }
  return rows;
}

// Two or more silent rows at the end of the path fold into one line with their hop range. One
// silent row, or silent rows with an answer after them, keep their own lines.
TEST(HopRows, FoldingAndMarking) {
  std::vector<HopRow> twelve;
  for (int h = 1; h <= 8; ++h) twelve.push_back(answered(h, 0));
  for (int h = 9; h <= 12; ++h) twelve.push_back(silent(h));
  std::vector<std::string> twelveWant;
  for (int h = 1; h <= 8; ++h)
    twelveWant.push_back(std::to_string(h) + "|203.0.113." + std::to_string(h) + "|0%|10.0 ms|60");
  twelveWant.push_back(
      "9–12|no reply|these routers don't answer probes — normal, and not packet loss");

  // A red cell needs loss above 5 %, at least 3 probes, and loss that goes on to a last hop that
  // answers. So 40 then 38 marks both rows, while 40 then 0 marks none. In the probe-count case
  // hop 3 is red with 5.5 % of 3 probes, shown rounded as 6%, and hop 2 is not, having only 2
  // probes.
  const HopCase cases[] = {
      {"rows 9–12 silent fold into one", twelve, twelveWant},
      {"a single trailing silent row is written plainly",
       {answered(1, 0), silent(2)},
       {"1|203.0.113.1|0%|10.0 ms|60", "2|no reply|—|—|60"}},
      {"silent rows before the last answer stay",
       {answered(1, 0), silent(2), silent(3), answered(4, 0)},
       {"1|203.0.113.1|0%|10.0 ms|60", "2|no reply|—|—|60", "3|no reply|—|—|60",
        "4|203.0.113.4|0%|10.0 ms|60"}},
      {"no answering row at all",
       {silent(1, 3), silent(2, 3), silent(3, 3)},
       {"1–3|no reply|these routers don't answer probes — normal, and not packet loss"}},
      {"middle loss that clears later is not marked",
       {answered(1, 0), answered(2, 40), answered(3, 0)},
       {"1|203.0.113.1|0%|10.0 ms|60", "2|203.0.113.2|40%|10.0 ms|60",
        "3|203.0.113.3|0%|10.0 ms|60"}},
      {"loss that persists to the end is marked",
       {answered(1, 0), answered(2, 40), answered(3, 38)},
       {"1|203.0.113.1|0%|10.0 ms|60", "2|203.0.113.2|40% bad|10.0 ms|60",
        "3|203.0.113.3|38% bad|10.0 ms|60"}},
      {"not marked when the path ends in silence",
       {answered(1, 40), answered(2, 40), silent(3)},
       {"1|203.0.113.1|40%|10.0 ms|60", "2|203.0.113.2|40%|10.0 ms|60", "3|no reply|—|—|60"}},
      {"at most 5 % or too few probes is not marked",
       {answered(1, 5), answered(2, 50, 2), answered(3, 5.5, 3)},
       {"1|203.0.113.1|5%|10.0 ms|60", "2|203.0.113.2|50%|10.0 ms|2",
        "3|203.0.113.3|6% bad|10.0 ms|3"}},
      {"several routers at one hop, escaped; no round trip is a dash",
       {answered(1, 0, 60, 0, {"100.64.0.1", "a<b"})},
       {"1|100.64.0.1, a&lt;b|0%|—|60"}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) {
    std::string out;
    writeHopRows(out, c.rows);
    EXPECT_EQ(cells(out), c.want) << c.what << "\n" << out;
  }
}

}  // namespace
}  // namespace velora::report
