/*
 * Checks the windows of time during which the store's own tests load the line, so that their
 * samples can be left out of reads. BeginSelfLoad opens a window and returns a callable that
 * closes it; exclude turns the windows still kept into SQL text and matching arguments. A window
 * starts 1 s before its test and runs to 15 s after the end, or for 6 min if no end is reported,
 * and is dropped once it is more than an hour past.
 */
#include "store_fixture.h"

namespace velora::store::testing {
namespace {

using SelfLoad = StoreTest;

// The leading AND lets the text be appended to an existing WHERE clause; the two placeholders take
// the window's first and last millisecond.
constexpr const char* kOne = " AND NOT (p.ts BETWEEN ? AND ?)";

TEST_F(SelfLoad, NoWindowNoCondition) {
  auto ex = st_->exclude("p.ts");
  EXPECT_EQ(ex.sql, "");
  EXPECT_TRUE(ex.args.empty());
}

TEST_F(SelfLoad, TwoTestsGiveTwoConditionsUntilAnHourAfterTheyEnd) {
  const int64_t t0 = nowMs();
  auto end1 = st_->BeginSelfLoad();
  clock_.advance(30s);
  // Ending 30 s in replaces the provisional 6 min with the actual end plus 15 s, hence 45 s.
  end1();  // window 1: t0 - 1 s .. t0 + 45 s
  clock_.advance(10min);
  const int64_t t1 = nowMs();
  auto end2 = st_->BeginSelfLoad();  // never ended: t1 - 1 s .. t1 + 6 min

  auto ex = st_->exclude("p.ts");
  EXPECT_EQ(ex.sql, std::string(kOne) + kOne);
  EXPECT_EQ(ex.args, (std::vector<int64_t>{t0 - 1000, t0 + 45'000, t1 - 1000, t1 + 360'000}));

  // A window is kept up to and including 3,600,000 ms after its end and is gone one millisecond
  // later. The unended one ages from its provisional end.
  struct Case {
    int64_t at;
    std::vector<int64_t> want;
  } cases[] = {
      {t0 + 45'000 + 3'600'000, {t0 - 1000, t0 + 45'000, t1 - 1000, t1 + 360'000}},
      {t0 + 45'000 + 3'600'001, {t1 - 1000, t1 + 360'000}},
      {t1 + 360'000 + 3'600'000, {t1 - 1000, t1 + 360'000}},
      {t1 + 360'000 + 3'600'001, {}},
  };
  for (const auto& c : cases) {
    clock_.set(fromUnixMs(c.at));
    ex = st_->exclude("p.ts");
    EXPECT_EQ(ex.args, c.want) << c.at;
    EXPECT_EQ(ex.sql.size(), std::string(kOne).size() * c.want.size() / 2) << c.at;
  }
}

TEST_F(SelfLoad, EndAfterTheWindowWasDroppedDoesNothing) {
  auto end1 = st_->BeginSelfLoad();
  clock_.advance(6min + 1h + 1ms);
  EXPECT_TRUE(st_->exclude("ts").args.empty());
  const int64_t t1 = nowMs();
  auto end2 = st_->BeginSelfLoad();
  // The first window is gone, so this late call must not shorten the second one, which keeps its
  // full 6 min.
  end1();
  EXPECT_EQ(st_->exclude("ts").args, (std::vector<int64_t>{t1 - 1000, t1 + 360'000}));
}

// Dropping an expired window moves the later ones up the list; a test still running must
// nevertheless close its own window.
TEST_F(SelfLoad, LiveWindowClosesAfterAnEarlierOneWasDropped) {
  auto end1 = st_->BeginSelfLoad();  // never ended
  // Exactly at the limit, so the first window is still listed when the second begins; one more
  // second drops it.
  clock_.advance(1h + 6min);
  const int64_t t1 = nowMs();
  auto end2 = st_->BeginSelfLoad();
  clock_.advance(1s);
  EXPECT_EQ(st_->exclude("ts").args, (std::vector<int64_t>{t1 - 1000, t1 + 360'000}));
  clock_.advance(29s);
  end2();
  EXPECT_EQ(st_->exclude("ts").args, (std::vector<int64_t>{t1 - 1000, t1 + 45'000}));
}

TEST_F(SelfLoad, QueriesLeaveTheWindowOut) {
  const SysTime start = clock_.now();
  auto end = st_->BeginSelfLoad();
  clock_.advance(10s);
  end();  // start - 1 s .. start + 25 s, both ends included
  for (auto at : {-2s, -1s, 0s, 25s, 26s}) {
    clock_.set(start + at);
    ASSERT_FALSE(st_->WriteDNS(true, 1));
  }
  auto ex = st_->exclude("ts");
  // The order follows the placeholders in the text: the subtracted start, the lower bound, then
  // the window's pairs.
  Args args{unixMs(start), unixMs(start - 1h)};
  args.insert(args.end(), ex.args.begin(), ex.args.end());
  EXPECT_EQ(
      raw().rows("SELECT ts - ? FROM dns_samples WHERE ts >= ?" + ex.sql + " ORDER BY ts", args),
      (std::vector<std::string>{"-2000", "26000"}));
}

TEST_F(SelfLoad, EndOperationOutlivesTheStore) {
  auto end = st_->BeginSelfLoad();
  ASSERT_FALSE(st_->Close());
  st_.reset();
  // The callable may be held longer than the store, so it must not reach into the destroyed
  // object.
  end();
}

}  // namespace
}  // namespace velora::store::testing
