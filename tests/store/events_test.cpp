/*
 * Exercises the store's event calls against a database driven by a manual clock, checking results
 * both through the store's own reads and through raw SQL. A raise opens a row only when its kind
 * has none active, a clear stamps that row, and a later raise opens a new one, while a logged
 * happening is stored as already cleared. The two ways of writing share the events table, so
 * several cases mix them to show that neither disturbs the other. Time moves only when a test
 * moves the clock, which is why timestamps can be compared exactly.
 */
#include "store_fixture.h"

namespace velora::store::testing {
namespace {

using Events = StoreTest;

std::vector<std::string> titles(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Title);
  return out;
}

TEST_F(Events, RaiseTwiceKeepsTheFirstRow) {
  auto first = st_->RaiseEvent("isp_loss", "bad", "first", "d1");
  clock_.advance(30s);
  auto second = st_->RaiseEvent("isp_loss", "warn", "second", "d2");
  // Two levels of truth: the result itself says whether the call worked, the bool inside it
  // whether a row was added. A repeated raise is a success that adds nothing.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);

  auto active = st_->ActiveEvent("isp_loss");
  // The outer test is for a failed read, the inner one for a kind with nothing active.
  ASSERT_TRUE(active && *active);
  const Event& e = **active;
  EXPECT_EQ(e.Title, "first");
  EXPECT_EQ(e.Severity, "bad");
  EXPECT_EQ(e.Detail, "d1");
  // The clock has moved 30 s since the first raise, so this shows that the second one did not
  // refresh the timestamp either.
  EXPECT_EQ(e.TS, clock_.now() - 30s);
  EXPECT_FALSE(e.ClearedTS);
  EXPECT_EQ(raw().count("events"), 1);
}

TEST_F(Events, ClearWithNoneActiveThenRaiseAgain) {
  // Clearing a kind that has nothing active is not an error; it succeeds and answers false.
  auto none = st_->ClearEvent("weak_wifi");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(st_->RaiseEvent("weak_wifi", "warn", "weak", ""));
  clock_.advance(1min);
  auto cleared = st_->ClearEvent("weak_wifi");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  auto again = st_->ClearEvent("weak_wifi");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto gone = st_->ActiveEvent("weak_wifi");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  auto raised = st_->RaiseEvent("weak_wifi", "warn", "weak again", "");
  ASSERT_TRUE(raised);
  EXPECT_TRUE(*raised);
  // Each row comes back as its columns joined by a bar, so "weak|0" is the cleared row and "weak
  // again|1" the active one. The second raise made a row of its own and did not reopen the first.
  EXPECT_EQ(raw().rows("SELECT title, cleared_ts IS NULL FROM events ORDER BY id"),
            (std::vector<std::string>{"weak|0", "weak again|1"}));

  auto recent = st_->RecentEvents(5);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Index 1 is the older, cleared row, as the active one is listed first. The clock has not moved
  // since the clear, so its stamp equals the present time.
  ASSERT_TRUE((*recent)[1].ClearedTS);
  EXPECT_EQ(*(*recent)[1].ClearedTS, clock_.now());
}

TEST_F(Events, LoggedRowNeverCountsAsActive) {
  ASSERT_FALSE(st_->LogEvent("gateway_changed", "info", "logged", "192.0.2.1 → 192.0.2.254"));
  auto none = st_->ActiveEvent("gateway_changed");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  clock_.advance(1s);
  auto raised = st_->RaiseEvent("gateway_changed", "warn", "raised", "");
  ASSERT_TRUE(raised);
  EXPECT_TRUE(*raised);
  auto active = st_->ActiveEvent("gateway_changed");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->Title, "raised");

  // A happening logged while the condition is active leaves the active row alone.
  ASSERT_FALSE(st_->LogEvent("gateway_changed", "info", "logged later", ""));
  active = st_->ActiveEvent("gateway_changed");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->Title, "raised");

  // A logged row gets cleared_ts equal to ts, which is what keeps it out of the active reads. The
  // raised row still has NULL there and is filtered out.
  EXPECT_EQ(raw().rows("SELECT title, cleared_ts = ts FROM events WHERE cleared_ts IS NOT NULL"),
            (std::vector<std::string>{"logged|1", "logged later|1"}));
}

