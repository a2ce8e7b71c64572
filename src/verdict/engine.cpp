/*
 * Counts, for each rule kind, the consecutive ticks on which it held or did not, and turns counts
 * that reach the limits into decisions.
 */
#include "verdict/engine.h"

namespace velora::verdict {

std::vector<Decision> Engine::TickPair(const Snapshot& longWin, const Snapshot& shortWin) {
  if (longWin.Tainted || shortWin.Tainted) {
    trueRuns_.clear();
    falseRuns_.clear();
    return {};
  }
  std::vector<Decision> out;
  for (const Rule& rule : Rules()) {
    const bool held = rule.When(longWin) && rule.When(shortWin);
    // An unseen kind starts at 0. With RaiseAfter 3 a rule raises on its third held tick in a row;
    // one miss starts it over.
    int& trueRun = trueRuns_[rule.Kind];
    int& falseRun = falseRuns_[rule.Kind];
    if (held) {
      ++trueRun;
      falseRun = 0;
    } else {
      ++falseRun;
      trueRun = 0;
    }
    Decision d{rule};
    if (held && trueRun >= RaiseAfter) {
      d.Raise = true;
      d.Detail = rule.Detail(longWin);
      if (rule.Worst) d.Worst = rule.Worst(longWin);
    }
    if (!held && falseRun >= ClearAfter) d.Clear = true;
    if (d.Raise || d.Clear) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace velora::verdict
