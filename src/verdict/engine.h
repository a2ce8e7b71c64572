#pragma once

#include <map>
#include <string>
#include <vector>

#include "verdict/rules.h"
#include "verdict/snapshot.h"

namespace velora::verdict {

// What one rule asks for on one tick.
struct Decision {
  verdict::Rule Rule;
  bool Raise = false;
  bool Clear = false;
  std::string Detail;  // set only when Raise
  double Worst = 0;    // the rule's figure for the long window, higher worse; set with Detail
};

// Raise/clear hysteresis over the rule table. A rule counts as holding on a tick only when
// it holds in both the long and the short window: the trouble must persist over the long
// window and still be present in the recent one. It raises once it has held on RaiseAfter
// consecutive ticks, and asks for a clear once it has not held on ClearAfter consecutive
// ticks. Raise and clear requests repeat on every tick after that; the event store turns
// them into single transitions.
class Engine {
 public:
  Engine(int raiseAfter, int clearAfter) : RaiseAfter(raiseAfter), ClearAfter(clearAfter) {}

  // The decisions of this tick that raise or clear, in rule order. A tainted window (either
  // one) decides nothing and restarts every count; events already active stay so until a
  // later tick clears them.
  std::vector<Decision> TickPair(const Snapshot& longWin, const Snapshot& shortWin);

  int RaiseAfter;
  int ClearAfter;

 private:
  std::map<std::string, int> trueRuns_;
  std::map<std::string, int> falseRuns_;
};

inline Engine NewEngine(int raiseAfter, int clearAfter) {
  return Engine(raiseAfter, clearAfter);
}

}  // namespace velora::verdict
