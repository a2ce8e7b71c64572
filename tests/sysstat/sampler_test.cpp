/*
 * Checks the processor and memory load readings in two layers. Parsers and percentage functions
 * get fixed texts and numbers, so results can be worked out by hand. The sampler then runs on a
 * scripted source that hands out one stat text per processor reading and records sleeps instead of
 * waiting. Order matters there: each reading is compared with the one before it, so the texts form
 * a timeline. The last test reads the real machine and can only check ranges.
 */
#include "sysstat/sampler.h"

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

namespace velora::sysstat {
namespace {

// Recorded from a two-processor Debian 12 machine.
constexpr const char* kStat = R"(cpu  5836 0 4355 106106 372 0 126 0 0 0
cpu0 2298 0 1701 54322 11 0 30 0 0 0
cpu1 3538 0 2654 51783 361 0 95 0 0 0
intr 1127413 0 9 0 0 0 0 0 0 0 0 0 0
ctxt 2204562
btime 1717430000
processes 9012
)";

constexpr const char* kMeminfo = R"(MemTotal:       24683548 kB
MemFree:        24494184 kB
MemAvailable:   24417620 kB
Buffers:            1072 kB
Cached:           120564 kB
)";

TEST(ParseProcStat, AggregateLine) {
  auto t = parseProcStat(kStat);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->total, 5836u + 4355 + 106106 + 372 + 126);
  // Busy leaves out idle (106106) and also the fifth column, I/O wait (372), though both count in
  // the total.
  EXPECT_EQ(t->busy, 5836u + 4355 + 126);
  EXPECT_EQ(t->lowPriority, 0u);
  auto niced = parseProcStat("cpu  100 70 50 800 50 0 0 0 40 0\n");
  ASSERT_TRUE(niced);
  EXPECT_EQ(niced->lowPriority, 70u);
  EXPECT_EQ(niced->busy, 220u);
}

