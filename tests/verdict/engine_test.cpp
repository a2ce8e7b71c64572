#include "verdict/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora::verdict {
namespace {

// Only memory_pressure (memory above 92 %) can hold in these windows.
Snapshot window(double maxMem, bool tainted = false) {
  Snapshot s;
  s.MaxMem = maxMem;
  s.Tainted = tainted;
  return s;
}

// What the engine asked of memory_pressure: "" (nothing), "clear" or "raise <detail>".
std::string asked(const std::vector<Decision>& ds) {
  for (const auto& d : ds) {
    if (d.Rule.Kind != "memory_pressure") continue;
    EXPECT_NE(d.Raise, d.Clear);
    return d.Raise ? "raise " + d.Detail : "clear";
  }
  return "";
}

TEST(Engine, RaisesOnTheSecondTickBothWindowsHoldAndClearsOnTheFirstTheyDoNot) {
  struct Tick {
    double longMem, shortMem;
    bool tainted;
    std::string want;
  } ticks[] = {
      {95, 93, false, ""},                                                   // holds once: not yet
      {95, 93, false, "raise memory use peaked at 95% in the last minute"},  // the long window's
      {95, 93, false, "raise memory use peaked at 95% in the last minute"},  // and again
      {95, 50, false, "clear"},  // over in the last 90 s
      {95, 93, false, ""},
      {95, 93, true, ""},  // tainted: counts restart, nothing cleared
      {95, 93, false, ""},
      {96, 93, false, "raise memory use peaked at 96% in the last minute"},
      {50, 93, false, "clear"},  // the long window stops holding
      {50, 50, false, "clear"},  // a clear is asked on every tick it does not hold
  };
  Engine e = NewEngine(2, 1);
  int n = 0;
  for (const auto& t : ticks) {
    ++n;
    auto ds = e.TickPair(window(t.longMem, t.tainted), window(t.shortMem, t.tainted));
    EXPECT_EQ(asked(ds), t.want) << "tick " << n;
    if (t.tainted) {
      EXPECT_TRUE(ds.empty()) << "tick " << n;
    }
  }
}

TEST(Engine, ATaintedShortWindowAloneHoldsEverythingBack) {
  Engine e = NewEngine(2, 1);
  (void)e.TickPair(window(95), window(95));
  EXPECT_TRUE(e.TickPair(window(95), window(95, true)).empty());
  EXPECT_EQ(asked(e.TickPair(window(95), window(95))), "");
}

TEST(Engine, DecisionsComeInRuleOrder) {
  Engine e = NewEngine(2, 1);
  Snapshot s = window(95);
  s.WifiConnected = true;
  s.RSSI = -80;
  (void)e.TickPair(s, s);
  std::vector<std::string> kinds;
  for (const auto& d : e.TickPair(s, s))
    if (d.Raise) kinds.push_back(d.Rule.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"weak_wifi", "memory_pressure"}));

  // Every rule that did not hold asks for a clear, in table order too.
  std::vector<std::string> all;
  for (const auto& d : e.TickPair(window(50), window(50))) {
    EXPECT_TRUE(d.Clear);
    EXPECT_EQ(d.Detail, "");
    all.push_back(d.Rule.Kind);
  }
  std::vector<std::string> table;
  for (const auto& r : Rules()) table.push_back(r.Kind);
  EXPECT_EQ(all, table);
}

}  // namespace
}  // namespace velora::verdict