TEST_F(Events, RecentListsActiveFirstThenNewest) {
  // Ids interleave active and cleared rows so that neither order alone gives the answer.
  ASSERT_TRUE(st_->RaiseEvent("router_loss", "bad", "active 1", ""));
  for (const char* t : {"cleared 1", "cleared 2", "cleared 3"})
    ASSERT_FALSE(st_->LogEvent("sleep_gap", "info", t, ""));
  ASSERT_TRUE(st_->RaiseEvent("isp_loss", "bad", "active 2", ""));
  for (const char* t : {"cleared 4", "cleared 5"})
    ASSERT_FALSE(st_->LogEvent("sleep_gap", "info", t, ""));

  // Seven rows share one timestamp, with the active ones at ids 1 and 5. Newest first alone would
  // give cleared 5, cleared 4, active 2; the limit of 3 must be applied after the active rows are
  // moved to the front.
  auto got = st_->RecentEvents(3);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(titles(*got), (std::vector<std::string>{"active 2", "active 1", "cleared 5"}));
}

TEST_F(Events, SinceReturnsTheNewest200) {
  // The odd 123 ms would be lost if a timestamp were cut to whole seconds anywhere on its way in
  // or out.
  clock_.set(fromUnixMs(1'800'000'000'123));
  const SysTime start = clock_.now();
  for (int i = 0; i < 250; ++i) {
    ASSERT_FALSE(st_->LogEvent("sleep_gap", "info", std::to_string(i), ""));
    clock_.advance(40min);  // 250 rows over about a week
  }
  auto got = st_->EventsSince(start);
  ASSERT_TRUE(got) << got.error().text();
  // The cap drops the oldest rows: of 0 to 249, the newest 200 are 249 down to 50.
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().Title, "249");
  EXPECT_EQ(got->back().Title, "50");

  // The start is inclusive, and times keep their milliseconds.
  auto tail = st_->EventsSince(start + 248 * 40min);
  ASSERT_TRUE(tail);
  EXPECT_EQ(titles(*tail), (std::vector<std::string>{"249", "248"}));
  EXPECT_EQ(tail->back().TS, start + 248 * 40min);
}

TEST_F(Events, NullDetailReadsAsEmpty) {
  // Raw SQL puts a real NULL in detail, and the NULL in cleared_ts makes the row active.
  raw().exec(
      "INSERT INTO events (ts, kind, severity, title, detail, cleared_ts) "
      "VALUES (?, 'dns_slow', 'warn', 'slow', NULL, NULL)",
      {nowMs()});
  auto active = st_->ActiveEvent("dns_slow");
  ASSERT_TRUE(active && *active) << active.error().text();
  EXPECT_EQ((*active)->Detail, "");
  auto since = st_->EventsSince(clock_.now());
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ(since->front().Detail, "");
}

// An active event's detail follows its worst figure: a worse one replaces it, a milder one
// never does, the first figure of a row only sets the mark, and a clear forgets the mark so
// that the next event of the kind starts afresh.
TEST_F(Events, WorsenKeepsTheWorstDetail) {
  ASSERT_TRUE(*st_->RaiseEvent("router_loss", "warn", "Router", "10% loss"));
  // The steps build on one another: 10 sets the mark, 25 beats it, 15 and a second 25 do not, 30
  // does. An equal figure is not worse, so "25% again" never appears.
  struct Step {
    const char* detail;
    double worst;
    bool replaced;
    const char* shown;
  } steps[] = {
      {"10% loss", 10, false, "10% loss"}, {"25% loss", 25, true, "25% loss"},
      {"15% loss", 15, false, "25% loss"}, {"25% again", 25, false, "25% loss"},
      {"30% loss", 30, true, "30% loss"},
  };
  for (const auto& s : steps) {
    auto r = st_->WorsenEvent("router_loss", s.detail, s.worst);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, s.replaced) << s.detail;
    EXPECT_EQ((*st_->ActiveEvent("router_loss"))->Detail, s.shown) << s.detail;
  }
  EXPECT_EQ((*st_->ActiveEvent("router_loss"))->Title, "Router");

  ASSERT_TRUE(*st_->ClearEvent("router_loss"));
  // The mark is kept in a table of its own, so a clear has to remove it there as well as stamp the
  // event.
  EXPECT_EQ(raw().count("event_worst"), 0);
  auto none = st_->WorsenEvent("router_loss", "40% loss", 40);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing active, nothing to worsen";
  // The new event starts far below the old mark of 30. Had that mark survived, the 6 below would
  // be refused.
  ASSERT_TRUE(*st_->RaiseEvent("router_loss", "warn", "Router", "5% loss"));
  EXPECT_FALSE(*st_->WorsenEvent("router_loss", "5% loss", 5));
  EXPECT_TRUE(*st_->WorsenEvent("router_loss", "6% loss", 6)) << "a new event, a new mark";
}

}  // namespace
}  // namespace velora::store::testing
