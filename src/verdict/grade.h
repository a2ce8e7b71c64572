#pragma once

#include <string>

#include "verdict/snapshot.h"

namespace velora::verdict {

// The connection in one word — "good", "fair", "poor", "bad" or "worse" — and why.
struct Grade {
  std::string Word;
  std::string Reason;  // empty when there is nothing to say

  bool operator==(const Grade&) const = default;
};

// 0 for "good" up to 4 for "worse"; higher is worse. An unknown word weighs 0.
int gradeWeight(const std::string& word);

// Grades one window. The reason names the first two findings of the winning level.
Grade GradeWithReason(const Snapshot& s);
// Grades the long window, unless a short window with enough internet probes grades better:
// the grade recovers as soon as a problem is over, but a recent bad spell never makes it
// worse than the long window says.
Grade GradeRecovering(const Snapshot& longWin, const Snapshot& shortWin);

// Why several watched applications slowed down at the same moment.
struct Cause {
  std::string Severity;
  std::string Title;
  std::string Detail;

  bool operator==(const Cause&) const = default;
};

// names: the slowed applications' display names joined by ", ".
Cause SharedCause(const std::string& names, const Snapshot& s);

}  // namespace velora::verdict