TEST(ParseProcStat, GuestTimeIsNotCountedTwice) {
  // Guest time (ninth and tenth columns) is already inside user and nice.
  auto t = parseProcStat("cpu  100 0 50 800 50 0 0 0 40 0\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->busy, 150u);
}

TEST(ParseProcStat, Errors) {
  // In order: no text, a per-processor line without the aggregate one, a column that is not a
  // number, and too few columns.
  for (const char* text : {"", "cpu0 1 2 3 4 5\n", "cpu  1 2 x 4 5\n", "cpu  1 2\n"}) {
    EXPECT_FALSE(parseProcStat(text)) << text;
  }
}

TEST(CPUPercent, Cases) {
  struct Case {
    // The initializers below give busy first, then total: {100, 1000} to {150, 1100} is 50 busy
    // out of 100 passed, so 50 %.
    CPUTimes before, after;
    double want;
  } cases[] = {
      {{100, 1000}, {150, 1100}, 50},  {{100, 1000}, {100, 1100}, 0},
      {{100, 1000}, {200, 1100}, 100}, {{100, 1000}, {100, 1000}, 0},  // no time passed
      {{100, 1000}, {90, 900}, 0},                                     // counters went back
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuPercent(c.before, c.after), c.want);
}

TEST(ParseMemUsedPct, UsesAvailableNotFree) {
  auto pct = parseMemUsedPct(kMeminfo);
  ASSERT_TRUE(pct) << pct.error().text();
  // About 1.08 %. Working from MemFree would give about 0.77 %, far outside the tolerance.
  EXPECT_NEAR(*pct, (24683548.0 - 24417620.0) / 24683548.0 * 100, 1e-9);
}

TEST(ParseMemUsedPct, Errors) {
  for (const char* text : {"", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", "MemTotal: 100 kB\n",
                           "MemTotal: abc kB\nMemAvailable: 5 kB\n"}) {
    EXPECT_FALSE(parseMemUsedPct(text)) << text;
  }
}

TEST(SystemTimes, KernelTimeHoldsTheIdleTime) {
  // GetSystemTimes counts idle time inside kernel time.
  auto t = cpuTimesFromSystem(700, 800, 200);
  EXPECT_EQ(t.total, 1000u);
  EXPECT_EQ(t.busy, 300u);
  // Between the readings the total grows from 1000 to 1600 and busy from 300 to 600, so 300 / 600
  // is 50 %.
  EXPECT_DOUBLE_EQ(cpuPercent(t, cpuTimesFromSystem(1000, 1300, 300)), 50);
  // A torn reading never makes busy time wrap.
  EXPECT_EQ(cpuTimesFromSystem(2000, 800, 200).busy, 0u);
}

TEST(MemUsedPct, FromTotalAndAvailable) {
  auto pct = memUsedPct(16000, 4000);
  ASSERT_TRUE(pct);
  EXPECT_DOUBLE_EQ(*pct, 75);
  // More available than total gives 0, not a negative share.
  EXPECT_DOUBLE_EQ(*memUsedPct(100, 200), 0);
  EXPECT_FALSE(memUsedPct(0, 0));
}

// The callbacks hold a pointer to this object, so it must stay in place and outlive the Sampler
// built from it. Changes to its fields reach that Sampler at once.
struct FakeSource {
  std::vector<std::string> stats;
  size_t next = 0;
  bool memFails = false;
  std::vector<Duration> slept;

  LoadSource source() {
    return LoadSource{
        [this]() -> Result<CPUTimes> {
          if (next >= stats.size()) return Error("no more");
          return parseProcStat(stats[next++]);
        },
        [this]() -> Result<double> {
          if (memFails) return Error("open /proc/meminfo: No such file or directory");
          return parseMemUsedPct(kMeminfo);
        },
        [this](Duration d) { slept.push_back(d); },
    };
  }
};

TEST(Sampler, FirstReadingWaitsLaterOnesCoverTheTimeSinceThePrevious) {
  FakeSource fake;
  // The first Read takes two texts, one on each side of its sleep: busy 100 to 150 over a total of
  // 1000 to 1100. The second takes only the third text and compares it with the one kept.
  fake.stats = {"cpu 100 0 0 900 0\n", "cpu 150 0 0 950 0\n", "cpu 250 0 0 950 0\n"};
  Sampler s(fake.source());

  auto first = s.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(fake.slept, std::vector<Duration>{Sampler::kFirstInterval});
  EXPECT_DOUBLE_EQ(first->CPUPct, 50);
  EXPECT_GT(first->MemPct, 0);

  auto second = s.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(fake.slept.size(), 1u) << "later readings return at once";
  EXPECT_DOUBLE_EQ(second->CPUPct, 100);
}

TEST(Sampler, TellsLowPriorityWorkFromTheRest) {
  // user nice system idle: a niced build keeps both processors busy, and then a program at
  // normal priority takes them over.
  FakeSource fake;
  // Totals are 1000, 1200 and 1400. The first step adds 200 busy, 180 of it nice, giving 100 % and
  // 90 %; the second adds 180 busy, none nice, and 20 idle.
  fake.stats = {"cpu 100 0 0 900 0\n", "cpu 110 180 10 900 0\n", "cpu 290 180 10 920 0\n"};
  Sampler s(fake.source());
  auto niced = s.Read();
  ASSERT_TRUE(niced);
  EXPECT_DOUBLE_EQ(niced->CPUPct, 100);
  EXPECT_DOUBLE_EQ(niced->LowPriorityPct, 90);
  auto normal = s.Read();
  ASSERT_TRUE(normal);
  EXPECT_DOUBLE_EQ(normal->CPUPct, 90);
  EXPECT_DOUBLE_EQ(normal->LowPriorityPct, 0);
  // Counters that went back never make a share.
  EXPECT_DOUBLE_EQ(lowPriorityPercent({10, 100, 50}, {20, 200, 40}), 0);
}

TEST(Sampler, ProcessorFailureIsNotAnErrorMemoryFailureIs) {
  FakeSource fake;  // no stat texts at all
  Sampler s(fake.source());
  auto r = s.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CPUPct, 0);

  fake.memFails = true;
  auto bad = s.Read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open /proc/meminfo: No such file or directory");
}

TEST(Sampler, ReadsThisMachine) {
  Sampler s;
  auto r = s.Read();
  ASSERT_TRUE(r) << r.error().text();
  std::cout << "load: CPU " << r->CPUPct << " %, memory " << r->MemPct << " %\n";
  EXPECT_GE(r->CPUPct, 0);
  EXPECT_LE(r->CPUPct, 100);
  EXPECT_GT(r->MemPct, 0);
  EXPECT_LE(r->MemPct, 100);
}

}  // namespace
}  // namespace velora::sysstat
