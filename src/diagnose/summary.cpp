/*
 * Writes a finished Result as plain text: verdict and advice first, then one line per step, then
 * the regions and the route where there is something to show. It only reads the Result, so
 * everything it prints must be filled in beforehand.
 */
#include <fmt/format.h>

#include <cmath>

#include "diagnose/steps.h"

namespace velora::diagnose {

namespace {

// Each tag is four characters wide so the step names line up; a state not listed, such as "wait",
// gives no tag.
const char* tag(const std::string& state) {
  if (state == "ok") return "OK  ";
  if (state == "warn") return "WARN";
  if (state == "bad") return "FAIL";
  if (state == "skip") return "--  ";
  if (state == "unavail") return "N/A ";
  return "";
}

}  // namespace

std::string plainText(const Result& r) {
  std::string out;
  if (r.Verdict) {
    out += fmt::format("{}\n{}\n", r.Verdict->Title, r.Verdict->Body);
    // The notice is printed only together with a verdict.
    if (r.Notice) out += fmt::format("Note: {}. {}\n", r.Notice->Title, r.Notice->Body);
    for (const auto& t : r.Verdict->Todo) out += fmt::format("- {}\n", t);
  }
  out += fmt::format("\nChecked {} at {} (took {:.0f} s) with Velora Monitor:\n", r.Target, r.At,
                     r.TookS);
  for (const auto& s : r.Steps) out += fmt::format("{} {}: {}\n", tag(s.State), s.Name, s.Detail);
  if (!r.Regions.empty()) {
    std::string cells;
    if (r.You) cells = "You: " + r.You->Text;
    for (const auto& g : r.Regions) {
      if (!cells.empty()) cells += " · ";
      cells += g.Name + ": " + g.Text;
    }
    out += "Regions — " + cells + "\n";
  }
  if (r.ShowRoute) {
    out += "Route:\n";
    // Widths are minimums: a long address pushes its row out of line but isn't cut.
    for (const auto& h : r.Hops)
      out += fmt::format("  {:2d}  {:<16} {:<14} {:7.1f} ms {:5.1f}% loss\n", h.HopNo, h.Addr,
                         h.Where, h.AvgMS, h.LossPct);
  }
  return out;
}

}  // namespace velora::diagnose
