/*
 * Turns series of timed values into an inline SVG line chart, and traced hops into HTML table
 * rows. svgChart scans the points for their time and value range, takes the grid from chartAxis
 * and maps times and values to plot units. It then writes grid, time labels, lines and legend in
 * that order, so the lines lie over the grid. Each unbroken stretch of points goes through
 * decimate first. writeHopRows stands apart and shares only the HTML escaping.
 */
#include "report/chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/time.h"
#include "report/html.h"

namespace velora::report {
namespace {

constexpr double kPlotW = kPlotX1 - kPlotX0;  // 758
constexpr double kPlotH = kPlotY1 - kPlotY0;  // 138
constexpr const char* kLabelColour = "#7b8a99";

// Keeps, of each unit-wide column of the plot, the lowest and the highest point (in time
// order): what a printed line shows of a column, so spikes survive and nothing else is
// written twice.
std::vector<std::pair<double, double>> decimate(const std::vector<std::pair<double, double>>& xy) {
  // Points must come in time order, since only neighbours in the same column are grouped. Column y
  // values of 100, 40, 90 and 120 leave 40 and then 120. The reserve allows for 759 columns, as x
  // = 810 falls in one of its own.
  std::vector<std::pair<double, double>> out;
  out.reserve(std::min<size_t>(xy.size(), 2 * (static_cast<size_t>(kPlotW) + 1)));
  size_t i = 0;
  while (i < xy.size()) {
    const double col = std::floor(xy[i].first);
    size_t j = i;
    size_t lo = i, hi = i;
    while (j < xy.size() && std::floor(xy[j].first) == col) {
      // On screen y grows downwards: the highest value has the lowest y.
      if (xy[j].second > xy[lo].second) lo = j;
      if (xy[j].second < xy[hi].second) hi = j;
      ++j;
    }
    if (j - i <= 2) {
      for (size_t k = i; k < j; ++k) out.push_back(xy[k]);
    } else if (lo == hi) {
      // Both indexes coincide only when the column is flat; its first point then stands for it.
      out.push_back(xy[lo]);
    } else {
      out.push_back(xy[std::min(lo, hi)]);
      out.push_back(xy[std::max(lo, hi)]);
    }
    i = j;
  }
  return out;
}

}  // namespace

double niceStep(double x) {
  if (!(x > 0)) return 1;
  // For x = 33.3, p is 10 and 10, 20 and 25 are too small, which gives 50. For 0.7 even 5 × 0.1
  // falls short, which gives 1.
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  for (double m : {1.0, 2.0, 2.5, 5.0})
    if (m * p >= x) return m * p;
  return 10 * p;
}

std::string tickLabel(double v, double s) {
  if (std::fabs(v) < s / 1000) v = 0;
  int decimals = 2;
  // Looks for the fewest decimals that make the step whole: 0.25 becomes 25 at d = 2, so two. A
  // step that needs more than three keeps the default of two.
  for (int d = 0; d <= 3; ++d) {
    const double scaled = s * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) < 1e-9) {
      decimals = d;
      break;
    }
  }
  std::string out = fmt::format("{:.{}f}", v, decimals);
  // A small negative value can round to "-0.00"; its sign is dropped.
  if (out.starts_with('-') && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

Axis chartAxis(double lo, double hi) {
  if (hi <= lo) hi = lo + 1;
  Axis a;
  // Values from 0 to 100 give 33.3 and so a step of 50; top comes out at 100, which hi touches, so
  // it moves up to 150.
  a.step = niceStep((hi - lo) / 3);
  a.bottom = std::floor(lo / a.step) * a.step;
  a.top = std::ceil(hi / a.step) * a.step;
  // The highest point never touches the frame.
  if (hi >= a.top) a.top += a.step;
  return a;
}

std::string svgChart(const std::vector<ChartSeries>& series, const std::string& unit, int step) {
  int64_t t0 = std::numeric_limits<int64_t>::max(), t1 = std::numeric_limits<int64_t>::min();
  // Starting both at 0 keeps zero on the axis, even when the values lie far above it.
  double lo = 0, hi = 0;
  bool any = false;
  for (const auto& s : series)
    for (const auto& p : s.points) {
      any = true;
      t0 = std::min(t0, p.T);
      t1 = std::max(t1, p.T);
      lo = std::min(lo, p.V);
      hi = std::max(hi, p.V);
    }
  // A single instant would make span 0, and xOf divides by it.
  if (!any || t0 == t1) return kNoSamples;

  const Axis ax = chartAxis(lo, hi);
  const double span = static_cast<double>(t1 - t0);
  auto xOf = [&](int64_t t) { return static_cast<double>(t - t0) / span * kPlotW + kPlotX0; };
  auto yOf = [&](double v) {
    return (1 - (v - ax.bottom) / (ax.top - ax.bottom)) * kPlotH + kPlotY0;
  };

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"100%\" "
      "style=\"background:#fbfcfe;border:1px solid #e3e9ef;border-radius:6px\">",
      kChartW, kChartH);

  // Grid and value labels.
  for (int i = 0;; ++i) {
    const double v = ax.bottom + i * ax.step;
    // The slack of a thousandth of a step keeps the top line when rounding puts v a hair above
    // ax.top.
    if (v > ax.top + ax.step / 1000) break;
    const double y = yOf(v);
    out += fmt::format(
        "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#e3e9ef\"/>"
        "<text x=\"46\" y=\"{:.1f}\" font-size=\"10\" fill=\"{}\" text-anchor=\"end\">{}{}</text>",
        kPlotX0, y, kPlotX1, y, y + 3, kLabelColour, tickLabel(v, ax.step), escapeHTML(unit));
  }

  // Time labels at the start, the middle and the end of the span.
  const struct {
    double frac;
    const char* anchor;
  } marks[] = {{0, "start"}, {0.5, "middle"}, {1, "end"}};
  for (const auto& m : marks) {
    const auto off = static_cast<int64_t>(std::floor(m.frac * span));
    out += fmt::format(
        "<text x=\"{:.1f}\" y=\"164\" font-size=\"10\" fill=\"{}\" text-anchor=\"{}\">{}</text>",
        static_cast<double>(off) / span * kPlotW + kPlotX0, kLabelColour, m.anchor,
        shortStamp(SysTime(std::chrono::seconds(t0 + off))));
  }

  // The lines: a gap of more than three steps in the data is a gap in the line.
  const int64_t maxGap = 3 * int64_t{step};
  for (const auto& s : series) {
    const std::string colour = escapeHTML(s.color);
    size_t i = 0;
    while (i < s.points.size()) {
      std::vector<std::pair<double, double>> run{{xOf(s.points[i].T), yOf(s.points[i].V)}};
      size_t j = i + 1;
      for (; j < s.points.size() && s.points[j].T - s.points[j - 1].T <= maxGap; ++j)
        run.emplace_back(xOf(s.points[j].T), yOf(s.points[j].V));
      i = j;
      // A polyline of one point draws nothing, so a lone sample becomes a dot.
      if (run.size() == 1) {
        out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"1.6\" fill=\"{}\"/>",
                           run[0].first, run[0].second, colour);
        continue;
      }
      out += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.6\" points=\"";
      bool first = true;
      for (const auto& [x, y] : decimate(run)) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("{:.1f},{:.1f}", x, y);
      }
      out += "\"/>";
    }
  }

  // The legend.
  double x = kPlotX0;
  for (const auto& s : series) {
    out += fmt::format(
        "<rect x=\"{}\" y=\"10\" width=\"9\" height=\"9\" rx=\"2\" fill=\"{}\"/>"
        "<text x=\"{}\" y=\"18\" font-size=\"10.5\" fill=\"#40505f\">{}</text>",
        x, escapeHTML(s.color), x + 13, escapeHTML(s.label));
    // Estimates the text width at 7 units per byte: a label of four letters moves the next entry
    // 59 units to the right.
    x += 7 * static_cast<double>(s.label.size()) + 31;
  }
  out += "</svg>";
  return out;
}

