#pragma once

// The report's charts and hop tables, written as text so that the document prints and
// travels as one file: inline SVG line charts with a "nice" value axis, and the rows of a
// traced path's hop table read the way a traceroute is read.

#include <string>
#include <vector>

#include "store/series.h"

namespace velora::report {

// One line of a chart.
struct ChartSeries {
  std::string label;
  std::string color;  // "#1d8fd6"
  std::vector<store::SeriesPoint> points;
};

// Chart geometry, in the SVG's own units.
inline constexpr double kChartW = 820, kChartH = 170;
inline constexpr double kPlotX0 = 52, kPlotX1 = 810, kPlotY0 = 10, kPlotY1 = 148;

// The line that stands in for a chart without two distinct instants to draw between.
inline constexpr const char* kNoSamples = "<div class=\"meta\">No samples in this window.</div>";

// A round step (1, 2, 2.5 or 5 times a power of ten) at least x; 1 for x ≤ 0.
double niceStep(double x);
// v with just enough decimals (0 to 3) to tell steps of s apart; a value closer to 0
// than s ÷ 1000 prints as 0.
std::string tickLabel(double v, double s);

// The value axis of a chart whose points span [lo, hi]: the grid step and both ends.
struct Axis {
  double step = 1, bottom = 0, top = 1;
};
Axis chartAxis(double lo, double hi);

// An 820 × 170 line chart of the series; unit is appended to every value label; step is
// the bucket width of the series in seconds (a point more than three steps after the
// previous one starts a new line). Each line keeps at most two points per unit of the
// plot's width (the lowest and the highest), so a week of buckets costs no more text
// than an hour's. Without two distinct instants: kNoSamples.
std::string svgChart(const std::vector<ChartSeries>& series, const std::string& unit, int step);

// Appends one table row per hop to out; a trailing run of two or more silent hops becomes
// one row that says why they are silent.
void writeHopRows(std::string& out, const std::vector<store::HopRow>& rows);

}  // namespace velora::report
