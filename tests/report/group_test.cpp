// The events table: events of the window grouped by title.
#include <gtest/gtest.h>

#include "report/report.h"

namespace velora::report {
namespace {

using store::Event;

// Checks how groupEvents folds a window's events into one group per title and orders the groups
// for the report's table. A helper builds each event from its age relative to a fixed kNow. The
// same kNow goes into groupEvents, where it ends the active time of events that have not cleared,
// so the expected durations are exact.
const SysTime kNow = fromUnixMs(1'700'000'000'000);

Event ev(const char* title, const char* severity, Duration startedAgo,
         std::optional<Duration> lasted, const char* detail = "") {
  Event e;
  e.TS = kNow - startedAgo;
  e.Title = title;
  e.Severity = severity;
  e.Detail = detail;
  // Without a duration ClearedTS stays unset, and groupEvents counts the event as running up to
  // kNow. A negative duration puts the clearing before the start.
  if (lasted) e.ClearedTS = e.TS + *lasted;
  return e;
}

TEST(GroupEvents, WorstFirstThenMostFrequent) {
  const std::string wifi = "Wi-Fi signal is weak.";
  // Newest first, as the store lists them.
  const std::vector<Event> events = {
      ev(wifi.c_str(), "warn", 10min, std::nullopt, "newest detail"),
      ev("Your router is dropping packets.", "bad", 20min, 5min, "router detail"),
      ev(wifi.c_str(), "warn", 30min, 10min, "middle detail"),
      ev(wifi.c_str(), "info", 50min, 20s, "oldest detail"),
  };
  const auto groups = groupEvents(events, kNow);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Your router is dropping packets.");
  EXPECT_EQ(groups[0].severity, "bad");
  EXPECT_EQ(groups[0].n, 1);
  EXPECT_EQ(groups[0].active, Duration(5min));
  EXPECT_FALSE(groups[0].stillActive);

  const Group& w = groups[1];
  EXPECT_EQ(w.title, wifi);
  EXPECT_EQ(w.n, 3);
  // Severity is the worst of the three events, so the oldest one being "info" does not lower it;
  // the detail below comes from the newest event instead.
  EXPECT_EQ(w.severity, "warn");
  EXPECT_EQ(w.detail, "newest detail");
  EXPECT_EQ(w.first, kNow - 50min);
  EXPECT_EQ(w.last, kNow - 10min);
  // 10 min still running to now, 10 min cleared, 20 s cleared.
  EXPECT_EQ(w.active, Duration(20min + 20s));
  EXPECT_TRUE(w.stillActive);
}

TEST(GroupEvents, SeverityIsTheWorstOfTheGroup) {
  const struct {
    std::vector<const char*> severities;  // newest first
    const char* want;
  } cases[] = {
      {{"info", "warn", "info"}, "warn"},
      {{"warn", "bad"}, "bad"},
      {{"bad", "info"}, "bad"},
      {{"info"}, "info"},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    Duration ago = 1min;
    for (const char* s : c.severities) {
      events.push_back(ev("same", s, ago, 10s));
      ago += 1min;
    }
    const auto groups = groupEvents(events, kNow);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].severity, c.want);
  }
}

TEST(GroupEvents, OrderIsStableWithinEqualRank) {
  const std::vector<Event> events = {
      ev("A", "warn", 1min, 1s), ev("B", "warn", 2min, 1s), ev("C", "info", 3min, 1s),
      ev("B", "warn", 4min, 1s), ev("D", "bad", 5min, 1s),  ev("E", "warn", 6min, 1s),
      ev("C", "info", 7min, 1s), ev("C", "info", 8min, 1s),
  };
  std::vector<std::string> order;
  for (const auto& g : groupEvents(events, kNow)) order.push_back(g.title);
  // D leads as the one "bad" title, B follows with two warnings, and A and E have one each and
  // keep their input order. C is last despite its three events, because severity is compared
  // before the count.
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "A", "E", "C"}));
}

TEST(GroupEvents, ClearedBeforeItBeganAddsNothing) {
  const auto groups = groupEvents({ev("x", "warn", 5min, -1min)}, kNow);
  ASSERT_EQ(groups.size(), 1u);
  // The event starts 5 minutes and clears 6 minutes before kNow. The difference of −1 min counts
  // as zero, so it cannot shorten a group's total.
  EXPECT_EQ(groups[0].active, Duration(0));
}

}  // namespace
}  // namespace velora::report