void writeHopRows(std::string& out, const std::vector<store::HopRow>& rows) {
  const int n = static_cast<int>(rows.size());
  int last = -1;
  for (int i = 0; i < n; ++i)
    if (!rows[i].Addrs.empty()) last = i;
  const bool endAnswers = n > 0 && !rows.back().Addrs.empty();
  // When no hop answers, last stays -1 and all n hops count as trailing.
  const int trailingSilent = n - 1 - last;

  for (int i = 0; i < n; ++i) {
    const auto& r = rows[i];
    if (!r.Addrs.empty()) {
      // Loss at a middle hop counts only when it persists to the end of the path.
      bool bad = r.LossPct > 5 && r.Sent > 2 && endAnswers;
      // One later hop that answers with under 2% loss clears this one: 40% here and 0% at the last
      // hop is not marked.
      for (int j = i + 1; bad && j < n; ++j)
        if (!rows[j].Addrs.empty() && rows[j].LossPct < 2) bad = false;
      std::string addrs;
      for (const auto& a : r.Addrs) {
        if (!addrs.empty()) addrs += ", ";
        addrs += a;
      }
      out += fmt::format(
          "<tr><td>{}</td><td "
          "class=\"mono\">{}</td><td{}>{:.0f}%</td><td>{}</td><td>{}</td></tr>\n",
          r.Hop, escapeHTML(addrs), bad ? " class=\"bad\"" : "", r.LossPct,
          r.AvgMS == 0 ? std::string("—") : fmt::format("{:.1f} ms", r.AvgMS), r.Sent);
      continue;
    }
    if (i < last || trailingSilent < 2) {
      out += fmt::format(
          "<tr class=\"muted\"><td>{}</td><td>no reply</td><td>—</td><td>—</td><td>{}</td></tr>\n",
          r.Hop, r.Sent);
    } else if (i == last + 1) {
      // The first hop of the silent run writes this row for the whole range; the hops after it
      // match neither branch and write nothing.
      out += fmt::format(
          "<tr class=\"muted\"><td>{}–{}</td><td>no reply</td><td colspan=\"3\">these routers "
          "don't answer probes — normal, and not packet loss</td></tr>\n",
          r.Hop, rows.back().Hop);
    }
  }
}

}  // namespace velora::report
